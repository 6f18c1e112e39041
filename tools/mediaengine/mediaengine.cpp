// Plays the outside media engine: obtains the connection manager, configures
// it, allocates media ports and sends media through them, lets go of it,
// printing what happens and every notification.
#include "ostrel/ostrelconnectionmanager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Looks for the loop thread by name among the threads of this process, through Linux's /proc. The
// name must match the one the thread carries exactly, and Linux keeps at most 15 characters of it.
// A thread that ends during the scan yields an empty name and does not match; if the directory
// cannot be opened the answer is false.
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
          "                   [bandwidth KBPS SECONDS [--range A-B]]\n"
          "                   [ice --range A-B --offer|--answer [--relay-only] [--sdp] --out FILE --peer-file FILE [media N]]\n"
          "       mediaengine get URL [--user U --password P --proof --verify NAME --file PATH]\n");
}

using Event = Quenby::RecordingListener::Event;

// Prints the notifications that arrived since the last call.
size_t printEvents(Quenby::RecordingListener& listener, size_t from, bool quietData) {
  // Works on a copy, so events that arrive while printing are left for the next call. The returned
  // count is the next call's from: with 5 events and from 3, events 3 and 4 are printed and 5 is
  // returned. Data events hidden by quietData are counted all the same.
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
  // wait_for is given a total number of events, not a number of new ones. Each port is expected to
  // bring one event, so a count of 4 waits for four.
  if (!listener->wait_for(size_t(count), 30000)) {
    const size_t seen = printEvents(*listener, 0, false);
    // One event with port -1 is an answer too, and printEvents has just shown it, so the "no
    // answer" line is left out.
    if (seen == 1 && listener->events()[0].port == -1) return 1;
    printf("allocation: no answer\n");
    return 1;
  }
  size_t seen = printEvents(*listener, 0, false);
  const Event first = listener->events()[0];
  // With a count of 1 the port -1 event satisfies the wait above, so it has to be caught here as
  // well.
  if (first.port < 0) return 1;
  int failures = 0;
  if (echoes > 0) {
    // Splits at the last colon: HOST:4000 gives HOST and 4000. Without a colon the whole text is
    // the address and the port is 0.
    const size_t colon = peer.rfind(':');
    const std::string ip = peer.substr(0, colon);
    const int port = colon == std::string::npos ? 0 : atoi(peer.c_str() + colon + 1);
    manager.bind_conn_to_remote(first.conn_id, ip, port);
    // The binding is posted to the loop thread; a relay first needs its
    // permission and channel.
    usleep(relayed ? 500000 : 50000);
    int back = 0;
    // Runs in lockstep: the next packet goes out only after the event total has grown by one. With
    // 3 events seen before the loop, packet 0 waits for a total of 4 and packet 1 for 5. The first
    // missing answer ends the loop, so a dead path costs one timeout and not one per packet.
    for (int i = 0; i < echoes; ++i) {
      unsigned char packet[172];
      memset(packet, i & 0xff, sizeof packet);
      manager.send_data(first.conn_id, packet, sizeof packet);
      if (!listener->wait_for(seen + size_t(i) + 1, 20000)) break;
      ++back;
    }
    seen = printEvents(*listener, seen, true);
    printf("echo: %d of %d packets of 172 bytes came back through %s on conn %d\n", back, echoes, peer.c_str(),
           first.conn_id);
    // Adds 1 however many packets were lost.
    failures += back != echoes;
  }
  manager.free_ports(id);
  // Taken from the last print and not read after free_ports, so a port freed at once still counts
  // towards the wait. With 7 events before and 2 ports, the wait is for 9.
  const size_t before = seen;
  listener->wait_for(before + size_t(count), 30000);
  printEvents(*listener, before, false);
  return failures;
}

// ---- ICE between two processes ------------------------------------------------

struct IceDone {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;
  int requester = 0;
};

// Sets done under the lock before notifying. If ICE completes before runIce starts to wait, the
// wait's predicate finds done already true and returns at once.
void iceCompleted(void* user, int requester) {
  auto* d = static_cast<IceDone*>(user);
  std::lock_guard<std::mutex> guard(d->lock);
  d->done = true;
  d->requester = requester;
  d->cond.notify_all();
}

