// Feeds bytes to the certificate verifier's verdict handler: once with no
// verification waiting, then as the answers to one verification. Input: records,
// each a length byte followed by that many bytes. The verification passes
// exactly when the first record that reads as a verdict reads whole and its
// last isValid is the varint 1.
#include "cert/TolqCertVerifier.h"

#include "CertDataMessage.pb.h"
#include "brimlet/testing/StreamDouble.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

X509* MakeCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    EVP_PKEY_free(key);
    return cert;
}

// Walks the result's fields by hand: every isValid a varint, the last one 1.
bool SaysValid(const std::string& data) {
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                              static_cast<int>(data.size()));
    bool valid = false;
    while (uint32_t tag = in.ReadTag()) {
        if (WireFormatLite::GetTagFieldNumber(tag) == 1) {
            uint64_t value = 0;
            if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_VARINT || !in.ReadVarint64(&value))
                return false;
            valid = value == 1;
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            return false;
        }
    }
    return in.ConsumedEntireMessage() && valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static X509* certificate = MakeCertificate();

    std::vector<std::string> records;
    for (size_t at = 0; at < size;) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        records.emplace_back(reinterpret_cast<const char*>(data + at), take);
        at += take;
    }

    brimlet_test::StreamBench<tolq::qzc::TolqCertVerifier::StreamFunctions> streams;
    tolq::qzc::TolqCertVerifier verifier(std::chrono::milliseconds(1), streams.Functions());
    brimlet_test::StreamDouble* receive = streams.Get("Stream_CertRequest");
    brimlet_test::StreamDouble* send = streams.Get("Stream_CertData");
    Check(receive != nullptr && send != nullptr && receive->Observers() == 1);
    auto deliver = [&] {
        for (const std::string& r : records) receive->Deliver(r);
    };

    // Nobody waits: nothing may stick to the next verification.
    deliver();
    send->onSend = [&](const std::string&) { deliver(); };

    bool expected = false;
    for (const std::string& r : records) {
        CertificateVC::CertMessage message;
        const bool whole = message.ParseFromString(r);
        if (message.type() != CertificateVC::eCertX509VerifyResult) continue;
        bool typeOverridden = false;
        for (int i = 0; i < message.unknown_fields().field_count(); ++i)
            typeOverridden = typeOverridden || message.unknown_fields().field(i).number() == 1;
        expected = whole && !typeOverridden && SaysValid(message.data());
        break;
    }
    Check(verifier.verify(certificate, "fuzz") == expected);
    Check(send->Sent().size() == 1);
    return 0;
}
