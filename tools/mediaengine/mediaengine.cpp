// Plays the outside media engine: obtains the connection manager, configures
// it, allocates media ports and sends media through them, lets go of it,
// printing what happens and every notification.
#include "ostrel/ostrelconnectionmanager.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool loopThreadRunning() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "fsm-in-a-box";
  }
  closedir(dir);
  return found;
}

void usage() {
  fprintf(stderr,
          "usage: mediaengine [--local-ip IP] [--turn-server HOST] [--turn-user USER] [--turn-password PASSWORD]\n"
          "                   [--use-turn] [--users N]\n"
          "                   [ports --range A-B --count N [--tcp|--tls] [echo N --peer IP:PORT]]\n"
          "                   [turn-servers [--udp|--tcp|--tls] [--range A-B]]\n"
          "                   [bandwidth KBPS SECONDS [--range A-B]]\n");
}

using Event = Quenby::RecordingListener::Event;

// Prints the notifications that arrived since the last call.
size_t printEvents(Quenby::RecordingListener& listener, size_t from, bool quietData) {
  auto events = listener.events();
  for (size_t i = from; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.kind == Event::PortsAllocated)
      printf("notify_ports_allocated: allocation %d, port %d, conn %d, local '%s', relay '%s', reflexive '%s', "
             "last %s\n",
             e.allocation_id, e.port, e.conn_id, e.local_address.c_str(), e.relay_address.c_str(),
             e.reflexive_address.c_str(), e.last ? "true" : "false");
    else if (e.kind == Event::PortFreed)
      printf("notify_port_freed: allocation %d, port %d, conn %d, last %s\n", e.allocation_id, e.port, e.conn_id,
             e.last ? "true" : "false");
    else if (!quietData)
      printf("recv_data: conn %d, %zu bytes\n", e.conn_id, e.data.size());
  }
  return events.size();
}

// Allocates the ports, echoes packets through the peer on the first one and
// frees them. 0 when every step showed what it should.
int runPorts(Ostrel::ConnectionManager& manager, int low, int high, int count, int echoes, const std::string& peer,
             bool relayed) {
  auto listener = Quenby::RecordingListener::create();
  const int id = manager.next_allocation_id();
  printf("allocate_ports: allocation %d, %d ports in %d-%d\n", id, count, low, high);
  manager.allocate_ports(id, count, low, high, listener);
  if (!listener->wait_for(size_t(count), 10000)) {
    const size_t seen = printEvents(*listener, 0, false);
    if (seen == 1 && listener->events()[0].port == -1) return 1;
    printf("allocation: no answer\n");
    return 1;
  }
  size_t seen = printEvents(*listener, 0, false);
  const Event first = listener->events()[0];
  if (first.port < 0) return 1;
  int failures = 0;
  if (echoes > 0) {
    const size_t colon = peer.rfind(':');
    const std::string ip = peer.substr(0, colon);
    const int port = colon == std::string::npos ? 0 : atoi(peer.c_str() + colon + 1);
    manager.bind_conn_to_remote(first.conn_id, ip, port);
    // The binding is posted to the loop thread; a relay first needs its
    // permission and channel.
    usleep(relayed ? 500000 : 50000);
    int back = 0;
    for (int i = 0; i < echoes; ++i) {
      unsigned char packet[172];
      memset(packet, i & 0xff, sizeof packet);
      manager.send_data(first.conn_id, packet, sizeof packet);
      if (!listener->wait_for(seen + size_t(i) + 1, 2000)) break;
      ++back;
    }
    seen = printEvents(*listener, seen, true);
    printf("echo: %d of %d packets of 172 bytes came back through %s on conn %d\n", back, echoes, peer.c_str(),
           first.conn_id);
    failures += back != echoes;
  }
  manager.free_ports(id);
  const size_t before = seen;
  listener->wait_for(before + size_t(count), 5000);
  printEvents(*listener, before, false);
  return failures;
}

// The bandwidth test's answer, which comes on the loop thread.
struct BandwidthResult {
  std::mutex lock;
  std::condition_variable done;
  bool answered = false;
  unsigned short kbps = 0;
};

void bandwidthDone(void* user, unsigned short kbps) {
  auto* r = static_cast<BandwidthResult*>(user);
  std::lock_guard<std::mutex> hold(r->lock);
  r->answered = true;
  r->kbps = kbps;
  r->done.notify_all();
}

