// Datagram receive path: datagrams of arbitrary sizes (up to the largest UDP
// payload) to a UDP socket of the socket library, in receive or read mode.
// Byte 0: bit 0 read mode. Then records: [size high][size low][fill].
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint8_t g_input[2048];
uint32_t g_ids[2] = {NET_GLOBAL_SOCKET_ID_UNDEF, NET_GLOBAL_SOCKET_ID_UNDEF};
int g_ports[2];
int g_sender = -1;
uint32_t g_expectPart = NET_RECV_PART_WHOLE;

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
        if (r->params.length == 4 && memcmp(d, "END!", 4) == 0) fuzzsock::done();
        break;
      }
      case NET_Read_Ind: {
        const NET_READ_IND* r = reinterpret_cast<const NET_READ_IND*>(payload);
        if (r->length > sizeof g_input) abort();
        bool end = r->length == 4 && memcmp(g_input, "END!", 4) == 0;
        sockhandler_read_res(t, fuzzsock::kLib, r->id.dwGlobal);
        if (end) fuzzsock::done();
        break;
      }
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
  for (size_t pos = 1; pos + 3 <= size && total < 400000; pos += 3) {
    size_t len = ((size_t(data[pos]) << 8 | data[pos + 1]) * 3) % 65508;
    memset(datagram.data(), data[pos + 2], len);
    // A read-mode buffer holds 2048 bytes: larger datagrams are cut by the kernel.
    sendto(g_sender, datagram.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    total += len;
  }
  sendto(g_sender, "END!", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Datagrams can be lost to a full receive buffer, the end marker too.
  fuzzsock::waitDone(2000);
  return 0;
}
