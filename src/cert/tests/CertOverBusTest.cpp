// The verifier over real streams of the stream library, against a fake bus and a
// small hosted side that judges certificates with OpenSSL against its CA. Binds
// the bus's fixed ports, so it runs in a network namespace of its own.
#include "FakeBus.h"
#include "TestCerts.h"
#include "cert/TolqCertVerifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using brimlet_test::AgentReplies;
using brimlet_test::FakeBus;
using brimlet_test::WaitFor;

namespace {

// The hosted client's end of both queues: takes requests from "Stream_CertData"
// and answers on "Stream_CertRequest", unless told to keep silent.
class HostedSide {
public:
    HostedSide(X509* ca, const std::string& requestAddress, const std::string& verdictAddress)
        : ca_(ca), context_(1), requests_(context_, zmq::socket_type::pull), verdicts_(context_, zmq::socket_type::push) {
        for (zmq::socket_t* s : {&requests_, &verdicts_}) s->set(zmq::sockopt::linger, 0);
        verdicts_.bind(verdictAddress);
        requests_.connect(requestAddress);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HostedSide() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<bool> silent{false};
    std::atomic<int> requests{0};

private:
    void Serve() {
        while (!stop_) {
            zmq::pollitem_t item{requests_.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds(20));
            zmq::message_t msg;
            if (!(item.revents & ZMQ_POLLIN) || !requests_.recv(msg, zmq::recv_flags::dontwait)) continue;
            ++requests;
            if (silent) continue;
            const bool valid = cert_test::Judge(cert_test::RequestedPems(msg.to_string()), ca_);
            verdicts_.send(zmq::buffer(cert_test::Verdict(valid)), zmq::send_flags::dontwait);
        }
    }
    X509* ca_;
    zmq::context_t context_;
    zmq::socket_t requests_;
    zmq::socket_t verdicts_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST(CertOverBus, HostedSideJudgesAndTheVerifierNeverHangs) {
    cert_test::TestPki pki;
    AgentReplies agent;
    const std::string requestAddress = brimlet_test::NextQueueAddress();
    const std::string verdictAddress = brimlet_test::NextQueueAddress();
    FakeBus bus;  // after what its handler reads, so that its thread ends first
    bus.SetHandler([&](const nlohmann::json& req) {
        if (req.value("command", "") == "getQueueAddress") {
            const std::string name = req.value("name", "");
            return FakeBus::Reply({{"name", name},
                                   {"address", name == "Stream_CertData" ? requestAddress : verdictAddress},
                                   {"type", name == "Stream_CertData" ? "PULL" : "PUSH"}});
        }
        return agent.Handler()(req);
    });
    HostedSide hosted(pki.ca.get(), requestAddress, verdictAddress);

    const auto bound = 1500ms;
    tolq::qzc::TolqCertVerifier verifier(bound);
    // Until both streams are up and attached, verifications fail at once.
    ASSERT_TRUE(WaitFor([&] { return verifier.verify(pki.direct.get(), "sip"); }, 15000));

    EXPECT_FALSE(verifier.verify(pki.stranger.get(), "sip"));
    {
        X509_STORE* store = X509_STORE_new();
        STACK_OF(X509)* chain = sk_X509_new_null();
        sk_X509_push(chain, pki.mid.get());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, pki.server.get(), chain);
        EXPECT_TRUE(verifier.verify(ctx, {"server.test"}, "tls"));
        X509_STORE_CTX_free(ctx);
        sk_X509_free(chain);
        X509_STORE_free(store);
    }

    // A hosted side that never answers: false once the bound has passed.
    hosted.silent = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(verifier.verify(pki.direct.get(), "sip"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound);

    // With the channel down: false at once, nothing sent.
    bus.Publish("channel down");
    const int asked = hosted.requests;
    ASSERT_TRUE(WaitFor([&] {
        start = std::chrono::steady_clock::now();
        return !verifier.verify(pki.direct.get(), "sip") && std::chrono::steady_clock::now() - start < bound;
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(hosted.requests, asked + 1) << "at most one request slipped out before the streams saw the notice";
}

}  // namespace
