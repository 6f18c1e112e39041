// The socket library on loopback (and, for the connect time-out, an address
// behind a dummy link), driven through the request builders.
#include "SocklibTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace socktest;

namespace {

// The far end of a test, made without the library. The address is zeroed, so port 0 lets the
// system choose; portOf reads the result. The caller closes the descriptor.
int plainSocket(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns host byte order, as loopback expects and as NetAddr_getPort is compared with.
int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Bound socket through the library; returns its NET_Connect_Cnf.
class Socklib : public SocklibTest {
 protected:
  NET_CONNECT_CNF bind(const char* where, int proto, uint32_t dwLocal, const SockOpts* opts = nullptr) {
    // Static, so that the lambda given to run can use these values without capturing them. They
    // are set again on each call.
    static NetAddr a;
    static const SockOpts* o;
    static uint32_t local;
    a = addr(where, proto);
    o = opts;
    local = dwLocal;
    // Earlier confirmations stay in the record, so the wait is for one more than there were.
    // Otherwise a second bind in the same test would return at once with the first one's result.
    size_t before = count(NET_Connect_Cnf);
    run([](FsmTask* t) { sockhandler_listen_req(t, kLib, local, &a, o); });
    EXPECT_TRUE(waitFor(NET_Connect_Cnf, before + 1));
    std::vector<Received> cnf = received(NET_Connect_Cnf);
    // The failure is already noted by the expectation above; the zeroed result spares the caller
    // from reading an entry that is not there.
    if (cnf.size() <= before) return NET_CONNECT_CNF{};
    return cnf.back().as<NET_CONNECT_CNF>();
  }
};

// Returns the length of the first message in the data, or 0 while it is incomplete. With 250 bytes
// available it gives 100, then 100 again for the remaining 150, then 0 for the last 50.
uint32_t frame100(const uint8_t*, uint32_t available) { return available >= 100 ? 100 : 0; }

}  // namespace

TEST_F(Socklib, DatagramsArriveWholeOrInParts) {
  NET_CONNECT_CNF cnf = bind("127.0.0.1:0", NET_PROTO_UDP, 5);
  int port = NetAddr_getPort(&cnf.local);
  EXPECT_GT(port, 0);  // the port the system chose
  EXPECT_EQ(cnf.id.dwLocal, 5u);
  int peer = plainSocket(SOCK_DGRAM);
  sockaddr_in to = loopback(port);
  // 1672 bytes are the most that one indication carries here. The first datagram fits exactly and
  // must be marked whole, while the second is split into 1672 and 1328 bytes.
  std::string small(1672, 'a'), big(3000, 'b');
  // A running pattern instead of one letter, so parts in the wrong order or with repeated bytes
  // would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('A' + i % 26);
  ASSERT_EQ(sendto(peer, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1672);
  ASSERT_EQ(sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3000);
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 3));
  std::vector<Received> got = received(NET_Recv_Ind);
  ASSERT_EQ(got.size(), 3u);
  struct {
    uint32_t part;
    size_t length;
  } want[] = {{NET_RECV_PART_WHOLE, 1672}, {NET_RECV_PART_FIRST, 1672}, {NET_RECV_PART_LAST, 1328}};
  for (size_t i = 0; i < 3; ++i) {
    const NET_RECV_IND& r = got[i].as<NET_RECV_IND>();
    EXPECT_EQ(r.params.part, want[i].part) << i;
    EXPECT_EQ(r.params.length, want[i].length) << i;
    // Without a receive offset in the options the data follows directly behind the indication
    // header.
    EXPECT_EQ(r.params.offset, sizeof(NET_RECV_IND));
    EXPECT_EQ(NetAddr_getPort(&r.params.source), portOf(peer));
    EXPECT_EQ(r.id.dwLocal, 5u);
  }
  EXPECT_EQ(got[0].data(), small);
  // Joining the two parts in order of arrival must give back the datagram without loss or overlap.
  EXPECT_EQ(got[1].data() + got[2].data(), big);
  close(peer);
}

TEST_F(Socklib, ReceiveOffsetMovesTheData) {
  SockOpts opts;
  SockOpts_init(&opts);
  opts.recvOffset = 100;
  NET_CONNECT_CNF cnf = bind("127.0.0.1:0", NET_PROTO_UDP, 1, &opts);
  int peer = plainSocket(SOCK_DGRAM);
  sockaddr_in to = loopback(NetAddr_getPort(&cnf.local));
  ASSERT_EQ(sendto(peer, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 1));
  Received r = received(NET_Recv_Ind)[0];
  EXPECT_EQ(r.as<NET_RECV_IND>().params.offset, 100u);
  // The offset is measured from the start of the payload, so 100 bytes come before the data and 5
  // are the data itself.
  EXPECT_EQ(r.payload.size(), 105u);
  EXPECT_EQ(r.data(), "hello");
  close(peer);
}

