// The socket-handler request builders, run by the test species: connhandler
// builds, turn_prober stands for the task that holds the socket library.
#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "sockhandler/sockhandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace fsmtest;

namespace {

// A copy of one message as its receiver saw it. self tells which task received it, and the payload
// is copied so that the test can read it after the handler has returned.
struct Received {
  FsmAddr self;
  FsmAddr sender;
  uint32_t signal;
  std::vector<uint8_t> payload;
};

std::vector<Received> g_received;
// The code the next SIG_A is to run. A signal carries no function, so run leaves it here before
// posting.
std::function<void(FsmTask*)> g_build;

template <class T>
const T& as(const Received& r) {
  // The result refers to bytes inside the entry itself, so it is usable only while that entry
  // stays unchanged in g_received.
  EXPECT_GE(r.payload.size(), sizeof(T));
  return *reinterpret_cast<const T*>(r.payload.data());
}

class SockHandlerReq : public ::testing::Test {
 protected:
  void SetUp() override {
    g_received.clear();
    onMessage = [](FsmTask* t) {
      if (t->signal == SIG_A) {
        g_build(t);
        return;
      }
      const uint8_t* p = static_cast<const uint8_t*>(fsm_msgData(t->msg));
      g_received.push_back(Received{t->self, t->sender, t->signal, std::vector<uint8_t>(p, p + t->msg->len)});
    };
    // The species have to be configured before the module starts. The resource check begins after
    // the start and ends before the stop, so it covers the test alone and not what the module
    // itself takes and gives back.
    fsmcfg_setSpeciesConfig(kTestSpecies);
    ASSERT_EQ(start_zul_icemodule(), 0);
    resources_.begin();
  }
  void TearDown() override {
    resources_.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    onMessage = nullptr;
  }
  // Runs build inside connhandler's handler and waits for what it sent.
  void run(std::function<void(FsmTask*)> build) {
    g_build = std::move(build);
    // The signal starts the work and the loop synchronisation waits for it, so g_received can be
    // examined as soon as run returns.
    ASSERT_TRUE(post(SIG_A, conn));
    ASSERT_TRUE(syncLoop());
  }
  const FsmAddr conn{SPEC_connhandler, 0};
  const FsmAddr lib{SPEC_turn_prober, 0};
  ResourceCheck resources_;
};

bool same(FsmAddr a, FsmAddr b) { return a.specId == b.specId && a.instance == b.instance; }

}  // namespace

TEST_F(SockHandlerReq, SignalsCarryTheirNames) {
  EXPECT_STREQ(fsm_getSignalName(NET_Connect_Req), "NET_Connect_Req");
  EXPECT_STREQ(fsm_getSignalName(NET_Recv_Ind), "NET_Recv_Ind");
  EXPECT_STREQ(fsm_getSignalName(NET_Ssl_Rej), "NET_Ssl_Rej");
  EXPECT_STREQ(fsm_getSignalName(NET_Turn_Release_Rej), "NET_Turn_Release_Rej");
}

TEST_F(SockHandlerReq, OpeningWithoutAnAddressIsAnsweredByTheBuilder) {
  static bool results[2];
  run([](FsmTask* t) {
    // Without an address there is nothing to send to the library, so the builder itself posts a
    // rejection to the calling task. It still returns true, as the caller will get its answer as a
    // message like in other cases.
    results[0] = sockhandler_connect_req(t, FsmAddr{SPEC_turn_prober, 0}, 7, nullptr, 5, nullptr);
    results[1] = sockhandler_listen_req(t, FsmAddr{SPEC_turn_prober, 0}, 8, nullptr, nullptr);
  });
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  ASSERT_EQ(g_received.size(), 2u);
  // The rejections come in the order of the two calls and carry the caller's own numbers. The
  // global number is undefined because no socket was ever opened.
  uint32_t locals[] = {7, 8};
  for (size_t i = 0; i < 2; ++i) {
    const Received& r = g_received[i];
    EXPECT_EQ(r.signal, NET_Connect_Rej);
    EXPECT_TRUE(same(r.self, conn));  // the caller itself, nothing to the library
    EXPECT_EQ(as<NET_CONNECT_REJ>(r).id.dwLocal, locals[i]);
    EXPECT_EQ(as<NET_CONNECT_REJ>(r).id.dwGlobal, NET_GLOBAL_SOCKET_ID_UNDEF);
    EXPECT_EQ(as<NET_CONNECT_REJ>(r).reason, NET_CONNECT_REJ_NO_ADDRESS);
  }
}

