#include "cert/TolqCertVerifier.h"

#include "CertDataMessage.pb.h"
#include "cantlow/ZvfLogger.h"

#include <google/protobuf/unknown_field_set.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

namespace tolq {
namespace qzc {

namespace {

ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.certificate");

constexpr int kPemReadBlock = 4096;

// True only for a result that reads whole and whose last isValid is exactly 1.
// Parsed as raw fields: the generated class keeps a true read before a cut, or
// before a later isValid that is not a varint, and reads any varint as true.
bool ResultSaysValid(const std::string& data) {
    google::protobuf::UnknownFieldSet fields;
    if (!fields.ParseFromString(data)) return false;
    bool valid = false;
    for (int i = 0; i < fields.field_count(); ++i) {
        const google::protobuf::UnknownField& field = fields.field(i);
        if (field.number() != 1) continue;
        if (field.type() != google::protobuf::UnknownField::TYPE_VARINT) return false;
        valid = field.varint() == 1;
    }
    return valid;
}

// The envelope's own Type, when its last occurrence held a value the enum lacks,
// sits among its undeclared fields.
bool TypeOverridden(const CertificateVC::CertMessage& message) {
    const google::protobuf::UnknownFieldSet& fields = message.unknown_fields();
    for (int i = 0; i < fields.field_count(); ++i)
        if (fields.field(i).number() == 1) return true;
    return false;
}

}  // namespace

constexpr std::chrono::milliseconds TolqCertVerifier::kDefaultVerdictTimeout;

TolqCertVerifier::StreamFunctions TolqCertVerifier::StreamFunctions::library() {
    return StreamFunctions{&CreateStream, &ReleaseStream};
}

TolqCertVerifier::TolqCertVerifier() : TolqCertVerifier(kDefaultVerdictTimeout) {}

TolqCertVerifier::TolqCertVerifier(std::chrono::milliseconds verdictTimeout, StreamFunctions streams)
    : verdictTimeout_(verdictTimeout), streams_(std::move(streams)) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Creating TolqCertVerifier...");

    QzcCommunication::IStream* stream = nullptr;
    if (streams_.create(&stream, "Stream_CertData", QzcCommunication::STREAM_SEND, false, true) ==
            QzcCommunication::STREAM_OK &&
        stream) {
        sendStream_ = stream;
        sendStream_->RegisterObserver(this);
    } else {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Failed to create send stream!");
    }

    stream = nullptr;
    if (streams_.create(&stream, "Stream_CertRequest", QzcCommunication::STREAM_RECEIVE, false, true) ==
            QzcCommunication::STREAM_OK &&
        stream) {
        receiveStream_ = stream;
        receiveStream_->RegisterObserver(this);
    } else {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Failed to receive send stream!");
    }

    resultFlag_ = false;
    ZVF_LOG(logger, ZVF_LOG_INFO, "TolqCertVerifier has been created.");
}

TolqCertVerifier::~TolqCertVerifier() {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Destroying TolqCertVerifier...");
    {
        // A verification still waiting would wake on a freed condition.
        zvf::ScopedLock lock(mutex_);
        closing_ = true;
        condition_.broadcast();
        while (callers_ > 0) idle_.wait(mutex_);
    }
    // Leave both streams before freeing them, so no callback reaches a verifier
    // on its way out.
    if (sendStream_) sendStream_->UnregisterObserver(this);
    if (receiveStream_) receiveStream_->UnregisterObserver(this);
    if (sendStream_) streams_.release(sendStream_);
    if (receiveStream_) streams_.release(receiveStream_);
    sendStream_ = nullptr;
    receiveStream_ = nullptr;
    ZVF_LOG(logger, ZVF_LOG_INFO, "TolqCertVerifier has been destroyed.");
}

bool TolqCertVerifier::verify(X509* certificate, const std::string& identifier) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Verify the certificate");
    const std::string pem = getInPemFormat(certificate);
    if (pem.empty()) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "Failed to verify certificate");
        return false;
    }

    CertificateVC::CertX509Data data;
    data.set_certificate(pem);
    data.set_identifier(identifier);
    CertificateVC::CertMessage message;
    message.set_type(CertificateVC::eCertX509VerifyRequest);
    message.set_data(data.SerializeAsString());
    return sendAndWait(message.SerializeAsString());
}

