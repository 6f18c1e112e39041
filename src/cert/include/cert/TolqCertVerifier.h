// Certificates the call-control library meets are judged by the hosted client:
// the verifier sends them as PEM on "Stream_CertData" and waits for the verdict
// on "Stream_CertRequest".
#pragma once

#include "brimlet/IStream.h"
#include "morrow/Interfaces.h"
#include "zvf/ConditionVariable.h"
#include "zvf/Mutex.h"

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolq {
namespace qzc {

class TolqCertVerifier : public mrw::CertificateVerifier, public QzcCommunication::IStreamObserver {
public:
    // How streams are made and freed; CreateStream and ReleaseStream by default.
    struct StreamFunctions {
        std::function<int(QzcCommunication::IStream**, const char*, int, bool, bool)> create;
        std::function<int(QzcCommunication::IStream*)> release;
        static StreamFunctions library();
    };

    // How long a verification waits for the hosted client before it fails closed.
    static constexpr std::chrono::milliseconds kDefaultVerdictTimeout{30000};

    TolqCertVerifier();
    explicit TolqCertVerifier(std::chrono::milliseconds verdictTimeout,
                              StreamFunctions streams = StreamFunctions::library());
    ~TolqCertVerifier() override;

    TolqCertVerifier(const TolqCertVerifier&) = delete;
    TolqCertVerifier& operator=(const TolqCertVerifier&) = delete;

    bool verify(X509* certificate, const std::string& identifier) override;
    bool verify(X509_STORE_CTX* context, const std::vector<std::string>& serverNames,
                const std::string& identifier) override;

    void OnStreamStateChange(QzcCommunication::IStream* stream, bool available) override;
    void OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) override;

private:
    std::string getInPemFormat(X509* certificate);
    std::vector<std::string> getInPemFormat(X509_STORE_CTX* context);

    // Sends one serialised request and waits for its verdict; false unless the
    // hosted client answered this request with a valid verdict.
    bool sendAndWait(const std::string& request);

    QzcCommunication::IStream* sendStream_ = nullptr;
    QzcCommunication::IStream* receiveStream_ = nullptr;
    bool resultFlag_ = false;
    zvf::Mutex mutex_;
    zvf::ConditionVariable condition_;

    // Guarded by mutex_: the state of the verification under way.
    bool waiting_ = false;
    bool resultArrived_ = false;
    bool streamLost_ = false;
    // A request timed out and its answer may still come; that answer must not
    // be taken for the verdict of a later request.
    bool lateVerdictOwed_ = false;
    bool droppedLateVerdict_ = false;
    // The destructor fails every verification under way or queued and waits
    // until their callers have left (idle_ is signalled when callers_ is 0).
    bool closing_ = false;
    int callers_ = 0;
    zvf::ConditionVariable idle_;

    // One verification at a time: results carry no identifier.
    zvf::Mutex verifyMutex_;
    std::chrono::milliseconds verdictTimeout_;
    StreamFunctions streams_;
};

}  // namespace qzc
}  // namespace tolq
