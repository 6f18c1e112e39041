// The verifier over in-process streams: what it sends, which verdicts it takes,
// how long it waits, and how it leaves its streams.
#include "StreamDouble.h"
#include "TestCerts.h"
#include "cert/TolqCertVerifier.h"

#include "CertDataMessage.pb.h"
#include "cantlow/Capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using cert_test::StreamBench;
using cert_test::StreamDouble;
using cert_test::Verdict;
using tolq::qzc::TolqCertVerifier;
namespace capture = Zvf::cantlow::testing;

namespace {

using Clock = std::chrono::steady_clock;

// Builds the X509_STORE_CTX that the second verify overload reads. The certificates are borrowed
// and must outlive this object. The store stays empty, since the verifier only takes the
// certificate and the untrusted stack from the context and never checks the chain locally. With
// withStack false the chain stays null, which is a different case from an empty stack.
struct StoreCtx {
    StoreCtx(X509* cert, const std::vector<X509*>& untrusted, bool withStack = true) {
        store = X509_STORE_new();
        if (withStack) {
            chain = sk_X509_new_null();
            for (X509* c : untrusted) sk_X509_push(chain, c);
        }
        ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, cert, chain);
    }
    ~StoreCtx() {
        // The context goes first because it refers to the store and the chain. sk_X509_free
        // accepts null and leaves the certificates themselves to their owner.
        X509_STORE_CTX_free(ctx);
        sk_X509_free(chain);
        X509_STORE_free(store);
    }
    X509_STORE* store = nullptr;
    STACK_OF(X509)* chain = nullptr;
    X509_STORE_CTX* ctx = nullptr;
};

// Runs a verifier over in-process streams and plays the hosted side through the onSend hook of the
// sending stream. A test calls Make, installs an answer with AnswerLater or onSend, then calls
// verify; answers come back through Deliver on the receiving stream. Answering threads pile up in
// threads until Finish joins them.
class CertVerifier : public ::testing::Test {
protected:
    void TearDown() override {
        Finish();
        capture::stopCapture();
    }

    void Make(std::chrono::milliseconds timeout = 10s) {
        // Ends the old verifier first: reset alone would construct the new one while the old one
        // still held its streams.
        Finish();
        verifier.reset(new TolqCertVerifier(timeout, bench.Functions()));
    }
    // Ends the verifier and the hosted side's answering threads.
    void Finish() {
        // The verifier goes first. Its destructor waits for running verifications, so no further
        // request can add a thread while the loop joins them, and the mutex is not needed here.
        // The list is then cleared because a thread can be joined only once.
        verifier.reset();
        for (auto& t : threads) t.join();
        threads.clear();
    }
    StreamDouble* Send() { return bench.Get("Stream_CertData"); }
    StreamDouble* Recv() { return bench.Get("Stream_CertRequest"); }

    // The hosted side answers each request from a thread of its own, after a pause.
    void AnswerLater(std::function<std::vector<std::string>(const std::string&)> answers,
                     std::chrono::milliseconds delay = 20ms) {
        // The hook runs inside the verifier's Send call, so it only starts a thread and returns.
        // Answers, delay and request are copied because the thread outlives the call. The messages
        // of one answer are delivered in order on one thread, which the late-verdict tests rely
        // on.
        Send()->onSend = [this, answers, delay](const std::string& request) {
            std::lock_guard<std::mutex> lock(threadsMutex);
            threads.emplace_back([this, answers, delay, request] {
                std::this_thread::sleep_for(delay);
                for (const std::string& bytes : answers(request)) Recv()->Deliver(bytes);
            });
        };
    }
    // The hosted side judges with OpenSSL against the test CA.
    void JudgeWithCa() {
        AnswerLater([this](const std::string& request) {
            return std::vector<std::string>{Verdict(cert_test::Judge(cert_test::RequestedPems(request), pki.ca.get()))};
        });
    }

    cert_test::TestPki pki;
    StreamBench bench;
    // Declared after bench so that it would be destroyed before the streams it has to release.
    std::unique_ptr<TolqCertVerifier> verifier;
    std::mutex threadsMutex;
    std::vector<std::thread> threads;
};