TEST_F(SockHandlerReq, ConnectAndListenCarryAddressTimeOutAndOptions) {
  run([](FsmTask* t) {
    NetAddr remote;
    NetAddr_initFromIPPortString(&remote, "192.0.2.7:5061", NET_PROTO_TCP);
    SockOpts opts;
    SockOpts_init(&opts);
    SockOpts_setReuseAddr(&opts, true);
    SockOpts_setRecvBufSize(&opts, 65536);
    opts.recvOffset = 100;
    // Connecting and listening share the message type NET_CONNECT_REQ and differ in its connect
    // field. The listen call gets no options, so its message shows the defaults that the builder
    // fills in.
    sockhandler_connect_req(t, FsmAddr{SPEC_turn_prober, 0}, 3, &remote, 2, &opts);
    sockhandler_listen_req(t, FsmAddr{SPEC_turn_prober, 0}, 4, &remote, nullptr);
  });
  ASSERT_EQ(g_received.size(), 2u);
  const NET_CONNECT_REQ& c = as<NET_CONNECT_REQ>(g_received[0]);
  EXPECT_TRUE(same(g_received[0].self, lib));
  EXPECT_TRUE(same(g_received[0].sender, conn));
  EXPECT_EQ(c.id.dwLocal, 3u);
  EXPECT_EQ(c.connect, 1);
  EXPECT_EQ(c.timeoutSec, 2u);
  EXPECT_EQ(NetAddr_getPort(&c.addr), 5061);
  EXPECT_EQ(c.opts.reuseAddr, 1);
  EXPECT_EQ(c.opts.recvBufSize, 65536u);
  EXPECT_EQ(c.opts.recvOffset, 100);
  const NET_CONNECT_REQ& l = as<NET_CONNECT_REQ>(g_received[1]);
  EXPECT_EQ(l.connect, 0);
  EXPECT_EQ(l.timeoutSec, 0u);
  // Defaults: the requester answers, no framing, the standard receive offset.
  EXPECT_EQ(l.opts.signalTask.specId, FSM_NO_ID);
  // An unset task address means no special receiver; the same holds for signalTask above.
  EXPECT_EQ(l.opts.inputTask.instance, FSM_NO_ID);
  EXPECT_EQ(l.opts.msgLenCb, nullptr);
  EXPECT_EQ(l.opts.recvOffset, -1);
  EXPECT_FALSE(NetAddr_isSet(&l.opts.bindAddr));
}