int runBandwidth(Ostrel::ConnectionManager& manager, int kbps, int seconds, int low, int high) {
  BandwidthResult result;
  printf("testbandwidth: %d kbps for %d s through the TURN server, ports %d-%d\n", kbps, seconds, low, high);
  if (!manager.testbandwidth(&result, (unsigned short)seconds, (unsigned short)kbps, (unsigned short)low,
                             (unsigned short)high, bandwidthDone)) {
    printf("testbandwidth: refused\n");
    return 1;
  }
  std::unique_lock<std::mutex> hold(result.lock);
  if (!result.done.wait_for(hold, std::chrono::seconds(seconds + 20), [&] { return result.answered; })) {
    printf("testbandwidth: no answer\n");
    return 1;
  }
  printf("testbandwidth: measured %u kbps\n", result.kbps);
  return result.kbps > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string localIp = "127.0.0.1", turnServer, turnUser, turnPassword;
  bool useTurn = false;
  int users = 1;
  bool ports = false, turnServers = false, bandwidth = false;
  int kbps = 0, seconds = 0;
  Ostrel::TURNTransport transport = Ostrel::TURN_TRANSPORT_ANY;
  int low = 0, high = 0, count = 0, echoes = 0;
  std::string peer;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string number;
    bool ok = true;
    if (arg == "--local-ip") ok = value(localIp);
    else if (arg == "--turn-server" || arg == "--turn") ok = value(turnServer);
    else if (arg == "--turn-user" || arg == "--user") ok = value(turnUser);
    else if (arg == "--turn-password" || arg == "--password") ok = value(turnPassword);
    else if (arg == "--use-turn") useTurn = true;
    else if (arg == "--users" && (ok = value(number))) users = atoi(number.c_str());
    else if (arg == "ports") ports = true;
    else if (arg == "turn-servers") turnServers = true;
    else if (arg == "bandwidth" && i + 2 < argc) {
      bandwidth = true;
      kbps = atoi(argv[++i]);
      seconds = atoi(argv[++i]);
    }
    else if (arg == "--udp") transport = Ostrel::TURN_TRANSPORT_UDP;
    else if (arg == "--tcp") transport = Ostrel::TURN_TRANSPORT_TCP;
    else if (arg == "--tls") transport = Ostrel::TURN_TRANSPORT_TLS;
    else if (arg == "--range" && (ok = value(number))) ok = sscanf(number.c_str(), "%d-%d", &low, &high) == 2;
    else if (arg == "--count" && (ok = value(number))) count = atoi(number.c_str());
    else if (arg == "echo" && (ok = value(number))) echoes = atoi(number.c_str());
    else if (arg == "--peer") ok = value(peer);
    else ok = false;
    if (!ok || users < 1) {
      usage();
      return 2;
    }
  }

  if ((echoes > 0 && peer.empty()) || (ports && count < 1)) {
    usage();
    return 2;
  }

  Lurcan::RefPtr<Ostrel::ConnectionManager> manager;
  for (int u = 0; u < users; ++u) manager = Ostrel::ConnectionManager::create();
  printf("created: users %d, loop thread %s, refcount %d\n", users, loopThreadRunning() ? "running" : "missing",
         manager.get_refcount());

  manager->set_local_ip(localIp);
  manager->configure(localIp, turnServer, turnUser, turnPassword, useTurn);
  // The password is the caller's secret: never printed.
  printf("configured: local %s, turn server '%s', user '%s', turn %s\n", localIp.c_str(), turnServer.c_str(),
         turnUser.c_str(), useTurn ? "on" : "off");

  int failures = 0;
  if (turnServers) {
    if (low == 0) low = 20000, high = 20100;
    // Several servers may be given as one comma-separated text.
    std::vector<Ostrel::TURNServer> list;
    size_t start = 0;
    while (start <= turnServer.size()) {
      const size_t comma = turnServer.find(',', start);
      Ostrel::TURNServer server;
      server.host = turnServer.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      server.transport = transport;
      // A server of its own transport: "host:port/tcp" (or /udp, /tls).
      const size_t slash = server.host.rfind('/');
      if (slash != std::string::npos) {
        const std::string kind = server.host.substr(slash + 1);
        server.host.resize(slash);
        server.transport = kind == "tcp" ? Ostrel::TURN_TRANSPORT_TCP
                           : kind == "tls" ? Ostrel::TURN_TRANSPORT_TLS
                           : kind == "udp" ? Ostrel::TURN_TRANSPORT_UDP : Ostrel::TURN_TRANSPORT_ANY;
      }
      if (!server.host.empty()) list.push_back(server);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    const bool ok = manager->configure_turn(turnUser, turnPassword, list, unsigned(low), unsigned(high));
    printf("configure_turn: %zu servers, %s\n", list.size(), ok ? "true" : "false");
    std::vector<Ostrel::TURNServer> servers;
    const int index = manager->get_turn_servers(servers);
    printf("get_turn_servers: %d\n", index);
    for (size_t i = 0; i < servers.size(); ++i)
      printf("turn server %zu: %s port %u transport %d%s\n", i, servers[i].host.c_str(), servers[i].port,
             int(servers[i].transport), servers[i].ipv6 ? " ipv6" : "");
    failures += ok ? 0 : 1;
  }
  if (ports && !turnServers && transport != Ostrel::TURN_TRANSPORT_ANY) {
    // A relay over another transport is found by the prober first; the
    // handler then stays in that relay mode for the ports.
    const bool ok = manager->configure_turn(turnUser, turnPassword, turnServer, unsigned(low), unsigned(high),
                                            transport);
    printf("configure_turn: %s over %s, %s\n", turnServer.c_str(),
           transport == Ostrel::TURN_TRANSPORT_TLS ? "tls" : (transport == Ostrel::TURN_TRANSPORT_TCP ? "tcp" : "udp"),
           ok ? "true" : "false");
    failures += ok ? 0 : 1;
  }
  if (bandwidth) {
    if (low == 0) low = 20000, high = 20100;
    failures += runBandwidth(*manager, kbps, seconds, low, high);
  }
  if (ports && !failures) failures = runPorts(*manager, low, high, count, echoes, peer, !turnServer.empty());

  for (int u = 0; u < users; ++u) {
    Ostrel::ConnectionManager::destroy();
    // A joined thread can linger in /proc for a moment.
    bool running = loopThreadRunning();
    for (int i = 0; i < 300 && running && u == users - 1; ++i) {
      usleep(10000);
      running = loopThreadRunning();
    }
    printf("destroyed: %d left, loop thread %s\n", users - u - 1, running ? "running" : "stopped");
  }
  manager.reset();
  return loopThreadRunning() || failures ? 1 : 0;
}