TEST_F(Socklib, StreamFramingKeepsTheIncompleteRest) {
  SockOpts opts;
  SockOpts_init(&opts);
  // Set on the listening socket. The accept below passes no options, and the accepted connection
  // still uses this framing.
  SockOpts_setMsgLenCb(&opts, frame100);
  NET_CONNECT_CNF cnf = bind("127.0.0.1:0", NET_PROTO_TCP, 9, &opts);
  // The accept is answered from inside the handler, as a real owner would do. The global number in
  // the indication names the new connection, and 77 becomes its local number, which later
  // indications carry in place of the listener's 9.
  setOnNet([](FsmTask* t) {
    if (t->signal != NET_Accept_Ind) return;
    const NET_ACCEPT_IND* ind = static_cast<const NET_ACCEPT_IND*>(fsm_msgData(t->msg));
    sockhandler_accept_res(t, kLib, ind->id.dwGlobal, 77, nullptr);
  });
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback(NetAddr_getPort(&cnf.local));
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(waitFor(NET_Accept_Ind, 1));
  const NET_ACCEPT_IND acc = received(NET_Accept_Ind)[0].as<NET_ACCEPT_IND>();
  EXPECT_EQ(acc.id.dwLocal, 9u);
  EXPECT_EQ(NetAddr_getPort(&acc.remote), portOf(peer));
  std::string stream;
  for (int i = 0; i < 250; ++i) stream += char('a' + i % 26);
  // One write of 250 bytes holds two full messages and half of a third.
  ASSERT_EQ(write(peer, stream.data(), stream.size()), 250);
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 2));
  // A wrong third indication would come soon after the second; the pause gives it time to be
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<Received> got = received(NET_Recv_Ind);
  ASSERT_EQ(got.size(), 2u);  // 50 bytes wait for the rest of their message
  EXPECT_EQ(got[0].data(), stream.substr(0, 100));
  EXPECT_EQ(got[1].data(), stream.substr(100, 100));
  EXPECT_EQ(got[1].as<NET_RECV_IND>().id.dwLocal, 77u);
  std::string more(50, 'z');
  ASSERT_EQ(write(peer, more.data(), more.size()), 50);
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 3));
  // The 50 bytes kept from the first write and the 50 new ones make the third message of 100.
  EXPECT_EQ(received(NET_Recv_Ind)[2].data(), stream.substr(200) + more);
  // The peer goes away: end of stream.
  close(peer);
  // Closing the plain socket ends the stream in order, which the library reports as an exception
  // indication rather than a receive with no data.
  ASSERT_TRUE(waitFor(NET_Excpt_Ind, 1));
  EXPECT_EQ(received(NET_Excpt_Ind)[0].as<NET_EXCPT_IND>().code, NET_EXCPT_END_OF_STREAM);
}