// The candidate text as printed: the password stays out of the output.
std::string redacted(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // The carriage return is put back because the lines are split at the newline only and keep
    // their own.
    if (line.compare(0, 10, "a=ice-pwd:") == 0) line = "a=ice-pwd:(not shown)\r";
    // Each line gets a newline, so the result ends in one even when the input did not.
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

// Tries every 50 ms until the file opens; 20000 gives 401 tries over about 20 seconds. The file is
// read once, at the first successful open, so it must be complete when it appears under this name,
// which is why runIce writes to a temporary name and renames. Line endings and empty lines are
// dropped, and lines are appended to what the vector already holds. An empty file still returns
// true.
bool readPeerFile(const std::string& path, int waitMs, std::vector<std::string>& lines) {
  for (int waited = 0; waited <= waitMs; waited += 50) {
    std::ifstream in(path);
    if (in) {
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
      }
      return true;
    }
    usleep(50000);
  }
  return false;
}

// Allocates an RTP and an RTCP port, takes an ICE instance, hands the peer
// its candidate text through a file, takes the peer's, and waits for the
// conclusion; with media N, sends N packets on the chosen pair and counts
// the peer's.
// A whole session description around the candidate text: the default
// address is the first candidate's.
std::string sessionDescription(const std::string& candidates) {
  // These defaults stay in the description when no candidate line can be read.
  std::string address = "0.0.0.0", attributes;
  unsigned port = 9;
  bool first = true;
  size_t start = 0;
  while (start < candidates.size()) {
    size_t end = candidates.find('\n', start);
    if (end == std::string::npos) end = candidates.size();
    std::string line = candidates.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Moves on before the empty-line check below, whose continue would otherwise repeat the same
    // line forever.
    start = end + 1;
    if (line.empty()) continue;
    // The widths in the sscanf format are one less than these sizes, leaving room for the
    // terminating zero. They must change together.
    char fnd[40], proto[8], addr[100];
    unsigned comp = 0, prio = 0, p = 0;
    if (first && line.compare(0, 12, "a=candidate:") == 0 &&
        sscanf(line.c_str() + 12, "%39s %u %7s %u %99s %u", fnd, &comp, proto, &prio, addr, &p) == 6) {
      // For "a=candidate:1 1 UDP 100 HOST 20000 typ host" the address becomes HOST and the port
      // 20000. Both then appear in the header, HOST in the o= and c= lines and 20000 in the m=
      // line. Later candidates are only copied to the attributes.
      address = addr;
      port = p;
      first = false;
    }
    attributes += line + "\r\n";
  }
  return "v=0\r\no=- 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP 0\r\n" + attributes;
}

