// The thin client's certificate verifier and telemetry manager over real streams,
// the real channel plug-in in vdihost, and hostedsim playing the hosted client.
// Binds the bus's fixed ports, so it runs in its own namespace.
#include "ChannelSession.h"
#include "TestCerts.h"
#include "cert/TolqCertVerifier.h"
#include "telemetry/TelemetryDataManager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

using namespace std::chrono_literals;
using hosted_test::ChannelSession;
using hosted_test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// A folder for the CA file, removed at the end.
class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/hostedsim-ca-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(path_ + "/" + name) << text;
        return path_ + "/" + name;
    }

private:
    std::string path_;
};

struct StoreContext {
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* chain = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    StoreContext(X509* leaf, std::vector<X509*> untrusted) {
        for (X509* c : untrusted) sk_X509_push(chain, c);
        X509_STORE_CTX_init(ctx, store, leaf, chain);
    }
    ~StoreContext() {
        X509_STORE_CTX_free(ctx);
        sk_X509_free(chain);
        X509_STORE_free(store);
    }
};

// "KEY=VALUE KEY=VALUE ..." of one printed record; values may be quoted.
std::map<std::string, std::string> Fields(const std::string& line) {
    std::map<std::string, std::string> out;
    static const std::regex field(R"((\w+)=("(?:[^"\\]|\\.)*"|\S+))");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), field); it != std::sregex_iterator(); ++it)
        out[(*it)[1]] = (*it)[2];
    return out;
}

}  // namespace

TEST(HostedClient, CertificatesAreJudgedOnTheHostedSideAndTheVerifierFailsClosed) {
    cert_test::TestPki pki;
    TempFolder folder;
    const std::string caFile = folder.Write("ca.pem", cert_test::Pem(pki.ca.get()));
    ChannelSession session({"--ca", caFile});
    ASSERT_TRUE(session.Start()) << session.failure;

    const auto bound = 4000ms;
    tolq::qzc::TolqCertVerifier verifier(bound);
    // Until the streams and the hosted side's queues are up, verifications fail.
    ASSERT_TRUE(WaitUntil([&] { return verifier.verify(pki.direct.get(), "sip"); }, 40000));
    // Skips the lines of the attempts so far: each verdict is printed before it is sent.
    ASSERT_FALSE(session.SimSays("certcount", "CERT count").empty());

    // Chained to the hosted side's CA: valid; a stranger that signed itself: invalid.
    {
        StoreContext chained(pki.server.get(), {pki.mid.get()});
        EXPECT_TRUE(verifier.verify(chained.ctx, {"server.test"}, "tls"));
        EXPECT_EQ(session.sim->Expect("CERT request"), "CERT request store certs=2 fqdns=server.test id=\"tls\"");
        EXPECT_EQ(session.sim->Expect("CERT verdict"), "CERT verdict valid");
    }
    EXPECT_FALSE(verifier.verify(pki.stranger.get(), "sip"));
    EXPECT_EQ(session.sim->Expect("CERT request"), "CERT request single certs=1 fqdns=- id=\"sip\"");
    EXPECT_EQ(session.sim->Expect("CERT verdict").rfind("CERT verdict invalid ", 0), 0u);
    {
        // The chain is sound but made out for another server; without its intermediate it does not chain.
        StoreContext otherName(pki.server.get(), {pki.mid.get()});
        EXPECT_FALSE(verifier.verify(otherName.ctx, {"other.test"}, "tls"));
        StoreContext noIntermediate(pki.server.get(), {});
        EXPECT_FALSE(verifier.verify(noIntermediate.ctx, {"server.test"}, "tls"));
    }

    // A CA file that cannot be read leaves the trusted CA as it was.
    const std::string junk = folder.Write("junk.pem", "no certificate here");
    EXPECT_EQ(session.SimSays("ca " + junk, "ERROR"), "ERROR cannot read CA file " + junk);
    EXPECT_TRUE(verifier.verify(pki.direct.get(), "sip"));

    // A hosted side that never answers: false once the bound has passed.
    ASSERT_EQ(session.SimSays("judge off", "OK judge"), "OK judge");
    auto start = Clock::now();
    EXPECT_FALSE(verifier.verify(pki.direct.get(), "sip"));
    EXPECT_GE(Clock::now() - start, bound);
    EXPECT_FALSE(session.sim->Expect("CERT unanswered").empty());

    // Answering again: valid verdicts come back (the first may be taken for the late one).
    ASSERT_EQ(session.SimSays("judge on", "OK judge"), "OK judge");
    EXPECT_TRUE(WaitUntil([&] { return verifier.verify(pki.direct.get(), "sip"); }, 30000));

    // The channel down: false at once, without waiting for the bound.
    ASSERT_EQ(session.HostSays("active 0", "OK"), "OK active 0");
    ASSERT_TRUE(WaitUntil(
        [&] {
            start = Clock::now();
            return !verifier.verify(pki.direct.get(), "sip") && Clock::now() - start < bound / 2;
        },
        30000));
    start = Clock::now();
    EXPECT_FALSE(verifier.verify(pki.direct.get(), "sip"));
    EXPECT_LT(Clock::now() - start, bound / 2);

    // And back up: judged valid again.
    ASSERT_EQ(session.HostSays("active 1", "OK"), "OK active 1");
    EXPECT_TRUE(WaitUntil([&] { return verifier.verify(pki.direct.get(), "sip"); }, 40000));
}

