// Stream receive path: arbitrary bytes written in arbitrary pieces to a TCP
// connection of the socket library, in receive mode or read mode, with or
// without a framing callback whose answers also come from the input.
// Byte 0: bit 0 framing, bit 1 read mode, bit 2 the callback may claim one byte
// too many. Then pieces: [length][bytes].
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_overclaim{false};
uint8_t g_input[2048];
volatile uint8_t g_sink;

// Length of the first message: its first byte + 1, when that many are there.
uint32_t framing(const uint8_t* data, uint32_t available) {
  if (available == 0) return 0;
  uint32_t want = uint32_t(data[0]) * 7 + 1;
  if (g_overclaim && data[0] == 0xff) return available + 1;  // a lying callback
  return want <= available ? want : 0;
}

int g_listener = -1;
int g_port = 0;

void setUp() {
  fuzzsock::start();
  g_listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(g_listener, 4) != 0) abort();
  socklen_t len = sizeof a;
  getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len);
  g_port = ntohs(a.sin_port);
  fuzzsock::onNet = [](FsmTask* t) {
    const uint8_t* payload = static_cast<const uint8_t*>(fsm_msgData(t->msg));
    switch (t->signal) {
      case NET_Recv_Ind: {
        const NET_RECV_IND* r = reinterpret_cast<const NET_RECV_IND*>(payload);
        if (uint64_t(r->params.offset) + r->params.length > t->msg->len) abort();
        // Touch every indicated byte: AddressSanitizer sees any read past the message.
        uint8_t sum = 0;
        for (uint32_t i = 0; i < r->params.length; ++i) sum = uint8_t(sum + sockhandler_getRecvData(t->msg)[i]);
        g_sink = sum;
        break;
      }
      case NET_Read_Ind: {
        const NET_READ_IND* r = reinterpret_cast<const NET_READ_IND*>(payload);
        if (r->length > sizeof g_input || r->offset != 0) abort();
        sockhandler_read_res(t, fuzzsock::kLib, r->id.dwGlobal);
        break;
      }
      case NET_Excpt_Ind:
      case NET_Connect_Rej:
        fuzzsock::done();
        break;
      default:
        break;
    }
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_listener < 0) setUp();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  g_overclaim = (mode & 4) != 0;
  fuzzsock::resetDone();
  static NetAddr to;
  NetAddr_initAsIPv4(&to, 0x7f000001, g_port, NET_PROTO_TCP);
  static SockOpts opts;
  SockOpts_init(&opts);
  if (mode & 1) SockOpts_setMsgLenCb(&opts, framing);
  if (mode & 2) SockOpts_setInputBuffer(&opts, g_input, sizeof g_input);
  fuzzsock::run([](FsmTask* t) { sockhandler_connect_req(t, fuzzsock::kLib, 1, &to, 0, &opts); });
  int peer = accept(g_listener, nullptr, nullptr);
  if (peer < 0) abort();
  int one = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t pos = 1; pos < size;) {
    size_t len = std::min<size_t>(data[pos] + 1, size - pos - 1);
    ++pos;
    if (len == 0) break;
    if (write(peer, data + pos, len) != ssize_t(len)) break;
    pos += len;
  }
  // End of stream: the library reads everything, then reports it.
  shutdown(peer, SHUT_WR);
  if (!fuzzsock::waitDone(10000)) abort();  // the socket never ended: a hang
  close(peer);
  return 0;
}
