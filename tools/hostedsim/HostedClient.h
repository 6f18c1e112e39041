// The hosted UC client's share of certificate checks and telemetry, played over the
// simulated agent's queues. Written against the message schemas only.
//
// Certificates: requests arrive on "Stream_CertData"; each is judged with OpenSSL
// against the CA file given, and the verdict goes back on "Stream_CertRequest".
// Telemetry: requests go out on "Stream_TelemetryRequest"; answers arriving on
// "Stream_TelemetryData" are printed field by field.
#pragma once

#include <atomic>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.h"

typedef struct x509_store_st X509_STORE;

namespace hostedsim {

class HostedClient {
public:
    HostedClient(Agent* agent, std::function<void(const std::string&)> say);
    ~HostedClient();
    HostedClient(const HostedClient&) = delete;
    HostedClient& operator=(const HostedClient&) = delete;

    // Trusts the certificates of a PEM file from now on (replacing earlier ones) and
    // opens the certificate queues; a file that cannot be read changes nothing.
    bool LoadCa(const std::string& path, std::string& error);
    void OpenTelemetry();
    // Handles a command line of the driver; false when the command is not this one's.
    bool Command(const std::string& cmd, std::istream& args);

    // The judgement of a request's certificates (leaf first, then the untrusted
    // chain) against the trusted ones; why it fails in `reason`.
    static bool Judge(X509_STORE* trusted, const std::vector<std::string>& pems,
                      const std::vector<std::string>& serverNames, std::string& reason);

private:
    void OnCertRequest(const Bytes& bytes);
    void OnTelemetryAnswer(const Bytes& bytes);
    void SendTelemetryRequest(const Bytes& bytes);

    Agent* agent_;
    std::function<void(const std::string&)> say_;
    std::mutex mutex_;  // guards trusted_; never held while calling the agent
    X509_STORE* trusted_ = nullptr;
    std::atomic<bool> certQueuesOpen_{false};
    std::atomic<bool> telemetryOpen_{false};
    std::atomic<bool> judging_{true};
    std::atomic<int> certRequests_{0};
    std::atomic<int> verdicts_{0};
    std::atomic<int> telemetryAnswers_{0};
};

}  // namespace hostedsim