TEST_F(CertVerifier, MakesBothStreamsAndLeavesThemBeforeReleasingThem) {
    Make();
    EXPECT_EQ(1u, Send()->Observers());
    EXPECT_EQ(1u, Recv()->Observers());
    verifier.reset();
    // The whole life of both streams in order. Both observers are removed before either stream is
    // released, so a callback from one stream cannot reach a verifier that has already given up
    // the other.
    EXPECT_EQ((std::vector<std::string>{"create Stream_CertData 0 nopub cb", "register Stream_CertData",
                                        "create Stream_CertRequest 1 nopub cb", "register Stream_CertRequest",
                                        "unregister Stream_CertData", "unregister Stream_CertRequest",
                                        "release Stream_CertData", "release Stream_CertRequest"}),
              bench.events);
}

TEST_F(CertVerifier, StreamThatCouldNotBeMadeFailsEveryVerificationAtOnce) {
    for (const char* missing : {"Stream_CertData", "Stream_CertRequest"}) {
        SCOPED_TRACE(missing);
        StreamBench local;
        local.refuse = {missing};
        capture::startCapture();
        {
            // Lives in a scope of its own so that its destructor has logged the release event
            // before the events are counted below.
            TolqCertVerifier v(10s, local.Functions());
            const auto start = Clock::now();
            EXPECT_FALSE(v.verify(pki.direct.get(), "id"));
            // The verdict bound is 10 s, so returning within 5 s shows that the verifier did not
            // wait for an answer that could not come.
            EXPECT_LT(Clock::now() - start, 5s);
            // The refused stream may have an entry without an object, hence the null check. The
            // stream that was made must have carried nothing.
            for (auto& entry : local.streams)
                if (entry.second) { EXPECT_TRUE(entry.second->Sent().empty()); }
        }
        // Only the stream that was created is released; the refused one stayed null in the
        // verifier.
        EXPECT_EQ(1u, std::count_if(local.events.begin(), local.events.end(),
                                    [](const std::string& e) { return e.rfind("release", 0) == 0; }));
        EXPECT_TRUE(capture::captured(std::string(missing) == std::string("Stream_CertData")
                                          ? "Sending stream in not instantiated. Returning false!"
                                          : "Receiving stream is not available"));
    }
}

TEST_F(CertVerifier, HostedSideJudgesAgainstItsCa) {
    Make();
    JudgeWithCa();
    // server was signed by mid and mid by the CA. The hosted side trusts just the CA, so the link
    // has to travel in the request; missingLink leaves it out. In the third context mid is present
    // but did not sign the stranger.
    StoreCtx chained(pki.server.get(), {pki.mid.get()});
    StoreCtx missingLink(pki.server.get(), {});
    StoreCtx stranger(pki.stranger.get(), {pki.mid.get()});
    EXPECT_TRUE(verifier->verify(pki.direct.get(), "sip"));
    EXPECT_FALSE(verifier->verify(pki.stranger.get(), "sip"));
    EXPECT_FALSE(verifier->verify(pki.server.get(), "sip")) << "no way to the CA without the intermediate";
    EXPECT_TRUE(verifier->verify(chained.ctx, {"server.test"}, "tls"));
    EXPECT_FALSE(verifier->verify(missingLink.ctx, {"server.test"}, "tls"));
    EXPECT_FALSE(verifier->verify(stranger.ctx, {"stranger.test"}, "tls"));
    // Three single and three store requests: the refusals also came from the hosted side and not
    // from a local check.
    EXPECT_EQ(6u, Send()->Sent().size());
}

TEST_F(CertVerifier, VerdictThatComesBeforeTheWaitIsNotLost) {
    Make();
    // Answered on the sending thread, inside Send.
    Send()->onSend = [this](const std::string&) { Recv()->Deliver(Verdict(true)); };
    // sendAndWait sets waiting_ before it calls Send and does not hold mutex_ during the call, so
    // the callback can store the verdict at once. The wait loop then finds resultArrived_ set and
    // is skipped. Arming after Send would drop this verdict as one nobody waits for, and the call
    // would run into its 10 s bound.
    EXPECT_TRUE(verifier->verify(pki.direct.get(), "x"));
}