bool TolqCertVerifier::verify(X509_STORE_CTX* context, const std::vector<std::string>& serverNames,
                              const std::string& identifier) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Verify the certificate");
    const std::vector<std::string> pems = getInPemFormat(context);
    if (pems.empty()) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "Failed to verify certificate");
        return false;
    }

    CertificateVC::CertX509StoreData data;
    for (const std::string& pem : pems) data.add_certificates(pem);
    for (const std::string& name : serverNames) data.add_fqdns(name);
    data.set_identifier(identifier);
    CertificateVC::CertMessage message;
    message.set_type(CertificateVC::eCertX509StoreVerifyRequest);
    message.set_data(data.SerializeAsString());
    return sendAndWait(message.SerializeAsString());
}

bool TolqCertVerifier::sendAndWait(const std::string& request) {
    {
        zvf::ScopedLock lock(mutex_);
        if (closing_) {
            ZVF_LOG(logger, ZVF_LOG_ERROR, "Verifier is being destroyed. Returning false!");
            return false;
        }
        ++callers_;
    }
    struct Leave {
        TolqCertVerifier* self;
        ~Leave() {
            zvf::ScopedLock lock(self->mutex_);
            if (--self->callers_ == 0) self->idle_.broadcast();
        }
    } leave{this};
    zvf::ScopedLock oneAtATime(verifyMutex_);

    if (ZvfLog_isTraceEnabled(logger))
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Client data has been formated, Sending client data to remote side...");

    if (!sendStream_) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Sending stream in not instantiated. Returning false!");
        return false;
    }
    // Without a receiving stream no verdict can come: fail now instead of waiting.
    if (!receiveStream_ || !receiveStream_->IsAvailable()) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Receiving stream is not available. Returning false!");
        ZVF_LOG(logger, ZVF_LOG_INFO, "Failed to verify certificate");
        return false;
    }

    {
        // Armed before the request leaves, so a quick verdict is not lost.
        zvf::ScopedLock lock(mutex_);
        if (closing_) {
            ZVF_LOG(logger, ZVF_LOG_ERROR, "Verifier is being destroyed. Returning false!");
            return false;
        }
        waiting_ = true;
        resultArrived_ = false;
        resultFlag_ = false;
        streamLost_ = false;
        droppedLateVerdict_ = false;
    }

    const int sent = sendStream_->Send(request.data(), static_cast<int>(request.size()));
    if (sent != QzcCommunication::STREAM_OK) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Client data has not been sent, error has occured");
        zvf::ScopedLock lock(mutex_);
        waiting_ = false;
        ZVF_LOG(logger, ZVF_LOG_INFO, "Failed to verify certificate");
        return false;
    }
    ZVF_LOG(logger, ZVF_LOG_INFO, "Client data has been sent.");

    bool valid = false;
    {
        zvf::ScopedLock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + verdictTimeout_;
        while (!resultArrived_ && !streamLost_ && !closing_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            condition_.timedWait(mutex_, static_cast<unsigned>(left.count()));
        }
        if (!resultArrived_) {
            if (!streamLost_ && !closing_)
                ZVF_LOG(logger, ZVF_LOG_WARN,
                        "No verdict from the remote side within " << verdictTimeout_.count() << " ms");
            // Its answer may still come, after a time-out as after a stream
            // loss (the request had left). When a verdict was already dropped
            // as a late one during this wait, that may have been this request's
            // own answer: owing none then keeps a lost answer from failing
            // every later verification.
            if (!droppedLateVerdict_) lateVerdictOwed_ = true;
        }
        valid = resultArrived_ && resultFlag_;
        waiting_ = false;
    }

    if (valid) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "Certificate Verified");
        return true;
    }
    ZVF_LOG(logger, ZVF_LOG_INFO, "Failed to verify certificate");
    return false;
}

