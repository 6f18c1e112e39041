// Looks at a library's UDP port from outside, as a test does: the process's own
// descriptor on it, the kernel's socket table for it, and an ICMP port
// unreachable that ends the socket as the system's own would.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace udpprobe {

inline sockaddr_in loopback(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// This process's UDP socket on the port, found among its descriptors; -1 when
// none. connected: whether that socket has a peer.
inline int udpSocketOn(int port, bool* connected)
{
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage a{};
    len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) != port) continue;
    sockaddr_storage peer{};
    len = sizeof peer;
    *connected = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    found = fd;
    break;
  }
  closedir(dir);
  return found;
}

// The UDP sockets on the port as the kernel's socket table lists them: whether
// each has a peer and the bytes waiting in it. Reading the table takes no
// reference on the library's sockets, so a socket the library closes meanwhile
// goes at once and frees its port for the library's next bind.
struct TableSocket {
  bool connected;
  long waiting;
};
inline std::vector<TableSocket> socketsInTable(int port)
{
  std::vector<TableSocket> found;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned localIp = 0, localPort = 0, remoteIp = 0, remotePort = 0, state = 0;
    unsigned long txQueue = 0, rxQueue = 0;
    if (sscanf(line.c_str(), " %*u: %x:%x %x:%x %x %lx:%lx", &localIp, &localPort, &remoteIp, &remotePort, &state,
               &txQueue, &rxQueue) != 7)
      continue;
    if (int(localPort) != port) continue;
    found.push_back(TableSocket{remotePort != 0, long(rxQueue)});
  }
  return found;
}

// Waits until the port has sockets and none of them has a peer (a socket
// ended with its peer and opened again); false when that never came.
inline bool reopenedWithoutPeer(int port, std::chrono::milliseconds within)
{
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto sockets = socketsInTable(port);
    if (!sockets.empty() &&
        std::none_of(sockets.begin(), sockets.end(), [](const TableSocket& s) { return s.connected; }))
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::string describeSocketsOn(int port)
{
  std::ostringstream out;
  for (const auto& s : socketsInTable(port))
    out << (s.connected ? " one with a peer" : " one without a peer") << ", " << s.waiting << " bytes waiting;";
  const std::string text = out.str();
  return text.empty() ? " none" : text;
}

// Tells the socket on 127.0.0.1:from that its datagram to 127.0.0.1:to found
// no listener, as the system itself would (ICMP port unreachable quoting that
// datagram's headers), without the socket sending anything. Needs root.
inline bool portUnreachable(int from, int to)
{
  struct {
    icmphdr icmp;
    iphdr ip;
    udphdr udp;
  } m{};
  static_assert(sizeof m == sizeof m.icmp + sizeof m.ip + sizeof m.udp, "no padding");
  m.icmp.type = ICMP_DEST_UNREACH;
  m.icmp.code = ICMP_PORT_UNREACH;
  m.ip.version = 4;
  m.ip.ihl = 5;
  m.ip.ttl = 64;
  m.ip.protocol = IPPROTO_UDP;
  m.ip.tot_len = htons(sizeof m.ip + sizeof m.udp);
  m.ip.saddr = m.ip.daddr = htonl(INADDR_LOOPBACK);
  m.udp.source = htons(uint16_t(from));
  m.udp.dest = htons(uint16_t(to));
  m.udp.len = htons(sizeof m.udp);
  uint8_t bytes[sizeof m];
  memcpy(bytes, &m, sizeof m);
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof m; i += 2) sum += uint32_t(bytes[i] | bytes[i + 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  bytes[2] = uint8_t(~sum);  // the checksum, in the order it was summed
  bytes[3] = uint8_t(~sum >> 8);
  const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (raw < 0) return false;
  const sockaddr_in dest = loopback(0);
  const bool sent =
      sendto(raw, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) == ssize_t(sizeof bytes);
  close(raw);
  return sent;
}

}  // namespace udpprobe