TEST_F(CertVerifier, RequestCarriesPemIdentifierAndServerNames) {
    Make();
    Send()->onSend = [this](const std::string&) { Recv()->Deliver(Verdict(true)); };

    ASSERT_TRUE(verifier->verify(pki.direct.get(), "line-1"));
    CertificateVC::CertMessage message;
    ASSERT_TRUE(message.ParseFromString(Send()->Sent().back()));
    EXPECT_EQ(CertificateVC::eCertX509VerifyRequest, message.type());
    CertificateVC::CertX509Data single;
    ASSERT_TRUE(single.ParseFromString(message.data()));
    EXPECT_EQ(cert_test::Pem(pki.direct.get()), single.certificate());
    // rfind with position 0 tests for a prefix: it can match only at the start.
    EXPECT_EQ(0u, single.certificate().rfind("-----BEGIN CERTIFICATE-----\n", 0));
    EXPECT_EQ("line-1", single.identifier());

    ASSERT_TRUE(verifier->verify(pki.direct.get(), ""));
    ASSERT_TRUE(message.ParseFromString(Send()->Sent().back()));
    // In the single request 0x12 is the tag of the identifier, followed by length 0. The field is
    // required, so it must be present even when empty.
    EXPECT_EQ(std::string("\x12\x00", 2), message.data().substr(message.data().size() - 2))
        << "an empty identifier is still written";

    struct Case {
        const char* name;
        std::vector<X509*> untrusted;
        bool withStack;
        std::vector<std::string> fqdns;
        std::vector<std::string> pems;
        const char* logged;
    } cases[] = {
        {"chain", {pki.mid.get(), pki.ca.get()}, true, {"a.test", "b.test"},
         {cert_test::Pem(pki.server.get()), cert_test::Pem(pki.mid.get()), cert_test::Pem(pki.ca.get())}, nullptr},
        {"no stack", {}, false, {}, {cert_test::Pem(pki.server.get())}, nullptr},
        {"empty stack", {}, true, {"a.test"}, {cert_test::Pem(pki.server.get())}, nullptr},
        {"null at 1", {pki.mid.get(), nullptr, pki.ca.get()}, true, {"a.test"},
         {cert_test::Pem(pki.server.get()), cert_test::Pem(pki.mid.get())},
         "Certificate at index 1 is NULL in cert chain"},
    };
    // The hook still answers valid to everything, so each pass only shows that the request went
    // out; its content is checked afterwards. In the case with a null at index 1, the verifier
    // stops there: server and mid are sent, and the CA at index 2 is not. The logged index counts
    // within the untrusted stack, without the leading certificate.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture::startCapture();
        StoreCtx ctx(pki.server.get(), c.untrusted, c.withStack);
        ASSERT_TRUE(verifier->verify(ctx.ctx, c.fqdns, "store-id"));
        ASSERT_TRUE(message.ParseFromString(Send()->Sent().back()));
        EXPECT_EQ(CertificateVC::eCertX509StoreVerifyRequest, message.type());
        CertificateVC::CertX509StoreData store;
        ASSERT_TRUE(store.ParseFromString(message.data()));
        EXPECT_EQ(c.pems, std::vector<std::string>(store.certificates().begin(), store.certificates().end()));
        EXPECT_EQ(c.fqdns, std::vector<std::string>(store.fqdns().begin(), store.fqdns().end()));
        EXPECT_EQ("store-id", store.identifier());
        // In the store request 0x12 is the tag of a server name. Searching for the bare byte works
        // because neither PEM text nor the identifier contains it.
        if (c.fqdns.empty()) { EXPECT_EQ(std::string::npos, message.data().find('\x12')); }
        if (c.logged) { EXPECT_TRUE(capture::captured(c.logged)); }
    }

    // A context without a certificate still asks, with an empty first entry.
    StoreCtx noCert(nullptr, {pki.mid.get()});
    // The verifier adds the first entry without checking it, so the list is not empty and the
    // early return for an empty list does not apply.
    ASSERT_TRUE(verifier->verify(noCert.ctx, {}, "id"));
    ASSERT_TRUE(message.ParseFromString(Send()->Sent().back()));
    CertificateVC::CertX509StoreData store;
    store.ParseFromString(message.data());
    EXPECT_EQ((std::vector<std::string>{"", cert_test::Pem(pki.mid.get())}),
              std::vector<std::string>(store.certificates().begin(), store.certificates().end()));
}

TEST_F(CertVerifier, NullInputFailsWithoutSending) {
    Make();
    capture::startCapture();
    // The casts choose between the two overloads, which a bare nullptr could not do for the first
    // argument.
    EXPECT_FALSE(verifier->verify(static_cast<X509*>(nullptr), "id"));
    EXPECT_TRUE(capture::captured("The provided X509 pointer is NULL"));
    EXPECT_FALSE(verifier->verify(static_cast<X509_STORE_CTX*>(nullptr), {"a"}, "id"));
    EXPECT_TRUE(capture::captured("The provided X509_STORE_CTX pointer is NULL"));
    EXPECT_TRUE(capture::captured("Failed to verify certificate"));
    EXPECT_TRUE(Send()->Sent().empty());
}