// Both processes run this same sequence; offer decides when the local side is declared complete,
// and sdp decides whether the peer's text goes in as one description or line by line. Returns 0
// only if ICE concluded with an RTP port and, with media, the expected number of packets came.
int runIce(Ostrel::ConnectionManager& manager, const std::string& localIp, int low, int high, bool offer,
           bool relayOnly, bool sdp, const std::string& outFile, const std::string& peerFile, int media) {
  auto listener = Quenby::RecordingListener::create();
  const int id = manager.next_allocation_id();
  manager.allocate_ports(id, 2, low, high, listener);
  if (!listener->wait_for(2, 10000)) {
    printf("ice: ports not allocated\n");
    return 1;
  }
  size_t seen = printEvents(*listener, 0, false);
  // The order of the events assigns the roles: the first port allocated carries RTP, the second
  // RTCP.
  const Event rtp = listener->events()[0], rtcp = listener->events()[1];
  if (rtp.port < 0 || rtcp.port < 0) return 1;
  IceDone done;
  const int instance = manager.ice_AllocateInstance(&done, iceCompleted);
  printf("ice_AllocateInstance: %d\n", instance);
  if (instance < 0) return 1;
  const std::string host1 = localIp + ":" + std::to_string(rtp.port), host2 = localIp + ":" + std::to_string(rtcp.port);
  // With TURN, the relay of each port is a candidate too; relay-only makes it
  // the default and offers nothing else to the peer.
  const int defaultType = relayOnly ? 3 : 1;
  // The second call is skipped when the first one fails. The flag after the media line number is
  // true for the RTP port and false for the RTCP port.
  bool ok = manager.ice_AddLocalMedialineAttributes(instance, 0, true, host1, rtp.reflexive_address, rtp.relay_address,
                                                    defaultType, false) &&
            manager.ice_AddLocalMedialineAttributes(instance, 0, false, host2, rtcp.reflexive_address,
                                                    rtcp.relay_address, defaultType, false);
  printf("ice_AddLocalMedialineAttributes: %s\n", ok ? "true" : "false");
  // The offering side closes its local list before it reads anything from the peer. The answering
  // side does so only after the peer's candidates are in, further down.
  if (offer) printf("ice_AddingLocalMedialinesCompleted: %s\n", manager.ice_AddingLocalMedialinesCompleted(instance) ? "true" : "false");
  std::string candidates = manager.ice_GetAllCandidatesForMedialine(instance, 0);
  if (relayOnly) {
    std::string only;
    size_t start = 0;
    while (start < candidates.size()) {
      size_t end = candidates.find('\n', start);
      // Without a final newline, end points at the last character, so the end - start + 1 below
      // still takes the whole rest.
      if (end == std::string::npos) end = candidates.size() - 1;
      const std::string line = candidates.substr(start, end - start + 1);
      // Only candidate lines are filtered. The ufrag and password lines pass through, as the peer
      // needs them whatever the candidates are.
      if (line.compare(0, 12, "a=candidate:") != 0 || line.find(" typ relay ") != std::string::npos) only += line;
      start = end + 1;
    }
    candidates = only;
  }
  printf("local candidates:\n%s", redacted(candidates).c_str());
  {
    // The text is written under another name and renamed when complete, so a peer polling for
    // outFile never reads half of it.
    const std::string tmp = outFile + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return 1;
    // Narrowed to the owner before anything is written, because the text holds the ICE password
    // that the printed copy leaves out.
    fchmod(fileno(f), 0600);
    fputs((sdp ? sessionDescription(candidates) : candidates).c_str(), f);
    fclose(f);
    rename(tmp.c_str(), outFile.c_str());
  }
  std::vector<std::string> lines;
  // Each side publishes its own text before it waits here, so two processes started in either
  // order cannot block each other.
  if (!readPeerFile(peerFile, 20000, lines)) {
    printf("ice: no candidate text from the peer\n");
    return 1;
  }
  if (sdp) {
    // The peer's whole description, read by the session description codec.
    std::string text;
    // readPeerFile removed the line endings, so they are put back for the description.
    for (const auto& l : lines) text += l + "\r\n";
    // A peer that gives only its attribute lines gets them wrapped.
    if (text.compare(0, 2, "v=") != 0) text = sessionDescription(text);
    manager.ice_SetRemoteSdp(instance, text);
    printf("ice_SetRemoteSdp: %zu lines\n", lines.size());
  }
  std::string ufrag, pwd, firstAddress;
  // The whole line is kept, prefix included, and the last one wins if there are several. With sdp
  // this loop and the next do nothing, since ice_SetRemoteSdp has already taken the same text.
  for (const auto& l : lines) {
    if (sdp) break;
    if (l.compare(0, 12, "a=ice-ufrag:") == 0) ufrag = l;
    if (l.compare(0, 10, "a=ice-pwd:") == 0) pwd = l;
  }
  // The default address: the first candidate's address and port.
  for (const auto& l : lines) {
    if (sdp) break;
    if (l.compare(0, 12, "a=candidate:") != 0) continue;
    char fnd[40], proto[8], addr[100];
    unsigned comp = 0, prio = 0, port = 0;
    // All six fields must be read: "1 1 UDP 100 HOST 20000" gives HOST:20000. A candidate line
    // that does not parse is passed over and the next one is tried.
    if (sscanf(l.c_str() + 12, "%39s %u %7s %u %99s %u", fnd, &comp, proto, &prio, addr, &port) == 6) {
      firstAddress = std::string(addr) + ":" + std::to_string(port);
      break;
    }
  }
  if (!sdp) {
    const int line = manager.ice_SetRemoteMedialineUfragAndPassword(instance, firstAddress, ufrag, pwd);
    printf("ice_SetRemoteMedialineUfragAndPassword: %d\n", line);
    // Counts only the lines that the manager accepted, which can be fewer than the peer sent.
    int added = 0;
    for (const auto& l : lines)
      if (l.compare(0, 12, "a=candidate:") == 0 && manager.ice_AddRemoteMedialineAttributeLine(instance, 0, l)) ++added;
    printf("ice_AddRemoteMedialineAttributeLine: %d candidates\n", added);
    printf("ice_AddingRemoteMedialinesCompleted: %s\n",
           manager.ice_AddingRemoteMedialinesCompleted(instance) ? "true" : "false");
  }
  // The answering side's turn: the remote description is in place by now, on both the sdp and the
  // line-by-line path.
  if (!offer) printf("ice_AddingLocalMedialinesCompleted: %s\n", manager.ice_AddingLocalMedialinesCompleted(instance) ? "true" : "false");
  {
    // A timeout is not an early exit. The conclusion is still fetched and printed with "no", and
    // the test on failures below turns it into an error.
    std::unique_lock<std::mutex> guard(done.lock);
    done.cond.wait_for(guard, std::chrono::seconds(30), [&] { return done.done; });
  }
  std::string rtpAddr, rtcpAddr;
  int rtpPort = 0, rtcpPort = 0;
  manager.ice_GetConclusion(instance, 0, rtpAddr, rtpPort, rtcpAddr, rtcpPort);
  printf("ice concluded: %s, rtp %s:%d, rtcp %s:%d (%s)\n", done.done ? "yes" : "no", rtpAddr.c_str(), rtpPort,
         rtcpAddr.c_str(), rtcpPort, offer ? "offer" : "answer");
  printf("concluded candidates:\n%s", redacted(manager.ice_GetAllCandidatesForMedialine(instance, 0)).c_str());
  // rtpPort starts at 0, so it also shows whether a conclusion was filled in. The RTCP port is
  // printed but does not decide the result.
  int failures = done.done && rtpPort > 0 ? 0 : 1;
  if (media > 0 && !failures) {
    // The conclusion bound the connection to the peer's chosen address.
    seen = listener->events().size();
    for (int i = 0; i < media; ++i) {
      unsigned char packet[172];
      // The top two bits stay binary 10 for every i, which is version 2 in the first byte of an
      // RTP header. The low six bits count and wrap: packet 1 and packet 65 are both filled with
      // 0x81.
      memset(packet, 0x80 | (i & 0x3f), sizeof packet);
      manager.send_data(rtp.conn_id, packet, sizeof packet);
    }
    int got = 0;
    for (int waited = 0; waited < 30000 && got < media; waited += 20) {
      // Starts from zero on each pass because the loop below goes through the full event list
      // again; carrying the count over would count packets twice. Only data of 172 bytes on the
      // RTP connection counts.
      got = 0;
      for (const auto& e : listener->events())
        if (e.kind == Event::DataReceived && e.conn_id == rtp.conn_id && e.data.size() == 172) ++got;
      if (got < media) usleep(20000);
    }
    printf("media: sent %d, received %d packets of 172 bytes on the chosen pair\n", media, got);
    // Both processes must be given the same N. With 50 here and 40 at the peer, this side polls
    // for about 30 seconds and then reports a failure.
    failures += got == media ? 0 : 1;
    // Let the peer count ours before the ports go.
    usleep(500000);
  }
  (void)seen;
  // The instance goes before the ports that its candidates name.
  manager.ice_Free(instance);
  manager.free_ports(id);
  listener->wait_for(listener->events().size() + 2, 5000);
  // Removed so that a later run polling for this name does not pick up the old candidates.
  unlink(outFile.c_str());
  return failures;
}

