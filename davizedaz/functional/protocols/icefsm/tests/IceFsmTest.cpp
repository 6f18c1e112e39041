// ICE through the exported class: instances, roles of the offer and answer
// flows, remote descriptions without candidates, the relay short cut, and
// checks whose MESSAGE-INTEGRITY is missing or wrong. Own network namespace.
#include "OstrelResourceCheck.h"
#include "ostrel/ostrelconnectionmanager.h"
#include "stunlib.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Manager = Ostrel::ConnectionManager;
using Event = Quenby::RecordingListener::Event;

// Lines of the "ICE" log domain (the agent's log and the handler's drops).
std::mutex g_logLock;
// Filled by whichever thread logs and read by the test thread, so each access holds g_logLock.
// SetUp empties it, which lets a test count from zero.
std::vector<std::string> g_iceLog;

// GLib calls this on the thread that logs. The message pointer is good only during the call, so
// the vector keeps its own copy.
void iceLogHandler(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
  std::lock_guard<std::mutex> guard(g_logLock);
  g_iceLog.push_back(message);
}

// Counts lines, not occurrences, by plain substring. A shorter part therefore matches more:
// "ICELIB_Start with" counts the controlling and the controlled starts together.
int countLog(const std::string& part)
{
  std::lock_guard<std::mutex> guard(g_logLock);
  return int(std::count_if(g_iceLog.begin(), g_iceLog.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Waits for a log line; the condition is what the test checks.
bool waitForLog(const std::string& part, int count = 1, int ms = 3000)
{
  // Polls every 10 ms, so the default of 3000 allows 300 sleeps. The lock is taken inside countLog
  // and is free while sleeping, so logging threads are not held up.
  for (int waited = 0; waited < ms; waited += 10) {
    if (countLog(part) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks once more after the last sleep, and is the one look taken when ms is 0.
  return countLog(part) >= count;
}

// Completion latch passed as the user data of an instance. The instance holds a bare pointer to
// it, so it must outlive the instance; tests declare it first and free the instance before it
// leaves scope. The count, not a flag, lets a test tell one completion from two.
struct Done {
  std::mutex lock;
  std::condition_variable cond;
  int calls = 0;
  bool wait(int ms)
  {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers a callback that came before the wait began, and ignores spurious
    // wake-ups.
    return cond.wait_for(guard, std::chrono::milliseconds(ms), [&] { return calls > 0; });
  }
  static void cb(void* user, int)
  {
    auto* d = static_cast<Done*>(user);
    // Held through the notify, so a waiter cannot return, and its Done go out of scope, while the
    // condition variable is still in use here.
    std::lock_guard<std::mutex> guard(d->lock);
    ++d->calls;
    d->cond.notify_all();
  }
};

// Gives what stands between the first prefix and the next line end, or an empty string when the
// prefix is missing. For "a=ice-ufrag:Fq3g\r\n" the prefix is 12 long and the line end is at 16,
// so 16 - 0 - 12 = 4 characters, "Fq3g". With no line end the count is huge and substr stops at
// the end of the text.
std::string lineValue(const std::string& text, const std::string& prefix)
{
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const size_t end = text.find("\r\n", at);
  return text.substr(at + prefix.size(), end - at - prefix.size());
}

// Gives each test a fresh manager on the loopback address, with the ICE log captured. The helpers
// build on each other: allocate gets real ports, instanceWithPorts and relayInstance turn them
// into instances, and meetRawPeer or giveRemote supply the remote side. Tests free their instances
// themselves, before TearDown destroys the manager and ends the resource check.
class IceFsm : public ::testing::Test {
 protected:
  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> guard(g_logLock);
      g_iceLog.clear();
    }
    // The agent writes its debug lines only while debug output is on.
    debugWas_ = g_log_get_debug_enabled();
    g_log_set_debug_enabled(TRUE);
    // Installed before the manager exists, so lines logged while it is created are caught too.
    handler_ = g_log_set_handler("ICE", GLogLevelFlags(G_LOG_LEVEL_MASK), iceLogHandler, nullptr);
    resources_.begin();
    manager_ = Manager::create();
    manager_->set_local_ip("127.0.0.1");
    manager_->configure("127.0.0.1", "", "", "", false);
  }
  void TearDown() override
  {
    // The fixture's reference goes before the manager is destroyed, and the resource check ends
    // after both, so it sees the state after shutdown. The log handler is removed last and still
    // catches lines written on the way down.
    manager_.reset();
    Manager::destroy();
    resources_.end();
    g_log_remove_handler("ICE", handler_);
    g_log_set_debug_enabled(debugWas_);
  }

  // Two ports (RTP, RTCP) of one allocation.
  std::pair<int, int> allocate(int low, int high)
  {
    auto listener = Quenby::RecordingListener::create();
    listeners_.push_back(listener);
    manager_->allocate_ports(manager_->next_allocation_id(), 2, low, high, listener);
    EXPECT_TRUE(listener->wait_for(2, 5000));
    auto events = listener->events();
    // EXPECT_TRUE does not stop the function, so a timeout gets here with fewer than two events;
    // indexing them would run past the end.
    if (events.size() < 2) return {-1, -1};
    return {events[0].port, events[1].port};
  }

  // An instance with host candidates on two fresh ports.
  int instanceWithPorts(Done* done, int low, std::pair<int, int>* ports = nullptr)
  {
    // The range is low to low + 10. Tests pass bases at least 100 apart, so their ranges do not
    // overlap.
    const auto p = allocate(low, low + 10);
    if (ports) *ports = p;
    const int instance = manager_->ice_AllocateInstance(done, Done::cb);
    EXPECT_GE(instance, 0);
    EXPECT_TRUE(manager_->ice_AddLocalMedialineAttributes(instance, 0, true, "127.0.0.1:" + std::to_string(p.first),
                                                          "", "", 1, false));
    EXPECT_TRUE(manager_->ice_AddLocalMedialineAttributes(instance, 0, false, "127.0.0.1:" + std::to_string(p.second),
                                                          "", "", 1, false));
    return instance;
  }

  // The instance meets a raw peer ("peerU") as its one remote host candidate; the
  // side whose local lines complete first offers and so controls. Gives our
  // ufrag and password, which the peer's checks need.
  void meetRawPeer(int i, uint16_t peerPort, bool controlling, std::string* ufrag, std::string* pwd)
  {
    // The credentials can be read before the local lines are completed, so this may come ahead of
    // the role choice below.
    const std::string mine = manager_->ice_GetAllCandidatesForMedialine(i, 0);
    *ufrag = lineValue(mine, "a=ice-ufrag:");
    *pwd = lineValue(mine, "a=ice-pwd:");
    // An ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The
    // result 0 is the index of the new remote media line, which the next call uses.
    ASSERT_EQ(manager_->ice_SetRemoteMedialineUfragAndPassword(i, "127.0.0.1:" + std::to_string(peerPort), "peerU",
                                                               "peerPasswordpeerPasswordpeer"),
              0);
    ASSERT_TRUE(manager_->ice_AddRemoteMedialineAttributes(i, 0, "9", 1, 2130706431, "127.0.0.1", peerPort, "host"));
    if (controlling) {
      EXPECT_TRUE(manager_->ice_AddingLocalMedialinesCompleted(i));
      EXPECT_TRUE(manager_->ice_AddingRemoteMedialinesCompleted(i));
    } else {
      EXPECT_TRUE(manager_->ice_AddingRemoteMedialinesCompleted(i));
      EXPECT_TRUE(manager_->ice_AddingLocalMedialinesCompleted(i));
    }
    // Starting takes both completions. The line proves the role as well, and a raw peer should
    // send its checks only after it.
    ASSERT_TRUE(waitForLog(std::string("ICELIB_Start with controlling ") + (controlling ? "TRUE" : "FALSE")));
  }

  // An instance whose one local line defaults to a TURN relay address, completed.
  int relayInstance(Done* done, int low)
  {
    // Only the RTP port is used, so the line has no RTCP address. Type 3 makes the relay address
    // the default one, which the remote description is later judged against.
    const auto p = allocate(low, low + 10);
    const int i = manager_->ice_AllocateInstance(done, Done::cb);
    EXPECT_GE(i, 0);
    EXPECT_TRUE(manager_->ice_AddLocalMedialineAttributes(i, 0, true, "127.0.0.1:" + std::to_string(p.first), "",
                                                          "203.0.113.9:50000", 3, false));
    EXPECT_TRUE(manager_->ice_AddingLocalMedialinesCompleted(i));
    return i;
  }

  void giveRemote(int to, const std::string& text)
  {
    std::string first;
    size_t start = 0;
    int line = -1;
    line = manager_->ice_SetRemoteMedialineUfragAndPassword(
        to, defaultOf(text), "a=ice-ufrag:" + lineValue(text, "a=ice-ufrag:"), lineValue(text, "a=ice-pwd:"));
    ASSERT_EQ(line, 0);
    while ((start = text.find("a=candidate:", start)) != std::string::npos) {
      const size_t end = text.find("\r\n", start);
      EXPECT_TRUE(manager_->ice_AddRemoteMedialineAttributeLine(to, 0, text.substr(start, end - start)));
      // Moves on to the line end, so the next search finds the following candidate. Without a line
      // end this is npos, the search fails and the loop stops.
      start = end;
    }
  }
  static std::string defaultOf(const std::string& text)
  {
    char fnd[40], proto[8], addr[100];
    unsigned comp = 0, prio = 0, port = 0;
    const size_t at = text.find("a=candidate:");
    if (at == std::string::npos ||
        sscanf(text.c_str() + at + 12, "%39s %u %7s %u %99s %u", fnd, &comp, proto, &prio, addr, &port) != 6)
      return "";
    return std::string(addr) + ":" + std::to_string(port);
  }

  Lurcan::RefPtr<Manager> manager_;
  // Holds the listeners until the fixture itself is destroyed, which is after TearDown has
  // destroyed the manager.
  std::vector<Lurcan::RefPtr<Quenby::RecordingListener>> listeners_;
  guint handler_ = 0;
  gboolean debugWas_ = FALSE;
  ostreltest::ResourceCheck resources_;
};

}  // namespace

TEST_F(IceFsm, TenInstancesThenMinusOneAndQueriesBeforeTheEndGiveNothing)
{
  std::vector<int> got;
  for (int i = 0; i < 10; ++i) got.push_back(manager_->ice_AllocateInstance(nullptr, nullptr));
  // Numbers are handed out from 0 upwards, and the pool ends at ICEFSM_MAX_INSTANCES, so the
  // eleventh request gets -1.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[size_t(i)], i);
  EXPECT_EQ(manager_->ice_AllocateInstance(nullptr, nullptr), -1);

  // Starts with values that are not empty, to show that the query overwrites them when there is no
  // conclusion.
  std::string rtpAddr = "x", rtcpAddr = "y";
  int rtpPort = 7, rtcpPort = 7;
  manager_->ice_GetConclusion(3, 0, rtpAddr, rtpPort, rtcpAddr, rtcpPort);
  EXPECT_EQ(rtpAddr, "");
  EXPECT_EQ(rtpPort, 0);
  EXPECT_EQ(rtcpAddr, "");
  EXPECT_EQ(rtcpPort, 0);
  EXPECT_EQ(manager_->ice_GetAllCandidatesForMedialine(3, 0), "");
  EXPECT_EQ(manager_->ice_GetAllCandidatesForMedialine(3, 9), "");
  EXPECT_FALSE(manager_->ice_AddingRemoteMedialinesCompleted(3)) << "no remote media line";

  for (int i = 0; i < 10; ++i) manager_->ice_Free(i);
  // A refused request on a freed instance answers after its free.
  EXPECT_FALSE(manager_->ice_AddingLocalMedialinesCompleted(9));
  // With all ten freed, the count starts again at 0 instead of giving -1.
  EXPECT_EQ(manager_->ice_AllocateInstance(nullptr, nullptr), 0);
  manager_->ice_Free(0);
}

TEST_F(IceFsm, RemoteLinesAreCheckedAsTheyCome)
{
  const int i = manager_->ice_AllocateInstance(nullptr, nullptr);
  ASSERT_GE(i, 0);
  EXPECT_EQ(manager_->ice_SetRemoteMedialineUfragAndPassword(i, "not an address", "u", "p"), -1);
  EXPECT_EQ(manager_->ice_SetRemoteMedialineUfragAndPassword(i, "192.0.2.1:4000", "a=ice-ufrag:Fq3g",
                                                             "a=ice-pwd:Vv2LJqHpTzQb6cNs8rXkYdE0"),
            0);
  EXPECT_TRUE(manager_->ice_AddRemoteMedialineAttributeLine(i, 0, "a=candidate:1 1 UDP 2130706431 192.0.2.1 4000 typ host"));
  // An IPv6 candidate is accepted although the default address of the line is IPv4.
  EXPECT_TRUE(manager_->ice_AddRemoteMedialineAttributeLine(i, 0, "a=candidate:2 1 UDP 2130706431 2001:db8::1 4000 typ host"));
  // Refused for the missing "a=", and the next one for its TCP transport; the rest of both lines
  // is well formed.
  EXPECT_FALSE(manager_->ice_AddRemoteMedialineAttributeLine(i, 0, "candidate:1 1 UDP 1 192.0.2.1 4000 typ host"));
  EXPECT_FALSE(manager_->ice_AddRemoteMedialineAttributeLine(i, 0, "a=candidate:1 1 TCP 1 192.0.2.1 4000 typ host"));
  EXPECT_FALSE(manager_->ice_AddRemoteMedialineAttributeLine(i, 1, "a=candidate:1 1 UDP 1 192.0.2.1 4000 typ host"))
      << "no such media line";
  EXPECT_TRUE(manager_->ice_AddRemoteMedialineAttributes(i, 0, "7", 2, 16777214, "198.51.100.1", 5000, "Relay"));
  EXPECT_FALSE(manager_->ice_AddRemoteMedialineAttributes(i, 0, "7", 2, 1, "no address", 5000, "host"));
  manager_->ice_Free(i);
}

TEST_F(IceFsm, OfferIsControllingAnswerControlledEachStartsOnce)
{
  Done offerDone, answerDone;
  const int offer = instanceWithPorts(&offerDone, 41000);
  const int answer = instanceWithPorts(&answerDone, 42000);
  ASSERT_GE(offer, 0);
  ASSERT_GE(answer, 0);
  EXPECT_TRUE(manager_->ice_AddingLocalMedialinesCompleted(offer));
  // Both texts are taken before either side knows its remote, as in a real exchange. The answer's
  // text is available even though its local lines are not completed yet.
  const std::string offerText = manager_->ice_GetAllCandidatesForMedialine(offer, 0);
  const std::string answerText = manager_->ice_GetAllCandidatesForMedialine(answer, 0);
  // The port is matched by its first digits: "4100" fits 41000 to 41009.
  ASSERT_NE(offerText.find("a=candidate:1 1 UDP 2130706431 127.0.0.1 4100"), std::string::npos) << offerText;
  ASSERT_NE(offerText.find("a=ice-pwd:"), std::string::npos);

  // The offer's remote side completes: it starts, controlling.
  giveRemote(offer, answerText);
  // Credentials and candidates alone must not start the agent; the completion call on the next
  // line does.
  EXPECT_EQ(countLog("ICELIB_Start with"), 0);
  EXPECT_TRUE(manager_->ice_AddingRemoteMedialinesCompleted(offer));
  ASSERT_TRUE(waitForLog("ICELIB_Start with controlling TRUE"));
  // The answer: remote first, then local; it starts once local completes.
  giveRemote(answer, offerText);
  EXPECT_TRUE(manager_->ice_AddingRemoteMedialinesCompleted(answer));
  // The request before this has been answered, so a start caused by the remote side alone would
  // already be in the log.
  EXPECT_EQ(countLog("ICELIB_Start with controlling FALSE"), 0);
  EXPECT_TRUE(manager_->ice_AddingLocalMedialinesCompleted(answer));
  ASSERT_TRUE(waitForLog("ICELIB_Start with controlling FALSE"));

  ASSERT_TRUE(offerDone.wait(8000));
  ASSERT_TRUE(answerDone.wait(8000));
  // One start for each instance: neither the checks nor the conclusion started an agent again.
  EXPECT_EQ(countLog("ICELIB_Start with"), 2);
  std::string rtpAddr, rtcpAddr;
  int rtpPort = 0, rtcpPort = 0;
  manager_->ice_GetConclusion(offer, 0, rtpAddr, rtpPort, rtcpAddr, rtcpPort);
  EXPECT_EQ(rtpAddr, "127.0.0.1");
  EXPECT_GE(rtpPort, 41000);
  EXPECT_EQ(rtcpPort, rtpPort + 1);
  // After the conclusion the text also names the chosen remote candidate, here the offer's RTP
  // address with its port from the 41000 range.
  const std::string concluded = manager_->ice_GetAllCandidatesForMedialine(answer, 0);
  EXPECT_NE(concluded.find("a=remote-candidates:1 127.0.0.1 4100"), std::string::npos) << concluded;
  EXPECT_EQ(offerDone.calls, 1);
  EXPECT_EQ(answerDone.calls, 1);
  manager_->ice_Free(offer);
  manager_->ice_Free(answer);
}

TEST_F(IceFsm, RemoteDescriptionWithoutCandidatesIsUnsupported)
{
  Done done;
  const int i = instanceWithPorts(&done, 43000);
  EXPECT_TRUE(manager_->ice_AddingLocalMedialinesCompleted(i));
  // The outcome is printed to standard output, so the capture has to begin before the description
  // is posted.
  testing::internal::CaptureStdout();
  manager_->ice_SetRemoteSdp(i, "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n"
                                "m=audio 5004 RTP/AVP 0\r\n");
  // A synchronous request after the posted ones: they were handled before it.
  manager_->ice_GetAllCandidatesForMedialine(i, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ICE disabled, no remote candidates"), std::string::npos) << out;
  EXPECT_NE(out.find("<IceConclusion result=\"Failure\" type=\"unsupported\"/>"), std::string::npos) << out;
  EXPECT_NE(out.find("no ice candidates in remote sdp, ICE disabled"), std::string::npos) << out;
  EXPECT_EQ(countLog("ICELIB_Start with"), 0);
  // This outcome does not call the completion callback, so a caller cannot rely on it to learn
  // that ICE was disabled.
  EXPECT_EQ(done.calls, 0);
  manager_->ice_Free(i);
}

TEST_F(IceFsm, RelayDefaultAndPrivateRemoteConcludesRelayAtOnce)
{
  Done done;
  const int i = relayInstance(&done, 44000);
  ASSERT_GE(i, 0);
  testing::internal::CaptureStdout();
  manager_->ice_SetRemoteSdp(i, "v=0\r\no=- 1 1 IN IP4 10.1.2.3\r\ns=-\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n"
                                "m=audio 5004 RTP/AVP 0\r\n");
  // Kept and tested after the capture ends, so that a failure does not leave standard output
  // captured.
  const bool concluded = done.wait(3000);
  // The callback can arrive while the instance is still printing; this request is answered after
  // that, so the output is complete.
  manager_->ice_GetAllCandidatesForMedialine(i, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(concluded);
  EXPECT_NE(out.find("Sending RE-INVITE to disable ICE and TURN RELAY"), std::string::npos) << out;
  manager_->ice_Free(i);
}

TEST_F(IceFsm, RelayDefaultAndPublicRemoteWithoutCandidatesRelaysMedia)
{
  Done done;
  const int i = relayInstance(&done, 44100);
  ASSERT_GE(i, 0);
  testing::internal::CaptureStdout();
  // Differs from the test before in the remote address, which is not in a private range. Media is
  // then relayed with no RE-INVITE and no completion callback.
  manager_->ice_SetRemoteSdp(i, "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n"
                                "m=audio 5004 RTP/AVP 0\r\n");
  manager_->ice_GetAllCandidatesForMedialine(i, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("setting permission on TURN server to relay media from remote"), std::string::npos) << out;
  EXPECT_NE(out.find("ICEFSM_send_audit_log:Turn Enabled"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sending RE-INVITE"), std::string::npos) << out;
  EXPECT_EQ(done.calls, 0);
  manager_->ice_Free(i);
}

namespace {

// A raw UDP peer that sends one Binding request and looks for its answer.
struct RawPeer {
  // Owned by this object and closed in the destructor, so a copied RawPeer would close the same
  // descriptor twice.
  int fd;
  uint16_t port;
  // The decoded answer of the last successful answered call; not set before that.
  StunMsg last;
  RawPeer()
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the system picks a free one; getsockname reads it back for
    // use as the remote candidate.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Limits one recv to 100 ms, the step by which answered counts its time.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { close(fd); }

  // mode 0: right integrity, 1: none, 2: wrong password.
  StunMsgId send(uint16_t to, const std::string& username, const std::string& password, int mode)
  {
    StunMsg req;
    memset(&req, 0, sizeof req);
    req.msgHdr.msgType = STUN_MSG_BindRequestMsg;
    stunlib_createTransId(&req.msgHdr.id);
    stunlib_addUserName(&req, username.c_str(), ' ');
    req.hasPriority = true;
    req.priority.value = 1862270975u;
    // Claims the controlling role, which fits a controlled instance and clashes with a controlling
    // one. Each test picks the instance's role to suit.
    req.hasControlling = true;
    req.controlling.value = 1;
    uint8_t buf[600];
    const std::string key = mode == 2 ? "wrong-password-wrong-password" : password;
    // Mode 1 passes no key and length 0, so the message carries no integrity attribute. Mode 2
    // signs it properly but with a key the instance does not have.
    const uint32_t len = stunlib_encodeMessage(&req, buf, sizeof buf, mode == 1 ? nullptr : reinterpret_cast<const uint8_t*>(key.data()),
                                               mode == 1 ? 0 : uint32_t(key.size()), nullptr, false);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d.sin_port = htons(to);
    sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    return req.msgHdr.id;
  }

  // The answer to id within ms; other traffic (the instance's own checks) is skipped.
  bool answered(const StunMsgId& id, int ms, uint16_t* type)
  {
    // Each pass is one recv of at most 100 ms, so 1000 allows ten passes. Skipped datagrams use up
    // passes too.
    for (int waited = 0; waited < ms; waited += 100) {
      uint8_t buf[1500];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      StunMsg msg;
      if (!stunlib_DecodeMessage(buf, size_t(n), &msg, nullptr, nullptr, false)) continue;
      // A STUN response repeats the transaction id of its request, which tells our answer from the
      // instance's own checks.
      if (memcmp(msg.msgHdr.id.octet, id.octet, sizeof id.octet) != 0) continue;
      *type = msg.msgHdr.msgType;
      last = msg;
      return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(IceFsm, ChecksWithoutRightIntegrityAreDroppedBeforeTheAgent)
{
  Done done;
  std::pair<int, int> ports;
  const int i = instanceWithPorts(&done, 45000, &ports);
  RawPeer peer;
  std::string ufrag, pwd;
  ASSERT_NO_FATAL_FAILURE(meetRawPeer(i, peer.port, false, &ufrag, &pwd));

  uint16_t type = 0;
  // The user name puts the receiver's ufrag first and the sender's second, and the key is the
  // receiver's password. That is why meetRawPeer hands back our own credentials.
  const StunMsgId none = peer.send(uint16_t(ports.first), ufrag + ":peerU", pwd, 1);
  // Silence is expected, not an error response.
  EXPECT_FALSE(peer.answered(none, 1000, &type));
  EXPECT_TRUE(waitForLog("without valid MESSAGE-INTEGRITY, dropped", 1));
  const StunMsgId wrong = peer.send(uint16_t(ports.first), ufrag + ":peerU", pwd, 2);
  EXPECT_FALSE(peer.answered(wrong, 1000, &type));
  // Waits for 2 because the log still holds the line of the first dropped request.
  EXPECT_TRUE(waitForLog("without valid MESSAGE-INTEGRITY, dropped", 2));
  EXPECT_EQ(countLog("Both parties are controlling"), 0) << "a forged check reached the agent";

  // Same socket, user name and attributes as before with only the key put right, so the earlier
  // silence came from the integrity check and not from a wrong address or name.
  const StunMsgId right = peer.send(uint16_t(ports.first), ufrag + ":peerU", pwd, 0);
  ASSERT_TRUE(peer.answered(right, 2000, &type));
  EXPECT_EQ(type, STUN_MSG_BindResponseMsg);
  manager_->ice_Free(i);
}

TEST_F(IceFsm, BothControllingTheLargerTieBreakerAnswers487)
{
  Done done;
  std::pair<int, int> ports;
  const int i = instanceWithPorts(&done, 46000, &ports);
  RawPeer peer;
  std::string ufrag, pwd;
  ASSERT_NO_FATAL_FAILURE(meetRawPeer(i, peer.port, true, &ufrag, &pwd));
  // The peer's tie-breaker is 1: ours is larger (a random 64-bit number).
  uint16_t type = 0;
  const StunMsgId id = peer.send(uint16_t(ports.first), ufrag + ":peerU", pwd, 0);
  ASSERT_TRUE(peer.answered(id, 2000, &type));
  EXPECT_EQ(type, STUN_MSG_BindErrorResponseMsg);
  ASSERT_TRUE(peer.last.hasErrorCode);
  // STUN splits the code into class and number: 4 * 100 + 87 = 487, role conflict.
  EXPECT_EQ(peer.last.errorCode.errorClass * 100 + peer.last.errorCode.number, 487);
  // The error response is protected too, so the peer can check who refused its role.
  EXPECT_TRUE(peer.last.hasMessageIntegrity);
  manager_->ice_Free(i);
}