TEST_F(CertVerifier, OnlyAValidVerdictPasses) {
    Make();
    // Separates a Data field that is absent from one that is present but empty; neither holds an
    // isValid, so both must read as not valid.
    auto envelope = [](bool withData, const std::string& data) {
        CertificateVC::CertMessage m;
        m.set_type(CertificateVC::eCertX509VerifyResult);
        if (withData) m.set_data(data);
        return m.SerializeAsString();
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool expected;
    } cases[] = {
        {"valid", Verdict(true), true},
        {"invalid", Verdict(false), false},
        {"no data", envelope(false, ""), false},
        {"data without isValid", envelope(true, ""), false},
        {"data that does not parse", envelope(true, "\xff\xff\xff"), false},
        {"valid with trailing junk field", Verdict(true) + std::string("\x28\x07", 2), true},
        {"isValid 2", envelope(true, std::string("\x08\x02", 2)), false},
        {"isValid true, then false", envelope(true, std::string("\x08\x01\x08\x00", 4)), false},
        {"isValid true, then as bytes", envelope(true, std::string("\x08\x01\x0a\x00", 4)), false},
        {"valid, then the envelope cut in a field", Verdict(true) + std::string("\x08", 1), false},
        {"valid, then a Type the enum lacks", Verdict(true) + std::string("\x08\x07", 2), false},
    };
    // The last isValid decides, so 08 01 08 00 ends as false, and a last one of another wire type
    // refuses the verdict. A cut envelope still reports its type but no longer parses whole. An
    // extra 08 07 leaves the earlier type in place and lands in the unknown fields, where
    // TypeOverridden finds it. Field 5 in the junk case concerns no check, so that verdict stays
    // valid.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes;
        AnswerLater([bytes](const std::string&) { return std::vector<std::string>{bytes}; });
        EXPECT_EQ(c.expected, verifier->verify(pki.direct.get(), "id"));
    }
}

TEST_F(CertVerifier, OtherMessagesEndNoWait) {
    Make();
    capture::startCapture();
    CertificateVC::CertMessage request;
    request.set_type(CertificateVC::eCertX509StoreVerifyRequest);
    // None of these five reads as eCertX509VerifyResult: the empty block, the unknown value 9 and
    // the cut varint leave the type unset, which reads as eCertX509VerifyRequest. Each must be
    // logged and leave the wait untouched.
    const std::vector<std::string> noise = {cert_test::Verdict(true).substr(0, 0),  // empty block
                                            std::string("\x08\x01", 2), request.SerializeAsString(),
                                            std::string("\x08\x09", 2), std::string("\xff", 1)};
    Send()->onSend = [&](const std::string&) {
        std::lock_guard<std::mutex> lock(threadsMutex);
        threads.emplace_back([this, noise] {
            std::this_thread::sleep_for(20ms);
            for (const std::string& bytes : noise) Recv()->Deliver(bytes);
            // A verdict on the sending stream is not for the verifier.
            Send()->Deliver(Verdict(false));
            std::this_thread::sleep_for(100ms);
            Recv()->Deliver(Verdict(true));
        });
    };
    // True only if the false verdict on the sending stream was ignored: the first accepted verdict
    // wins, and a later true would have been dropped as a second one.
    EXPECT_TRUE(verifier->verify(pki.direct.get(), "id"));
    size_t unknown = 0;
    for (const auto& e : capture::capturedEntries())
        if (e.text == "Unknown certificate message received.") ++unknown;
    // The verdict sent on the wrong stream is not counted, because the verifier returns before
    // logging when the stream is not its receiving one.
    EXPECT_EQ(noise.size(), unknown);
}

