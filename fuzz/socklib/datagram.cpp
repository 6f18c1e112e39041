// Datagram receive path: datagrams of arbitrary sizes (up to the largest UDP
// payload) to a UDP socket of the socket library, in receive or read mode.
// Byte 0: bit 0 read mode; bit 1: the rest is one datagram sent as is from the
// sockets' TURN server (both sockets carry an allocation on it), so Data
// indications, nested STUN and ChannelData reach the demultiplexer. Otherwise
// records: [size high][size low][fill].
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

namespace {

uint8_t g_input[2048];
// The end marker: not STUN, not ChannelData (first byte 0x80, like RTP).
const char kEnd[] = "\x80" "END";
uint32_t g_ids[2] = {NET_GLOBAL_SOCKET_ID_UNDEF, NET_GLOBAL_SOCKET_ID_UNDEF};
int g_ports[2];
int g_sender = -1;
uint32_t g_expectPart = NET_RECV_PART_WHOLE;
std::atomic<int> g_allocated{0};

void setUp() {
  fuzzsock::start();
  fuzzsock::onNet = [](FsmTask* t) {
    const uint8_t* payload = static_cast<const uint8_t*>(fsm_msgData(t->msg));
    switch (t->signal) {
      case NET_Connect_Cnf: {
        const NET_CONNECT_CNF* c = reinterpret_cast<const NET_CONNECT_CNF*>(payload);
        g_ids[c->id.dwLocal] = c->id.dwGlobal;
        g_ports[c->id.dwLocal] = NetAddr_getPort(&c->local);
        break;
      }
      case NET_Recv_Ind: {
        const NET_RECV_IND* r = reinterpret_cast<const NET_RECV_IND*>(payload);
        if (uint64_t(r->params.offset) + r->params.length > t->msg->len) abort();
        if (r->params.length > HUGEBUF) abort();
        // Parts come as first, middle..., last; whole datagrams stand alone.
        uint32_t part = r->params.part;
        if (part == NET_RECV_PART_FIRST || part == NET_RECV_PART_WHOLE) {
          if (g_expectPart != NET_RECV_PART_WHOLE) abort();
        } else if (g_expectPart != NET_RECV_PART_MIDDLE) {
          abort();
        }
        g_expectPart = (part == NET_RECV_PART_FIRST || part == NET_RECV_PART_MIDDLE) ? NET_RECV_PART_MIDDLE
                                                                                     : NET_RECV_PART_WHOLE;
        const uint8_t* d = sockhandler_getRecvData(t->msg);
        if (r->params.length == 4 && memcmp(d, kEnd, 4) == 0) fuzzsock::done();
        break;
      }
      case NET_Read_Ind: {
        const NET_READ_IND* r = reinterpret_cast<const NET_READ_IND*>(payload);
        if (r->length > sizeof g_input) abort();
        bool end = r->length == 4 && memcmp(g_input, kEnd, 4) == 0;
        sockhandler_read_res(t, fuzzsock::kLib, r->id.dwGlobal);
        if (end) fuzzsock::done();
        break;
      }
      case NET_Turn_Allocate_Cnf:
        ++g_allocated;
        break;
      case NET_Excpt_Ind:
        abort();  // a bound datagram socket never ends
      default:
        break;
    }
  };
  fuzzsock::run([](FsmTask* t) {
    NetAddr any;
    NetAddr_initAsIPv4(&any, 0x7f000001, 0, NET_PROTO_UDP);
    SockOpts opts;
    SockOpts_init(&opts);
    SockOpts_setRecvBufSize(&opts, 1 << 20);
    sockhandler_listen_req(t, fuzzsock::kLib, 0, &any, &opts);
    SockOpts_setInputBuffer(&opts, g_input, sizeof g_input);
    sockhandler_listen_req(t, fuzzsock::kLib, 1, &any, &opts);
  });
  for (int i = 0; i < 100 && (g_ports[0] == 0 || g_ports[1] == 0); ++i) usleep(10000);
  if (g_ports[0] == 0 || g_ports[1] == 0) abort();
  g_sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(g_sender, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) abort();
  socklen_t len = sizeof self;
  getsockname(g_sender, reinterpret_cast<sockaddr*>(&self), &len);
  // The sender plays the TURN server of both sockets: one allocation each.
  static std::string server;
  server = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
  fuzzsock::run([](FsmTask* t) {
    sockstun_turnInit();
    for (uint32_t id : g_ids)
      sockhandler_turn_allocate_req(t, fuzzsock::kLib, id, server.c_str(), "u", "p", false, false, 0, 0, false);
  });
  for (int k = 0; k < 2; ++k) {
    uint8_t req[600];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(g_sender, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    StunMsg r;
    if (n <= 0 || !stunlib_DecodeMessage(req, size_t(n), &r, nullptr, nullptr, false)) abort();
    StunMsg a;
    memset(&a, 0, sizeof a);
    a.msgHdr.msgType = STUN_MSG_AllocateResponseMsg;
    a.msgHdr.id = r.msgHdr.id;
    a.hasXorRelayAddress = a.hasXorMappedAddress = a.hasLifetime = true;
    a.xorRelayAddress.familyType = STUN_ADDR_IPv4Family;
    a.xorMappedAddress.familyType = STUN_ADDR_IPv4Family;
    a.lifetime.value = 600;
    uint8_t out[300];
    uint32_t m = stunlib_encodeMessage(&a, out, sizeof out, nullptr, 0, nullptr, false);
    sendto(g_sender, out, m, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
  for (int i = 0; i < 200 && g_allocated < 2; ++i) usleep(5000);
  if (g_allocated < 2) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_sender < 0) setUp();
  if (size == 0) return 0;
  fuzzsock::resetDone();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(g_ports[data[0] & 1]));
  static std::vector<uint8_t> datagram(65507);
  size_t total = 0;
  if (data[0] & 2) {
    sendto(g_sender, data + 1, size - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sendto(g_sender, kEnd, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fuzzsock::waitDone(2000);
    return 0;
  }
  for (size_t pos = 1; pos + 3 <= size && total < 400000; pos += 3) {
    size_t len = ((size_t(data[pos]) << 8 | data[pos + 1]) * 3) % 65508;
    memset(datagram.data(), data[pos + 2], len);
    // A read-mode buffer holds 2048 bytes: larger datagrams are cut by the kernel.
    sendto(g_sender, datagram.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    total += len;
  }
  sendto(g_sender, kEnd, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Datagrams can be lost to a full receive buffer, the end marker too.
  fuzzsock::waitDone(2000);
  return 0;
}