// The bandwidth test's answer, which comes on the loop thread.
struct BandwidthResult {
  std::mutex lock;
  std::condition_variable done;
  // Kept apart from kbps because 0 is a possible answer: it is printed as a measurement and makes
  // runBandwidth return 1, unlike a missing answer.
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
  // The call takes unsigned shorts, so the rate, the duration and the ports must each fit in 16
  // bits.
  if (!manager.testbandwidth(&result, (unsigned short)seconds, (unsigned short)kbps, (unsigned short)low,
                             (unsigned short)high, bandwidthDone)) {
    printf("testbandwidth: refused\n");
    return 1;
  }
  std::unique_lock<std::mutex> hold(result.lock);
  // The wait grows with the test: a 10 second run gets 30 seconds before it is given up.
  if (!result.done.wait_for(hold, std::chrono::seconds(seconds + 20), [&] { return result.answered; })) {
    printf("testbandwidth: no answer\n");
    return 1;
  }
  printf("testbandwidth: measured %u kbps\n", result.kbps);
  return result.kbps > 0 ? 0 : 1;
}

}  // namespace

int runBfcpCommand(int argc, char** argv);  // bfcpcmd.cpp
int runXmppCommand(int argc, char** argv);  // xmppcmd.cpp
int runSipCommand(int argc, char** argv);   // sipcmd.cpp
int mediaengine_get(int argc, char** argv);  // get.cpp