TEST_F(CertVerifier, StreamGoingDownEndsTheWaitWithFalse) {
    for (const char* which : {"Stream_CertData", "Stream_CertRequest"}) {
        SCOPED_TRACE(which);
        Make();
        const std::string name = which;
        // Coming up ends nothing; going down ends the wait.
        AnswerLater([this, name](const std::string&) {
            bench.Get(name)->SetAvailable(true);
            std::this_thread::sleep_for(100ms);
            bench.Get(name)->SetAvailable(false);
            return std::vector<std::string>{};
        });
        const auto start = Clock::now();
        EXPECT_FALSE(verifier->verify(pki.direct.get(), "id"));
        // At least 100 ms shows that the stream coming up did not end the wait; under 5 s, with a
        // bound of 10 s, shows that its going down did. Losing either stream is enough, even the
        // sending one after the request has left.
        EXPECT_GE(Clock::now() - start, 100ms);
        EXPECT_LT(Clock::now() - start, 5s);
        Finish();
    }
}

TEST_F(CertVerifier, AnswerAfterAStreamLossNeverJudgesTheNextCertificate) {
    for (const char* which : {"Stream_CertData", "Stream_CertRequest"}) {
        SCOPED_TRACE(which);
        Make();
        const std::string name = which;
        std::atomic<int> requests{0};
        // The first request's wait ends with its stream going down; its answer
        // ("valid") comes once the stream is back, while the stranger waits.
        AnswerLater([&, name](const std::string&) {
            // The first wait ends by stream loss and sets lateVerdictOwed_. During the second, the
            // leading true is dropped as that owed answer, which clears the flag, and the false
            // judges the stranger. Nothing is owed by the third, so its single true counts.
            const int n = ++requests;
            if (n == 1) bench.Get(name)->SetAvailable(false);
            if (n == 1) return std::vector<std::string>{};
            if (n == 2) return std::vector<std::string>{Verdict(true), Verdict(false)};
            return std::vector<std::string>{Verdict(true)};
        });
        EXPECT_FALSE(verifier->verify(pki.direct.get(), "first"));
        // The stream must be up again, or the second request would fail without being sent and the
        // late answer would never meet a waiting verification.
        bench.Get(name)->SetAvailable(true);
        EXPECT_FALSE(verifier->verify(pki.stranger.get(), "second"));
        EXPECT_TRUE(verifier->verify(pki.direct.get(), "third"));
        // Joins the answering threads before requests, which they use by reference, goes out of
        // scope.
        Finish();
    }
}

