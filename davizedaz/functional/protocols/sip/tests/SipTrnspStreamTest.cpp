// Accepted TCP connections whose far end misbehaves: it closes at once or in
// the middle of a message, cuts its messages anywhere, sends more than the
// framer holds. Each case ends with a good message on a new connection,
// which must arrive alone and whole.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <string>

#include "SipTrnspRig.h"

using namespace trnsptest;

namespace {

// Serves for both UDP and TCP, whose port numbers are independent of each other.
constexpr int kOurPort = 5160;

// Each test gets a freshly started transport. Waiting for the configuration to be confirmed keeps
// a test from connecting before the listener is there.
class SipTrnspStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start();
        rig.configure(baseConfig(kOurPort, kOurPort));
        ASSERT_TRUE(Recorder::get().waitFor(SIP_Config_Cnf)) << "no SIP_Config_Cnf";
    }
    void TearDown() override { rig.stop(); }

    // Counts from the start of the test, since Rig::start clears the recorder.
    size_t delivered() { return Recorder::get().all(SipTrnsp_Recv_Msg_Ind).size(); }

    // A good request on a connection of its own reaches the layer as the next message.
    void expectNextGood(const std::string& branch) {
        // Taken before connecting, so the wait below is for the very next message. The branch then
        // shows that it is this request and not a remnant of an earlier connection.
        const size_t before = delivered();
        Sock far;
        ASSERT_TRUE(far.connectTcp(kOurPort));
        ASSERT_TRUE(far.write(request("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=" + branch)));
        Seen s;
        ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, before + 1, 10000, &s));
        EXPECT_NE(s.text.find(branch), std::string::npos) << s.text;
        // Gives a surplus message time to arrive before the count is checked.
        rig.settle();
        EXPECT_EQ(delivered(), before + 1);
    }

    Rig rig;
};

// The stated length is separate from the body, so a message can promise more than it carries. The
// replacement relies on request() writing exactly "Content-Length: 0".
std::string info(const std::string& branch, const std::string& body, size_t contentLength) {
    std::string m = request("INFO", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=" + branch);
    const std::string cl = "Content-Length: 0\r\n";
    m.replace(m.find(cl), cl.size(),
              "Content-Type: text/plain\r\nContent-Length: " + std::to_string(contentLength) + "\r\n");
    return m + body;
}

TEST_F(SipTrnspStreamTest, APeerThatClosesAtOnceOrMidMessageLeavesNothingBehind) {
    {
        Sock far;
        ASSERT_TRUE(far.connectTcp(kOurPort));
    }
    expectNextGood("z9hG4bKs1");
    const std::string whole = info("z9hG4bKcut", std::string(40, 'x'), 40);
    // The offsets place each cut: 4 into "Call-ID" leaves "Call", and 16 past the start of
    // Content-Length stops just before its number. The last row sends 30 of the 40 promised body
    // bytes.
    struct Cut {
        const char* name;
        std::string sent;
    } cuts[] = {
        {"in the start line", whole.substr(0, 7)},
        {"after the start line", whole.substr(0, whole.find("\r\n") + 2)},
        {"inside a header", whole.substr(0, whole.find("Call-ID") + 4)},
        {"inside Content-Length", whole.substr(0, whole.find("Content-Length") + 16)},
        {"before the empty line", whole.substr(0, whole.find("\r\n\r\n") + 2)},
        {"body shorter than Content-Length", whole.substr(0, whole.size() - 10)},
    };
    int n = 0;
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        const size_t before = delivered();
        {
            // Leaving this block closes the socket, which is the close that cuts the message.
            Sock far;
            ASSERT_TRUE(far.connectTcp(kOurPort));
            ASSERT_TRUE(far.write(c.sent));
        }
        expectNextGood("z9hG4bKn" + std::to_string(++n));
        // The one message allowed is the good one from expectNextGood; the count was taken before
        // the cut connection opened.
        EXPECT_EQ(delivered(), before + 1) << "a message cut by the close was delivered";
    }
}

TEST_F(SipTrnspStreamTest, MessagesCutAtEveryByteArriveWhole) {
    Sock far;
    ASSERT_TRUE(far.connectTcp(kOurPort));
    int one = 1;
    // Without this the kernel may gather the single bytes into larger segments, and far fewer cuts
    // would be tested.
    setsockopt(far.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string a = info("z9hG4bKb1", "hello world", 11);
    const std::string b = request("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKb2");
    // Blank lines stand before and between the messages, so the framer must skip them without
    // losing its place after a body.
    const std::string both = "\r\n\r\n" + a + "\r\n" + b;
    for (char c : both) ASSERT_TRUE(far.write(std::string(1, c)));
    Seen second;
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, 2, 10000, &second));
    // The wait for the second message has succeeded, so index 0 exists.
    const Seen first = Recorder::get().all(SipTrnsp_Recv_Msg_Ind)[0];
    EXPECT_NE(first.text.find("\r\n\r\nhello world"), std::string::npos) << first.text;
    EXPECT_NE(second.text.find("z9hG4bKb2"), std::string::npos) << second.text;
    rig.settle();
    EXPECT_EQ(delivered(), 2u);
}