TEST_F(Socklib, SecondWriteWhileTheFirstIsQueuedIsRefused) {
  NET_CONNECT_CNF server = bind("127.0.0.1:0", NET_PROTO_TCP, 1);
  setOnNet([](FsmTask* t) {
    if (t->signal != NET_Accept_Ind) return;
    const NET_ACCEPT_IND* ind = static_cast<const NET_ACCEPT_IND*>(fsm_msgData(t->msg));
    sockhandler_accept_res(t, kLib, ind->id.dwGlobal, 2, nullptr);
  });
  static NetAddr remote;
  // The confirmation holds the address really bound, with the port the system chose, so it can be
  // used as the target.
  remote = server.local;
  static SockOpts small;
  SockOpts_init(&small);
  // A small send buffer keeps the kernel from taking much of the large write below, so the rest
  // has to stay queued.
  SockOpts_setSendBufSize(&small, 4096);
  run([](FsmTask* t) { sockhandler_connect_req(t, kLib, 3, &remote, 0, &small); });
  // The listening socket already produced one confirmation; the second belongs to the client and
  // is entry 1 in the record.
  ASSERT_TRUE(waitFor(NET_Connect_Cnf, 2));
  ASSERT_TRUE(waitFor(NET_Accept_Ind, 1));
  static uint32_t client;
  client = received(NET_Connect_Cnf)[1].as<NET_CONNECT_CNF>().id.dwGlobal;
  // Nobody reads on the accepted side: 8 MiB cannot leave at once.
  static std::vector<uint8_t> data(8 << 20, 0x5a);
  run([](FsmTask* t) {
    // The first write stays queued after this handler has returned, so its data lives in static
    // storage. The second is refused although it is only 10 bytes: a socket holds one write at a
    // time, whatever the size.
    sockhandler_write_req(t, kLib, client, data.data(), uint32_t(data.size()), nullptr);
    sockhandler_write_req(t, kLib, client, data.data(), 10, nullptr);
  });
  ASSERT_TRUE(waitFor(NET_Write_Rej, 1));
  // The first write is neither confirmed nor rejected at this point; the one rejection belongs to
  // the second.
  EXPECT_EQ(count(NET_Write_Cnf), 0u);
  EXPECT_EQ(received(NET_Write_Rej)[0].as<NET_ID_ONLY>().id.dwLocal, 3u);
  // Closing the client gives back the write still queued on it.
  run([](FsmTask* t) { sockhandler_close_req(t, kLib, 3); });
  // Closing is by the local number 3, while the writes above used the global number.
  ASSERT_TRUE(waitFor(NET_Close_Cnf, 1));
}