TEST(HostedClient, EachTelemetryRequestGetsOneAnswerWithTheRecordsFilled) {
    ChannelSession session({"--telemetry"});
    ASSERT_TRUE(session.Start()) << session.failure;
    tolq::qzc::TelemetryDataManager manager;

    // Ask until the thin client's streams are up and one answer has come back.
    std::string answer;
    ASSERT_TRUE(WaitUntil(
        [&] {
            session.sim->Send("telemetry request");
            answer = session.sim->Expect("TELEMETRY answer", 2000);
            return !answer.empty();
        },
        40000));
    EXPECT_NE(answer.find("type=eTelemetryClientData"), std::string::npos) << answer;
    auto platform = Fields(session.sim->Expect("TELEMETRY platform"));
    auto system = Fields(session.sim->Expect("TELEMETRY system"));
    auto product = Fields(session.sim->Expect("TELEMETRY product"));
    ASSERT_FALSE(session.sim->Expect("TELEMETRY end").empty());

    // Every field is present (possibly empty) except NumberOfCores, which is never set.
    EXPECT_EQ(platform["NumberOfCores"], "-");
    ASSERT_NE(platform["CPU"], "-");
    ASSERT_NE(platform["PhysicalMemory"], "-");
    EXPECT_GT(std::stoi(platform["PhysicalMemory"]), 0);
    EXPECT_EQ(system["Type"], "\"Windows\"");
    for (const char* name : {"Name", "Distribution", "Version"}) EXPECT_NE(system[name], "-") << name;
    for (const char* name : {"Version", "InstallationID"}) EXPECT_NE(product[name], "-") << name;

    // Late answers to the retries above settle first.
    std::this_thread::sleep_for(1500ms);
    session.sim->Send("telemetry count");
    const std::string counted = session.sim->Expect("TELEMETRY count");
    ASSERT_FALSE(counted.empty());
    const int before = std::stoi(counted.substr(16));

    // In order: a request, an answer (type 3) and a reply (type 2) sent back, an empty
    // block, and a type outside the enum. Requests and the unknown type are answered, in
    // order; types 2 and 3 never; the empty block is not delivered by the stream at all.
    for (const char* request : {"telemetry request", "telemetry type 3", "telemetry type 2", "telemetry empty",
                                "telemetry type 4"})
        session.sim->Send(request);
    for (int i = 1; i <= 2; ++i) {
        const std::string line = session.sim->Expect("TELEMETRY answer", 15000);
        EXPECT_EQ(line.rfind("TELEMETRY answer " + std::to_string(before + i) + " ", 0), 0u) << line;
        EXPECT_NE(line.find("type=eTelemetryClientData"), std::string::npos) << line;
    }
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(session.SimSays("telemetry count", "TELEMETRY count"), "TELEMETRY count " + std::to_string(before + 2));
}