// The first word may select a command with its own parser, which receives the arguments shifted by
// one so that the command's name becomes its argv[0]. Otherwise the options are read, the manager
// is created and configured, the chosen modes run in a fixed order whatever their order on the
// command line, and the manager is let go. Exits with 2 for bad usage and 1 for a failure.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "bfcp") return runBfcpCommand(argc - 1, argv + 1);
  if (argc >= 2 && std::string(argv[1]) == "xmpp") return runXmppCommand(argc - 1, argv + 1);
  if (argc >= 2 && std::string(argv[1]) == "sip") return runSipCommand(argc - 1, argv + 1);
  if (argc >= 2 && std::string(argv[1]) == "get") return mediaengine_get(argc - 1, argv + 1);
  std::string localIp = "127.0.0.1", turnServer, turnUser, turnPassword;
  bool useTurn = false;
  int users = 1;
  bool ports = false, turnServers = false, bandwidth = false, ice = false, offer = true, relayOnly = false, sdp = false;
  int kbps = 0, seconds = 0;
  std::string outFile, peerFile;
  int media = 0;
  Ostrel::TURNTransport transport = Ostrel::TURN_TRANSPORT_ANY;
  int low = 0, high = 0, count = 0, echoes = 0;
  std::string peer;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by moving i, so the loop does not see the value again. Returns
    // false when nothing follows.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string number;
    // In the branches of the form arg == X && (ok = value(number)), a missing value makes the
    // condition false. The chain then runs on to its last else, which also leaves ok false, so the
    // usage text appears.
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
      // The condition i + 2 < argc guarantees both numbers exist. With fewer, the word falls
      // through to the last else and is refused.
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
    else if (arg == "ice") ice = true;
    else if (arg == "--offer") offer = true;
    else if (arg == "--sdp") sdp = true;
    else if (arg == "--answer") offer = false;
    else if (arg == "--relay-only") relayOnly = true;
    else if (arg == "--out") ok = value(outFile);
    else if (arg == "--peer-file") ok = value(peerFile);
    else if (arg == "media" && (ok = value(number))) media = atoi(number.c_str());
    else ok = false;
    // atoi turns a text without digits into 0, so "--users abc" is refused here.
    if (!ok || users < 1) {
      usage();
      return 2;
    }
  }

  // Checks what depends on several options, and so can only be judged once all are read: echo
  // needs a peer, ports a count, and ice both files and a range starting at 1 or higher.
  if ((echoes > 0 && peer.empty()) || (ports && count < 1) || (ice && (outFile.empty() || peerFile.empty() || low < 1))) {
    usage();
    return 2;
  }

  Lurcan::RefPtr<Ostrel::ConnectionManager> manager;
  // Each create() registers one more user, though a single handle is kept. The loop at the end
  // must therefore call destroy() equally often.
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
    // A range from the command line is left alone; both limits are set together only when low is
    // still 0.
    if (low == 0) low = 20000, high = 20100;
    // Several servers may be given as one comma-separated text.
    std::vector<Ostrel::TURNServer> list;
    size_t start = 0;
    // The <= gives an empty text, or one ending in a comma, one more pass with an empty host,
    // which is dropped before the list. "A,B/tcp" gives A with the transport from the options and
    // B over TCP.
    while (start <= turnServer.size()) {
      const size_t comma = turnServer.find(',', start);
      Ostrel::TURNServer server;
      server.host = turnServer.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      server.transport = transport;
      // A server of its own transport: "host:port/tcp" (or /udp, /tls).
      const size_t slash = server.host.rfind('/');
      if (slash != std::string::npos) {
        // Read before the host is cut at the slash, since the cut discards it. A suffix other than
        // tcp, tls or udp selects TURN_TRANSPORT_ANY, even if an option named a transport.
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
  // Skipped after turn-servers, which has already configured TURN from its list, and when no
  // transport was named.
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
  // Runs only if the steps before it succeeded, so the assignment cannot hide an earlier failure.
  // The last argument tells runPorts to allow the longer pause after binding when a TURN server is
  // given.
  if (ports && !failures) failures = runPorts(*manager, low, high, count, echoes, peer, !turnServer.empty());
  if (ice) failures = runIce(*manager, localIp, low, high, offer, relayOnly, sdp, outFile, peerFile, media);

  for (int u = 0; u < users; ++u) {
    Ostrel::ConnectionManager::destroy();
    // A joined thread can linger in /proc for a moment.
    bool running = loopThreadRunning();
    // Only the last destroy() is expected to end the thread, so only then is there a wait, of at
    // most 300 times 10 ms. With two users, the first round prints "1 left" without waiting.
    for (int i = 0; i < 300 && running && u == users - 1; ++i) {
      usleep(10000);
      running = loopThreadRunning();
    }
    printf("destroyed: %d left, loop thread %s\n", users - u - 1, running ? "running" : "stopped");
  }
  // The handle is kept through all the destroy() calls and gives up its reference here.
  manager.reset();
  // A loop thread still running makes the exit status 1 even when every mode succeeded.
  return loopThreadRunning() || failures ? 1 : 0;
}