void TolqCertVerifier::OnStreamStateChange(QzcCommunication::IStream* stream, bool available) {
    if (!stream || (stream != sendStream_ && stream != receiveStream_)) return;
    // Until both are up, a verification fails at once; the log shows when they are.
    ZVF_LOG(logger, ZVF_LOG_INFO,
            (stream == sendStream_ ? "Stream_CertData" : "Stream_CertRequest")
                << (available ? " is available" : " is not available"));
    if (available) return;
    zvf::ScopedLock lock(mutex_);
    if (waiting_) {
        streamLost_ = true;
        condition_.signal();
    }
}

void TolqCertVerifier::OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) {
    if (!stream || stream != receiveStream_) return;
    if (!data || size < 0) size = 0;

    CertificateVC::CertMessage message;
    // A block that fails to parse is read for the fields it carried.
    const bool whole = message.ParseFromArray(data, size);
    if (message.type() != CertificateVC::eCertX509VerifyResult) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "Unknown certificate message received.");
        return;
    }
    ZVF_LOG(logger, ZVF_LOG_INFO, "eCertX509VerifyResult - message received.");

    // A verdict cut short or holding what a bool cannot say still answers the
    // request, but never as valid.
    const bool valid = whole && !TypeOverridden(message) && ResultSaysValid(message.data());
    CertificateVC::CertX509VerifiedResult result;
    (void)result.ParseFromString(message.data());
    if (!valid && result.isvalid())
        ZVF_LOG(logger, ZVF_LOG_WARN, "Verdict that does not read whole as valid; taken as not valid.");

    zvf::ScopedLock lock(mutex_);
    if (!waiting_) {
        // Whatever request it answered is over; it must not judge the next one.
        lateVerdictOwed_ = false;
        ZVF_LOG(logger, ZVF_LOG_WARN, "Verdict arrived while no verification waits; dropped.");
        return;
    }
    if (lateVerdictOwed_) {
        lateVerdictOwed_ = false;
        droppedLateVerdict_ = true;
        ZVF_LOG(logger, ZVF_LOG_WARN, "Verdict taken for the late answer of an earlier request; dropped.");
        return;
    }
    if (resultArrived_) {
        ZVF_LOG(logger, ZVF_LOG_WARN, "Second verdict for one request; dropped.");
        return;
    }
    resultFlag_ = valid;
    resultArrived_ = true;
    condition_.signal();
}

std::string TolqCertVerifier::getInPemFormat(X509* certificate) {
    if (!certificate) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "The provided X509 pointer is NULL");
        return std::string();
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Could not create BIO to convert PEM Certificate into X509 ");
        return std::string();
    }
    if (PEM_write_bio_X509(bio, certificate) != 1) {
        BIO_free(bio);
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Could not write on the BIO to convert X509 Certificate into PEM");
        return std::string();
    }

    std::string pem;
    char block[kPemReadBlock];
    int read = 0;
    while ((read = BIO_read(bio, block, sizeof block)) > 0) pem.append(block, static_cast<size_t>(read));

    if (BIO_free(bio) != 1) ZVF_LOG(logger, ZVF_LOG_INFO, "Call to BIO_free() failed");
    if (read == -2) {
        ZVF_LOG(logger, ZVF_LOG_ERROR,
                "Could not read from the BIO to convert X509 Certificate into PEM,operation is not implemented "
                "in the specific BIO type");
        return std::string();
    }
    return pem;
}

std::vector<std::string> TolqCertVerifier::getInPemFormat(X509_STORE_CTX* context) {
    std::vector<std::string> pems;
    if (!context) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "The provided X509_STORE_CTX pointer is NULL");
        return pems;
    }
    pems.push_back(getInPemFormat(X509_STORE_CTX_get0_cert(context)));

    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
    if (!untrusted) return pems;
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* element = sk_X509_value(untrusted, i);
        if (!element) {
            ZVF_LOG(logger, ZVF_LOG_INFO, "Certificate at index " << i << " is NULL in cert chain");
            break;
        }
        pems.push_back(getInPemFormat(element));
    }
    return pems;
}

}  // namespace qzc
}  // namespace tolq