TEST_F(SipTrnspStreamTest, OversizedInputIsRefusedAndTheNextConnectionStillWorks) {
    {
        // A body over what the framer holds: answered 400 on the connection.
        Sock far;
        ASSERT_TRUE(far.connectTcp(kOurPort));
        // Here the stated length is true, so size is the only thing wrong with the message.
        ASSERT_TRUE(far.write(info("z9hG4bKbig", std::string(25000, 'b'), 25000)));
        const std::string answer = far.recvUntil("\r\n\r\n");
        EXPECT_EQ(answer.rfind("SIP/2.0 400 ", 0), 0u) << answer;
    }
    expectNextGood("z9hG4bKo1");
    {
        // A header line over the buffer is dropped; the message goes on.
        Sock far;
        ASSERT_TRUE(far.connectTcp(kOurPort));
        std::string m = request("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKlong");
        // Put in the middle of the headers, so that the lines after it must still be read for the
        // message to complete.
        m.insert(m.find("Max-Forwards"), "X-Long: " + std::string(20001, 'l') + "\r\n");
        const size_t before = delivered();
        ASSERT_TRUE(far.write(m));
        Seen s;
        ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, before + 1, 10000, &s));
        EXPECT_NE(s.text.find("z9hG4bKlong"), std::string::npos);
        EXPECT_EQ(s.text.find("X-Long"), std::string::npos);
    }
    expectNextGood("z9hG4bKo2");
}

}  // namespace

namespace {

TEST_F(SipTrnspStreamTest, AServerThatClosesOurConnectionTellsTheTransactionAndTheNextSendConnectsAgain) {
    // Port 0 lets the kernel choose a free one, which then goes into the URI. Its transport=tcp is
    // what calls for a TCP connection, as the Via and the configured default both say UDP.
    Sock listener;
    ASSERT_TRUE(listener.listenTcp(0));
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(listener.port()) + ";transport=tcp";
    rig.send(request("OPTIONS", uri, "SIP/2.0/UDP x;branch=z9hG4bKq1"), 7);
    {
        // The request is read in full before the block closes the connection, so the loss comes
        // after the send and not during it.
        std::unique_ptr<Sock> conn = listener.accept();
        ASSERT_TRUE(conn);
        ASSERT_FALSE(conn->recvUntil("\r\n\r\n").empty());
    }
    Seen lost;
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Msg_Excpt, 1, 10000, &lost)) << "the transaction never heard";
    EXPECT_EQ(lost.transId, 7);
    rig.send(request("OPTIONS", uri, "SIP/2.0/UDP x;branch=z9hG4bKq2", "", 2), 8);
    // A second accept succeeds only if a new connection was opened.
    std::unique_ptr<Sock> again = listener.accept();
    ASSERT_TRUE(again);
    const std::string req = again->recvUntil("\r\n\r\n");
    ASSERT_NE(req.find("z9hG4bKq2"), std::string::npos) << req;
    ASSERT_TRUE(again->write(answer200(req)));
    Seen rsp;
    // The first request was never answered, so the first message recorded must be the answer to
    // the second.
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, 1, 10000, &rsp));
    EXPECT_NE(rsp.text.find("z9hG4bKq2"), std::string::npos);
}

}  // namespace

namespace {

// Our connection reads nothing more once a server's bytes failed decoding:
// the next request goes on a new connection, where its answer is read.
TEST_F(SipTrnspStreamTest, AfterAServerSentBytesThatDoNotDecodeTheNextRequestTakesANewConnection) {
    Sock listener;
    ASSERT_TRUE(listener.listenTcp(0));
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(listener.port()) + ";transport=tcp";
    rig.send(request("OPTIONS", uri, "SIP/2.0/UDP x;branch=z9hG4bKg1"), 9);
    std::unique_ptr<Sock> first = listener.accept();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->recvUntil("\r\n\r\n").empty());
    // Makes sure the send is finished before the server's bad bytes arrive.
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Send_Msg_Cnf, 1));
    // A request of the server's with a header that does not decode: its 400
    // shows that the input failed.
    std::string bad = request("OPTIONS", "sip:alice@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:" + std::to_string(listener.port()) + ";branch=z9hG4bKbad");
    // The value is not a number, so this header fails to decode while the rest of the request
    // stays well formed.
    bad.insert(bad.find("Max-Forwards"), "Expires: soon\r\n");
    ASSERT_TRUE(first->write(bad));
    // Waiting for the 400 also fixes the order: without it the next send could overtake the bad
    // input and still find the old connection usable.
    const std::string refused = first->recvUntil("\r\n\r\n");
    ASSERT_EQ(refused.rfind("SIP/2.0 400 ", 0), 0u) << refused;
    rig.send(request("OPTIONS", uri, "SIP/2.0/UDP x;branch=z9hG4bKg2", "", 2), 10);
    // The test still holds the first socket open, so the new connection cannot be due to the
    // server closing the old one.
    std::unique_ptr<Sock> second = listener.accept();
    ASSERT_TRUE(second) << "the request went on the connection whose input failed";
    const std::string req = second->recvUntil("\r\n\r\n");
    ASSERT_NE(req.find("z9hG4bKg2"), std::string::npos) << req;
    ASSERT_TRUE(second->write(answer200(req)));
    Seen rsp;
    // Asking for the first message also shows that the bad request was not delivered, as its
    // branch would be found here instead.
    ASSERT_TRUE(Recorder::get().waitFor(SipTrnsp_Recv_Msg_Ind, 1, 10000, &rsp));
    EXPECT_NE(rsp.text.find("z9hG4bKg2"), std::string::npos);
}

}  // namespace