TEST_F(SockHandlerReq, TextsAreCutToTheirFieldsAndPeersToTwelve) {
  run([](FsmTask* t) {
    // At 300 characters it is longer than the field for the peer name, which keeps 128 of them.
    std::string longName(300, 'n');
    // Arguments given as null must arrive as empty strings, so the receiver can read each text
    // field without a null check.
    sockhandler_ssl_req(t, FsmAddr{SPEC_turn_prober, 0}, 9, true, "ca.pem", "0123456789abcdefXYZ", nullptr, "c.crt",
                        nullptr, longName.c_str());
    NetAddr peers[14];
    // Peer i has port 1000 + i. Of the 14 offered, 12 are kept, so the last one in the message is
    // index 11 with port 1011. That shows the cut is made at the end of the list.
    for (int i = 0; i < 14; ++i) NetAddr_initAsIPv4(&peers[i], 0x0a000001 + i, 1000 + i, NET_PROTO_UDP);
    sockhandler_turn_create_permission_req(t, FsmAddr{SPEC_turn_prober, 0}, 9, 14, peers);
    sockhandler_turn_allocate_req(t, FsmAddr{SPEC_turn_prober, 0}, 9, "10.0.0.1:3478", "u", "p", false, true, 1, 2,
                                  false);
  });
  ASSERT_EQ(g_received.size(), 3u);
  const NET_SSL_REQ& s = as<NET_SSL_REQ>(g_received[0]);
  EXPECT_EQ(s.id.dwGlobal, 9u);
  EXPECT_EQ(s.verify, 1);
  EXPECT_STREQ(s.caFile, "ca.pem");
  EXPECT_STREQ(s.keyPassword, "0123456789abcdef");  // 16 characters and the terminator
  EXPECT_STREQ(s.keyFile, "");
  EXPECT_STREQ(s.cipherList, "");
  EXPECT_EQ(std::string(s.peerName), std::string(128, 'n'));
  const NET_TURN_CREATEPERMISSION_REQ& p = as<NET_TURN_CREATEPERMISSION_REQ>(g_received[1]);
  EXPECT_EQ(p.count, 12u);
  EXPECT_EQ(NetAddr_getPort(&p.peers[11]), 1011);
  const NET_TURN_ALLOCATE_REQ& a = as<NET_TURN_ALLOCATE_REQ>(g_received[2]);
  EXPECT_STREQ(a.server, "10.0.0.1:3478");
  EXPECT_EQ(a.evenPort, 1);
  EXPECT_EQ(a.token[1], 2u);
}

TEST_F(SockHandlerReq, SendAndReceiveDataAreas) {
  static std::vector<uint8_t> seen;
  run([](FsmTask* t) {
    const uint32_t offset = 4, length = 5;
    // The buffer holds the request header, then a gap of 4 bytes, then the 5 bytes of data.
    // sockhandler_getSendData points just behind the header, so the caller adds the offset itself.
    MsgBuf* msg = fsm_getBuf(t, sizeof(NET_SEND_REQ) + offset + length);
    memcpy(sockhandler_getSendData(msg) + offset, "hello", length);
    NetAddr to;
    NetAddr_initFromIPPortString(&to, "198.51.100.1:9", NET_PROTO_UDP);
    // The filled buffer becomes the message and is not returned here, in contrast to the one made
    // below, which is never sent and has to be given back by hand.
    sockhandler_send_req(t, FsmAddr{SPEC_turn_prober, 0}, 11, msg, length, offset, &to);

    MsgBuf* ind = fsm_getBuf(t, 100 + 3);
    NET_RECV_IND* r = static_cast<NET_RECV_IND*>(fsm_msgData(ind));
    // The receive offset counts from the start of the message, header included, unlike the send
    // offset. With 100 here and 3 bytes of data the buffer needs 103 bytes, and
    // sockhandler_getRecvData finds the text from this field.
    r->params.offset = 100;
    memcpy(static_cast<uint8_t*>(fsm_msgData(ind)) + 100, "abc", 3);
    // The bytes are copied out before the buffer goes back, since they may not be read after that.
    seen.assign(sockhandler_getRecvData(ind), sockhandler_getRecvData(ind) + 3);
    fsm_returnMsgBuf(t, ind);
  });
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].signal, NET_Send_Req);
  const NET_SEND_REQ& s = as<NET_SEND_REQ>(g_received[0]);
  EXPECT_EQ(s.id.dwGlobal, 11u);
  EXPECT_EQ(s.params.dwLength, 5u);
  EXPECT_EQ(s.params.dwOffset, 4u);
  EXPECT_EQ(NetAddr_getPort(&s.params.dest), 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_received[0].payload.data()) + sizeof(NET_SEND_REQ) + 4, 5),
            "hello");
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "abc");
}

TEST_F(SockHandlerReq, ARefusedDestinationIsReportedAndNothingLeaks) {
  // Starts as true, so the false expected below can come only from the builder.
  static bool result = true;
  // The destination instance is refused, so the builder has to report failure to its caller. The
  // resource check in TearDown covers the buffer it took for the request.
  run([](FsmTask* t) { result = sockhandler_close_req(t, FsmAddr{SPEC_ice_fsm, 10}, 1); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(g_received.empty());
}