TEST_F(CertVerifier, DestroyedWhileAVerificationWaitsFailsItOnce) {
    Make(60s);
    std::atomic<int> sent{0};
    Send()->onSend = [&](const std::string&) { ++sent; };  // never answered
    // The caller uses a plain pointer because verifier.reset() below changes the unique_ptr while
    // that thread is still running.
    TolqCertVerifier* v = verifier.get();
    std::atomic<int> returned{0};
    std::atomic<bool> passed{false};
    std::thread caller([&] {
        passed = v->verify(pki.direct.get(), "id");
        ++returned;
    });
    const auto deadline = Clock::now() + 10s;
    while (sent == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Once the request has been sent, the caller is counted in callers_, so the destructor is
    // bound to wait for it. Destroying earlier could let verify start on a freed object.
    ASSERT_EQ(1, sent.load());
    const auto start = Clock::now();
    // Sets closing_ and wakes the waiter, then blocks until the caller has left sendAndWait. A
    // caller that has sent but not yet begun to wait is covered too, since the loop checks
    // closing_ before it sleeps.
    verifier.reset();
    caller.join();
    EXPECT_LT(Clock::now() - start, 30s) << "the wait ends with the verifier, not with its bound";
    EXPECT_EQ(1, returned.load());
    EXPECT_FALSE(passed.load());
}

TEST_F(CertVerifier, StreamThatIsDownFailsAtOnce) {
    struct Case {
        const char* name;
        std::function<void(StreamBench&)> breakIt;
        bool sends;
    } cases[] = {
        {"send fails", [](StreamBench& b) { b.Get("Stream_CertData")->SetSendResult(4); }, false},
        {"sending stream down", [](StreamBench& b) { b.Get("Stream_CertData")->SetAvailable(false); }, false},
        {"receiving stream down", [](StreamBench& b) { b.Get("Stream_CertRequest")->SetAvailable(false); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        // Breaking a stream while no verification waits sets no streamLost_, so the failure has to
        // come from the next call itself: from the result of Send in the first two cases, and from
        // the availability check before Send in the third.
        c.breakIt(bench);
        const auto start = Clock::now();
        EXPECT_FALSE(verifier->verify(pki.direct.get(), "id"));
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(c.sends, !Send()->Sent().empty());
    }
}

TEST_F(CertVerifier, SilentHostedSideFailsAfterTheBound) {
    Make(200ms);
    capture::startCapture();
    const auto start = Clock::now();
    EXPECT_FALSE(verifier->verify(pki.direct.get(), "id"));
    // The verifier rounds the remaining time up to whole milliseconds and checks the clock again
    // after each wake, so it does not give up before the bound.
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_TRUE(capture::captured("No verdict from the remote side within 200 ms"));
}

TEST_F(CertVerifier, LateVerdictNeverJudgesTheNextCertificate) {
    Make(300ms);
    // The answer to the first request ("valid") comes after its wait ended,
    // while the second request (the stranger) waits; then the true answer.
    std::atomic<int> requests{0};
    AnswerLater(
        [&](const std::string&) {
            // With a bound of 300 ms and a delay of 50 ms, both verdicts of the second request
            // fall inside its wait. The true is dropped as the first request's answer and the
            // false is taken.
            if (++requests == 1) return std::vector<std::string>{};
            return std::vector<std::string>{Verdict(true), Verdict(false)};
        },
        50ms);
    EXPECT_FALSE(verifier->verify(pki.direct.get(), "first"));
    EXPECT_FALSE(verifier->verify(pki.stranger.get(), "second"));

    // A late verdict arriving between verifications is dropped as well.
    Make(300ms);
    EXPECT_FALSE(verifier->verify(pki.direct.get(), "first"));
    // No verification waits here, so the verdict is dropped and also settles the owed answer. The
    // second request's false is then taken as its own, and the third's true is accepted directly.
    Recv()->Deliver(Verdict(true));
    Send()->onSend = nullptr;
    AnswerLater([](const std::string&) { return std::vector<std::string>{Verdict(false)}; });
    EXPECT_FALSE(verifier->verify(pki.stranger.get(), "second"));
    AnswerLater([](const std::string&) { return std::vector<std::string>{Verdict(true)}; });
    EXPECT_TRUE(verifier->verify(pki.direct.get(), "third"));
    Finish();
}

TEST_F(CertVerifier, LostAnswerDoesNotFailEveryLaterVerification) {
    Make(300ms);
    std::atomic<int> requests{0};
    // The first request is never answered, the others at once.
    AnswerLater([&](const std::string&) {
        if (++requests == 1) return std::vector<std::string>{};
        return std::vector<std::string>{Verdict(true)};
    });
    EXPECT_FALSE(verifier->verify(pki.direct.get(), "1"));
    // Request 1 times out and leaves an answer owed. The true for request 2 is dropped as that
    // answer, and request 2 times out as well, but droppedLateVerdict_ keeps it from marking
    // another answer as owed. Requests 3 and 4 therefore take their own verdicts. Without that
    // flag each timeout would cause the next, and no later verification would pass.
    EXPECT_FALSE(verifier->verify(pki.direct.get(), "2")) << "its answer may be the first one's";
    EXPECT_TRUE(verifier->verify(pki.direct.get(), "3"));
    EXPECT_TRUE(verifier->verify(pki.direct.get(), "4"));
    Finish();
}

TEST_F(CertVerifier, ConcurrentVerificationsAreSerialised) {
    Make();
    std::atomic<int> outstanding{0};
    std::atomic<int> most{0};
    Send()->onSend = [&](const std::string& request) {
        most = std::max(most.load(), ++outstanding);
        std::lock_guard<std::mutex> lock(threadsMutex);
        threads.emplace_back([&, request] {
            std::this_thread::sleep_for(30ms);
            const bool valid = cert_test::Judge(cert_test::RequestedPems(request), pki.ca.get());
            // Counted down before the verdict is delivered: delivery lets the caller return and
            // the next Send begin, and a later decrement could show two outstanding requests where
            // there was one.
            --outstanding;
            Recv()->Deliver(Verdict(valid));
        });
    };
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    // Six callers with three requests each, half expecting true and half false, so a verdict
    // handed to the wrong caller is likely to show up as a wrong result.
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&, i] {
            const bool good = i % 2 == 0;
            for (int k = 0; k < 3; ++k)
                if (verifier->verify(good ? pki.direct.get() : pki.stranger.get(), "id") != good) ++wrong;
        });
    // All callers must be done before Finish destroys the verifier, because they reach it through
    // the unique_ptr.
    for (auto& t : callers) t.join();
    Finish();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, most.load());
}

}  // namespace