TEST_F(Socklib, CloseWithAReadIndicationOutstandingFreesAtOnce) {
  // The library writes received data straight into this array, so it must exist as long as the
  // socket does.
  static uint8_t input[2048];
  static SockOpts opts;
  SockOpts_init(&opts);
  // An input buffer switches the socket to read mode: data is announced by NET_Read_Ind and lies
  // in the buffer, and the next message waits until the owner answers with NET_Read_Res.
  SockOpts_setInputBuffer(&opts, input, sizeof input);
  NET_CONNECT_CNF cnf = bind("127.0.0.1:0", NET_PROTO_UDP, 4, &opts);
  int peer = plainSocket(SOCK_DGRAM);
  sockaddr_in to = loopback(NetAddr_getPort(&cnf.local));
  ASSERT_EQ(sendto(peer, "one", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  ASSERT_TRUE(waitFor(NET_Read_Ind, 1));
  const NET_READ_IND ind = received(NET_Read_Ind)[0].as<NET_READ_IND>();
  EXPECT_EQ(ind.length, 3u);
  EXPECT_EQ(memcmp(input, "one", 3), 0);
  // No NET_Read_Res: a second datagram waits.
  ASSERT_EQ(sendto(peer, "two", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  // Gives the second datagram time to be indicated wrongly; the synchronisation then makes sure
  // that such an indication would have been recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(syncLoop());
  EXPECT_EQ(count(NET_Read_Ind), 1u);
  // The owner still owes an answer to the read indication, and the close must not wait for it.
  run([](FsmTask* t) { sockhandler_close_req(t, kLib, 4); });
  ASSERT_TRUE(waitFor(NET_Close_Cnf, 1));
  static uint32_t id;
  id = cnf.id.dwGlobal;
  // Capture begins after the close, so the message looked for comes from the late answer.
  fsmtest::LogCapture logs;
  // The socket is gone, so its number no longer leads to an entry. The answer is logged and
  // dropped.
  run([](FsmTask* t) { sockhandler_read_res(t, kLib, id); });
  ASSERT_TRUE(syncLoop());
  EXPECT_TRUE(logs.contains("socklib_processReadRes: Could not find sys id for"));
  close(peer);
}

TEST_F(Socklib, ReadModeIndicatesOneMessageAtATime) {
  static uint8_t input[2048];
  static SockOpts opts;
  SockOpts_init(&opts);
  SockOpts_setInputBuffer(&opts, input, sizeof input);
  NET_CONNECT_CNF cnf = bind("127.0.0.1:0", NET_PROTO_UDP, 4, &opts);
  static uint32_t id;
  // Stored before the handler is set and before anything is sent, because the handler needs it
  // with the first indication.
  id = cnf.id.dwGlobal;
  setOnNet([](FsmTask* t) {
    // Answering releases the input buffer, which lets the library read the next datagram into it.
    if (t->signal == NET_Read_Ind) sockhandler_read_res(t, kLib, id);
  });
  int peer = plainSocket(SOCK_DGRAM);
  sockaddr_in to = loopback(NetAddr_getPort(&cnf.local));
  for (const char* d : {"first", "second", "third"})
    ASSERT_EQ(sendto(peer, d, strlen(d), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(strlen(d)));
  ASSERT_TRUE(waitFor(NET_Read_Ind, 3));
  std::vector<Received> got = received(NET_Read_Ind);
  // The lengths 5, 6 and 5 show that datagrams are not joined, even when several wait at once. The
  // content is not compared, since each one overwrites the last in the shared buffer.
  EXPECT_EQ(got[0].as<NET_READ_IND>().length, 5u);
  EXPECT_EQ(got[1].as<NET_READ_IND>().length, 6u);
  EXPECT_EQ(got[2].as<NET_READ_IND>().length, 5u);
  EXPECT_EQ(NetAddr_getPort(&got[2].as<NET_READ_IND>().source), portOf(peer));
  close(peer);
}

TEST_F(Socklib, OpeningFailuresCarryTheirReasons) {
  // A closed port refuses the connection.
  int closed = plainSocket(SOCK_STREAM);
  static NetAddr refused;
  // The port is read while the socket still holds it. After the close nothing listens there, so
  // the system answers a connection attempt with a refusal.
  refused = addr(("127.0.0.1:" + std::to_string(portOf(closed))).c_str(), NET_PROTO_TCP);
  close(closed);
  run([](FsmTask* t) { sockhandler_connect_req(t, kLib, 11, &refused, 0, nullptr); });
  ASSERT_TRUE(waitFor(NET_Connect_Rej, 1));
  EXPECT_EQ(received(NET_Connect_Rej)[0].as<NET_CONNECT_REJ>().reason, NET_CONNECT_REJ_FAILED);
  EXPECT_EQ(received(NET_Connect_Rej)[0].as<NET_CONNECT_REJ>().id.dwLocal, 11u);

  // 100 sockets fill the table; the 101st gets reason 2.
  run([](FsmTask* t) {
    NetAddr any = addr("127.0.0.1:0", NET_PROTO_UDP);
    // Local numbers run from 100 to 200, so the one left without an entry is 200. The refused
    // connect above must have given its entry back, or only 99 of these would fit.
    for (uint32_t i = 0; i < 101; ++i) sockhandler_listen_req(t, kLib, 100 + i, &any, nullptr);
  });
  ASSERT_TRUE(waitFor(NET_Connect_Cnf, 100));
  ASSERT_TRUE(waitFor(NET_Connect_Rej, 2));
  EXPECT_EQ(count(NET_Connect_Cnf), 100u);
  // Entry 0 is the refused connect from the first half of the test.
  Received last = received(NET_Connect_Rej)[1];
  EXPECT_EQ(last.as<NET_CONNECT_REJ>().reason, NET_CONNECT_REJ_NO_ENTRY);
  EXPECT_EQ(last.as<NET_CONNECT_REJ>().id.dwLocal, 200u);
}

TEST_F(Socklib, UnansweredConnectTimesOut) {
  // A link whose far end has no address: a SYN to 10.77.0.9 (a fixed
  // neighbour, so no address resolution fails) is never answered.
  ASSERT_EQ(system("ip link add socklib0 type veth peer name socklib1 && ip addr add 10.77.0.1/24 dev socklib0 && "
                   "ip link set socklib0 up && ip link set socklib1 up && "
                   "ip neigh add 10.77.0.9 lladdr 02:00:00:00:00:09 dev socklib0 nud permanent"),
            0);
  static NetAddr silent;
  silent = addr("10.77.0.9:80", NET_PROTO_TCP);
  // Taken before the request is posted, so the measured time includes the whole wait.
  auto start = std::chrono::steady_clock::now();
  run([](FsmTask* t) { sockhandler_connect_req(t, kLib, 12, &silent, 2, nullptr); });
  // The limit of 10 seconds is well above the time-out of 2 asked for, so a late rejection fails
  // on the measured time and not on the wait.
  ASSERT_TRUE(waitFor(NET_Connect_Rej, 1, 10));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(received(NET_Connect_Rej)[0].as<NET_CONNECT_REJ>().reason, NET_CONNECT_REJ_TIMEOUT);
  // The lower bound shows that the rejection comes from the timer and not from an early network
  // error; the upper one allows for a loaded machine.
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 4.0);
}

TEST_F(Socklib, ForeignTasksAreRefused) {
  NET_CONNECT_CNF cnf = bind("127.0.0.1:0", NET_PROTO_UDP, 6);
  static uint32_t id;
  // The foreign task is given the right number, so the refusals below are about who asks and not
  // about an unknown socket.
  id = cnf.id.dwGlobal;
  fsmtest::LogCapture logs;
  // ice_fsm 3 is neither the signal nor the input task of connhandler's socket.
  fsmtest::onMessage = [prev = fsmtest::onMessage](FsmTask* t) {
    if (t->self.specId == SPEC_ice_fsm && t->signal == fsmtest::SIG_B) {
      static const uint8_t data[] = "x";
      sockhandler_write_req(t, kLib, id, data, 1, nullptr);
      sockhandler_close_req(t, kLib, 6);
      return;
    }
    prev(t);
  };
  ASSERT_TRUE(post(fsmtest::SIG_B, FsmAddr{SPEC_ice_fsm, 3}));
  // The two requests end differently: the write is answered with a rejection sent to the task that
  // asked, while the close gets no confirmation.
  ASSERT_TRUE(waitFor(NET_Write_Rej, 1));
  EXPECT_TRUE(logs.contains("differs from both signal FSM:connhandler/0"));
  Received rej = received(NET_Write_Rej)[0];
  EXPECT_EQ(rej.self.specId, SPEC_ice_fsm);
  EXPECT_EQ(count(NET_Close_Cnf), 0u);  // not its socket: ignored
  // The owner still uses it.
  int peer = plainSocket(SOCK_DGRAM);
  sockaddr_in to = loopback(NetAddr_getPort(&cnf.local));
  // A datagram that still reaches the owner shows that the foreign close left the socket open.
  ASSERT_EQ(sendto(peer, "ok", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 1));
  close(peer);
}

TEST_F(Socklib, SendRequestsAndTypeOfService) {
  NET_CONNECT_CNF cnf = bind("127.0.0.1:0", NET_PROTO_UDP, 8);
  int peer = plainSocket(SOCK_DGRAM);
  static NetAddr dest;
  dest = addr(("127.0.0.1:" + std::to_string(portOf(peer))).c_str(), NET_PROTO_UDP);
  static uint32_t id;
  id = cnf.id.dwGlobal;
  static int tos = -1;
  static bool unknownTos = true;
  fsmtest::LogCapture logs;
  run([](FsmTask* t) {
    // Room for the header, 4 bytes of offset and 5 of data, so offset plus length fills the data
    // area exactly.
    MsgBuf* msg = fsm_getBuf(t, sizeof(NET_SEND_REQ) + 4 + 5);
    memcpy(sockhandler_getSendData(msg) + 4, "media", 5);
    sockhandler_send_req(t, kLib, id, msg, 5, 4, &dest);
    // Offsets past the payload: dropped.
    MsgBuf* bad = fsm_getBuf(t, sizeof(NET_SEND_REQ) + 8);
    // The data area is 8 bytes, but offset 4 plus length 8 reaches to 12.
    sockhandler_send_req(t, kLib, id, bad, 8, 4, &dest);
  });
  char buf[64];
  ssize_t n = recv(peer, buf, sizeof buf, 0);
  // recv returns -1 on failure, which would become a huge length; it is turned into an empty
  // string that fails the comparison.
  EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "media");
  // The datagram can arrive before the second request has been handled, so the log is read after a
  // synchronisation.
  ASSERT_TRUE(syncLoop());
  EXPECT_TRUE(logs.contains("Trowing message - trying to move on"));
  run([this](FsmTask*) {
    SocklibCtx* ctx = lib();
    EXPECT_TRUE(SOCKLIB_SetTos(ctx, id, 0xb8));
    int value = 0;
    socklen_t len = sizeof value;
    // The value is read back from the system's socket, not from the library's own records. The
    // global number is the index of the socket's entry in the table.
    getsockopt(g_socket_get_fd(ctx->map.slots[id].sock), IPPROTO_IP, IP_TOS, &value, &len);
    tos = value;
    // No socket is open under this number, so the call has to return false; the variable starts as
    // true to make that visible.
    unknownTos = SOCKLIB_SetTos(ctx, 99, 0x10);
  });
  EXPECT_EQ(tos, 0xb8);
  EXPECT_FALSE(unknownTos);
  // The direct send from another thread.
  EXPECT_TRUE(SOCKLIB_UdpSendTo(lib(), id, reinterpret_cast<const uint8_t*>("xxdirect"), 6, 2, &dest, false));
  n = recv(peer, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "direct");
  close(peer);
}
