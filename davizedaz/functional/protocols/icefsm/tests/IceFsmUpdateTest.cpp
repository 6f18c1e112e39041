// The update flows of the call state machine: a probe species stands where the
// call state machine would, allocates the instances and sends the update
// texts. Before a conclusion the local text passes unchanged; after one it is
// reduced to the concluded candidates. The peer's texts take their candidates
// as addresses when mangling detection is off. No ICE password is logged.
// Own network namespace (ports on loopback).
#include "FsmResourceCheck.h"
#include "OneStateFsm.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"
#include "icefsm/icefsm.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Drives ice_fsm instances with posted messages and compares the texts they send back. A test
// posts under the probe's address, so the answer reaches probeState, which stores a copy in
// g_received and wakes the test thread waiting in takeReceived. Port and log callbacks fill the
// other globals in the same way, all under g_lock. The fixture installs the species table, starts
// the module and takes a resource baseline before a test. Afterwards it gives everything back in
// the opposite order.
extern const SPEC_DESC turn_prober_specDesc;

namespace {

// Serves both as the species id registered in kSpecies and as the sender address used by post(),
// which is what routes replies to probeState.
constexpr FsmAddr kProbe{FSM_ID(FSMMOD_HQFSM, 0), 0};

// A copy of one message as the probe saw it. The text is held by value, so a test can examine it
// after the handler has returned.
struct Received {
  uint32_t signal;
  FsmAddr sender;
  int requesterValue;
  std::string text;
};

// Guards all the globals below. The callbacks and the test thread share them, and the mutex is not
// recursive, so a test must not call takeReceived or allocate while holding it.
std::mutex g_lock;
// Notified for received messages, allocated ports and freed ports, but not for log lines, so a
// wait on g_logged would not be woken by a new line.
std::condition_variable g_cond;
std::vector<Received> g_received;
std::vector<std::string> g_logged;
std::vector<std::pair<int, int>> g_ports;  // allocation id, port
int g_portsFreed = 0;

// Waits for the first message with this signal from this instance and takes it.
bool takeReceived(uint32_t signal, uint32_t instance, Received* out, int ms = 8000)
{
  std::unique_lock<std::mutex> guard(g_lock);
  // Matches on signal and sending instance together, so messages from other instances stay queued
  // and may arrive in any order.
  auto find = [&] {
    for (size_t k = 0; k < g_received.size(); ++k)
      if (g_received[k].signal == signal && g_received[k].sender.instance == instance) return int(k);
    return -1;
  };
  if (!g_cond.wait_for(guard, std::chrono::milliseconds(ms), [&] { return find() >= 0; })) return false;
  // The lock is held again once the wait returns, so this second search sees the same queue as the
  // successful predicate and the index is valid.
  const int at = find();
  *out = g_received[size_t(at)];
  // Removal keeps an old reply from satisfying a later wait. The first test awaits
  // ICE_Update_Req_Cont from the same instance twice and needs the second text the second time.
  g_received.erase(g_received.begin() + at);
  return true;
}

// ---- the probe species ------------------------------------------------------------------------

void probeState(FsmTask* task)
{
  Received r{task->signal, task->sender, 0, ""};
  // A message without a buffer counts as length 0 and is still recorded, with value 0 and an empty
  // text.
  const uint32_t len = task->msg ? task->msg->len : 0;
  // The body is read as an update text only if it is long enough to be one. The completion
  // indication is recorded for its signal and sender alone.
  if (task->signal != ICE_Completed_Ind && len >= sizeof(ICE_UPDATE_TEXT)) {
    const auto* m = static_cast<const ICE_UPDATE_TEXT*>(fsm_msgData(task->msg));
    r.requesterValue = m->requesterValue;
    // strnlen bounds the copy to the array even if the text has no terminator.
    r.text.assign(m->sdp, strnlen(m->sdp, sizeof m->sdp));
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_received.push_back(r);
  g_cond.notify_all();
}

// A named array because a string literal cannot be a template argument.
constexpr char kProbeStateName[] = "Probe";
const SPEC_DESC& kProbeDesc = fsmtest::OneStateSpecies<probeState, kProbeStateName>::desc;

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmInstCfg kTen = {-1, nullptr, fsm_spreadEven, 0, 0, 10};
// The first test holds three ice_fsm instances at once, so that species uses kTen where the others
// use kOne. The table is passed without a length; the FSM_NO_ID row closes it.
const FsmSpecCfg kSpecies[] = {
    {SPEC_connhandler, &connhandler_specDesc, 1, &kOne},
    {SPEC_ice_fsm, &ice_fsm_specDesc, 1, &kTen},
    {SPEC_turn_prober, &turn_prober_specDesc, 1, &kOne},
    {kProbe.specId, &kProbeDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

// Runs on whichever thread logs, hence the lock. Lines of the domains it is set for are collected
// here instead of going to GLib's default handler.
void logHandler(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
  std::lock_guard<std::mutex> guard(g_lock);
  g_logged.push_back(message ? message : "");
}

// Adds one for each call; TearDown compares the total with the number of entries in g_ports.
void portFreed(void*, int, int, bool)
{
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_portsFreed;
  g_cond.notify_all();
}

// Stores the allocation id beside each port, so allocate() can pick out its own ports when several
// allocations have been recorded.
void portsAllocated(void*, ConnList* list)
{
  std::lock_guard<std::mutex> guard(g_lock);
  for (ConnListNode* n = list->first; n; n = n->next) g_ports.emplace_back(list->allocationId, n->port);
  g_cond.notify_all();
}

// Returns the rest of the first line holding the prefix: "a=ice-ufrag:abc\r\n" gives "abc".
// Without a line end the length becomes huge and substr clamps it to the end of the text. A
// missing prefix gives an empty string.
std::string lineValue(const std::string& text, const std::string& prefix)
{
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const size_t end = text.find("\r\n", at);
  return text.substr(at + prefix.size(), end - at - prefix.size());
}

// The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int countOf(const std::string& text, const std::string& part)
{
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class IceFsmUpdate : public ::testing::Test {
 protected:
  void SetUp() override
  {
    setenv("G_MESSAGES_DEBUG", "all", 1);
    {
      // These globals outlive a test, while instance numbers and allocation ids can repeat, so
      // leftovers could be mistaken for this test's results.
      std::lock_guard<std::mutex> guard(g_lock);
      g_received.clear();
      g_logged.clear();
      g_ports.clear();
      g_portsFreed = 0;
    }
    for (const char* domain : {"SIP", "ICE", "SIP-state"})
      handlers_.emplace_back(domain, g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK), logHandler, nullptr));
    // The table is installed before the module starts and withdrawn after it stops, so it is in
    // force for the whole run.
    fsmcfg_setSpeciesConfig(kSpecies);
    ASSERT_EQ(start_zul_icemodule(), 0);
    fsm_setLogLevel(fsm_getLogModule("icefsm"), 7);
    connhandler_set_local_ip("127.0.0.1");
    connhandler_configure("127.0.0.1", 0, "", "", "", false, false);
    // The baseline comes after start-up, so what the module itself holds is not counted against
    // the test.
    resources_.begin();
  }
  void TearDown() override
  {
    // What the test took goes back: the instances, then the ports.
    for (int i : instances_) icefsm_Free(i);
    for (int id : allocations_) connhandler_connection_free(id, nullptr);
    {
      // Ports are reported free through a callback, so the check must wait for it before
      // resources_.end(). The block then releases g_lock, because logging during the shutdown
      // would need it in logHandler. With no ports allocated the wait returns at once.
      std::unique_lock<std::mutex> guard(g_lock);
      const size_t ports = g_ports.size();
      EXPECT_TRUE(g_cond.wait_for(guard, std::chrono::seconds(5), [&] { return size_t(g_portsFreed) >= ports; }));
    }
    resources_.end();
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    // Handlers go last, so lines logged during the shutdown are still collected.
    for (auto& h : handlers_) g_log_remove_handler(h.first, h.second);
  }

  // Two ports (RTP, RTCP) of one allocation.
  std::pair<int, int> allocate(int id, int low)
  {
    const ConnCallbacks cb{portsAllocated, nullptr, nullptr, portFreed};
    EXPECT_TRUE(connhandler_allocate_ports(nullptr, &cb, id, 2, low, low + 10));
    // Recorded before the result is known, so TearDown also frees an allocation whose ports came
    // late.
    allocations_.push_back(id);
    std::unique_lock<std::mutex> guard(g_lock);
    std::vector<int> ports;
    g_cond.wait_for(guard, std::chrono::seconds(5), [&] {
      // The predicate can run several times; rebuilding the list keeps a port seen on an earlier
      // wake-up from being counted twice.
      ports.clear();
      for (auto& p : g_ports)
        if (p.first == id) ports.push_back(p.second);
      return ports.size() >= 2;
    });
    // The tests recognise this failure by checking that the first port is above 0.
    if (ports.size() < 2) return {-1, -1};
    return {ports[0], ports[1]};
  }

  // An instance whose requester is the probe.
  int allocateInstance(bool manglingDetection)
  {
    // Takes the first instance that can be claimed, then blocks on the waiter until the state
    // machine has handled the request. The instance is therefore ready for further messages on
    // return.
    for (int i = 0; i < ICEFSM_MAX_INSTANCES; ++i) {
      if (!icefsm_claim(i)) continue;
      Waiter* w = fsm_createWaiter(0);
      ICE_ALLOCATE_REQ req{};
      req.waiter = w;
      req.manglingDetection = manglingDetection ? 1 : 0;
      if (!post(i, ICE_Allocate_Req, &req, sizeof req)) return -1;
      if (fsm_wait(w, ICEFSM_WAIT_MS) != 1) return -1;
      instances_.push_back(i);
      return i;
    }
    return -1;
  }

  // Copies the body into a message buffer, so the caller's structure may go out of scope
  // afterwards. A posted buffer passes to the message system; after a failed post it is still ours
  // and must be freed.
  bool post(int instance, uint32_t signal, const void* body, size_t size)
  {
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, kProbe, uint32_t(size));
    memcpy(fsm_msgData(buf), body, size);
    if (sys_postMsg(glob, signal, SPEC_ice_fsm, uint32_t(instance), kProbe.specId, kProbe.instance, buf)) return true;
    sys_freeBuf(buf);
    return false;
  }

  void sendUpdate(int instance, uint32_t signal, int requesterValue, const std::string& text, bool flag = false)
  {
    auto req = std::unique_ptr<ICE_UPDATE_REQ>(new ICE_UPDATE_REQ{});
    req->requesterValue = requesterValue;
    // A text longer than the field would be cut and still terminated, and the comparisons for
    // unchanged text would then fail.
    g_strlcpy(req->sdp, text.c_str(), sizeof req->sdp);
    req->updateFlag = flag ? 1 : 0;
    // Signals other than ICE_Update_Req send just the leading ICE_UPDATE_TEXT part, without
    // updateFlag. This relies on requesterValue and sdp lying at the same offsets in both
    // structures. A failed ASSERT leaves this helper only; update() still goes on to wait for its
    // reply.
    ASSERT_TRUE(post(instance, signal, req.get(), signal == ICE_Update_Req ? sizeof *req : sizeof(ICE_UPDATE_TEXT)));
  }

  // The reply's text; fails the test when no reply comes.
  std::string update(int instance, uint32_t signal, uint32_t reply, const std::string& text, bool flag = false)
  {
    // The value must come back in the reply. A reply too short to hold a text would leave it 0 in
    // probeState and fail the check below.
    sendUpdate(instance, signal, 77, text, flag);
    Received r;
    EXPECT_TRUE(takeReceived(reply, uint32_t(instance), &r)) << "no reply " << std::hex << reply;
    EXPECT_EQ(r.requesterValue, 77);
    return r.text;
  }

  void addHostPair(int instance, std::pair<int, int> ports)
  {
    // The boolean separates the two ports: true goes with the RTP port, false with the RTCP port.
    // They later show up as components 1 and 2 in the candidate lines.
    EXPECT_TRUE(icefsm_AddLocalMedialineAttributes(instance, 0, true, ("127.0.0.1:" + std::to_string(ports.first)).c_str(),
                                                   "", "", 1, false));
    EXPECT_TRUE(icefsm_AddLocalMedialineAttributes(instance, 0, false,
                                                   ("127.0.0.1:" + std::to_string(ports.second)).c_str(), "", "", 1,
                                                   false));
  }

  void giveRemote(int to, const std::string& text, int defaultPort)
  {
    // The credentials are cut out of the peer's text and set before its candidates are added one
    // by one.
    ASSERT_EQ(icefsm_SetRemoteMedialineUfragAndPassword(to, ("127.0.0.1:" + std::to_string(defaultPort)).c_str(),
                                                        lineValue(text, "a=ice-ufrag:").c_str(),
                                                        lineValue(text, "a=ice-pwd:").c_str()),
              0);
    size_t start = 0;
    // Each candidate line is passed without its line end, and the search resumes there. If the
    // last line has no line end, start becomes npos and the loop stops.
    while ((start = text.find("a=candidate:", start)) != std::string::npos) {
      const size_t end = text.find("\r\n", start);
      EXPECT_TRUE(icefsm_AddRemoteMedialineAttributeLine(to, 0, text.substr(start, end - start).c_str()));
      start = end;
    }
  }

  static std::string candidatesOf(int instance)
  {
    // The returned text belongs to the caller and is released with g_free; null is turned into an
    // empty string.
    char* t = icefsm_GetAllCandidatesForMedialine(instance, 0);
    std::string s = t ? t : "";
    g_free(t);
    return s;
  }

  std::vector<std::pair<const char*, guint>> handlers_;
  std::vector<int> instances_, allocations_;
  fsmtest::ResourceCheck resources_;
};

// The local description the call state machine would send: the local
// candidates (and one reflexive candidate that is not concluded) with a
// default that is not the concluded one.
std::string localText(const std::string& candidates)
{
  // The "-" owner, the port 9 and the default address all differ from what the reduced text must
  // hold, so a text passed through untouched cannot satisfy the later checks. The candidates
  // argument must end with a line end, since another line is appended directly.
  return "v=0\r\no=- 5 6 IN IP4 192.0.2.99\r\ns=-\r\nc=IN IP4 192.0.2.99\r\nb=AS:512\r\nt=0 0\r\n"
         "m=audio 9 RTP/AVP 0 8\r\n"
         "a=sendrecv\r\n" +
         candidates + "a=candidate:3 1 UDP 1694498815 192.0.2.99 9 typ srflx raddr 127.0.0.1 rport 9\r\n";
}

}  // namespace

TEST_F(IceFsmUpdate, LocalTextIsReducedToTheConcludedCandidatesOnceConcluded)
{
  // The two ranges, 47000 to 47010 and 47100 to 47110, do not overlap, so the sides cannot compete
  // for a port.
  const auto offerPorts = allocate(1, 47000);
  const auto answerPorts = allocate(2, 47100);
  ASSERT_GT(offerPorts.first, 0);
  ASSERT_GT(answerPorts.first, 0);
  const int offer = allocateInstance(true);
  const int answer = allocateInstance(true);
  ASSERT_GE(offer, 0);
  ASSERT_GE(answer, 0);
  addHostPair(offer, offerPorts);
  addHostPair(answer, answerPorts);
  const std::string offerCands = candidatesOf(offer), answerCands = candidatesOf(answer);
  ASSERT_NE(offerCands.find("a=ice-pwd:"), std::string::npos) << offerCands;
  const std::string text = localText(offerCands);

  // Before a conclusion: unchanged, for both flows. (An instance of its own:
  // the text becomes the local description that the start reads.)
  const int early = allocateInstance(true);
  ASSERT_GE(early, 0);
  EXPECT_EQ(update(early, ICE_Update_Req, ICE_Update_Req_Cont, text, true), text);
  EXPECT_EQ(update(early, ICE_Update_Res, ICE_Update_Res_Cont, text), text);
  // A text that does not decode passes unchanged too.
  EXPECT_EQ(update(early, ICE_Update_Req, ICE_Update_Req_Cont, "not a description", true), "not a description");

  // The offering side completes its local lines before receiving the remote ones; the answering
  // side below does it the other way round, so both orders are exercised.
  EXPECT_TRUE(icefsm_AddingLocalMedialinesCompleted(offer));
  giveRemote(offer, answerCands, answerPorts.first);
  EXPECT_TRUE(icefsm_AddingRemoteMedialinesCompleted(offer));
  giveRemote(answer, offerCands, offerPorts.first);
  EXPECT_TRUE(icefsm_AddingRemoteMedialinesCompleted(answer));
  EXPECT_TRUE(icefsm_AddingLocalMedialinesCompleted(answer));
  Received done;
  // Waiting per instance lets the two indications arrive in either order. Their arrival is what
  // matters; the contents of done are not examined.
  ASSERT_TRUE(takeReceived(ICE_Completed_Ind, uint32_t(offer), &done));
  ASSERT_TRUE(takeReceived(ICE_Completed_Ind, uint32_t(answer), &done));
  {
    // Each instance went through its states, every change logged once.
    std::lock_guard<std::mutex> guard(g_lock);
    for (int i : {offer, answer}) {
      const std::string name = "ice_fsm-" + std::to_string(i) + " ";
      for (const char* change : {"Idle -> Ready", "Ready -> Completed"}) {
        int n = 0;
        // Whole lines are compared and each match adds 1, so a repeated state change would give 2
        // and fail.
        for (const std::string& line : g_logged) n += line == name + change;
        EXPECT_EQ(n, 1) << name << change;
      }
    }
  }
  const IcefsmConclusion c = icefsm_GetConclusion(offer, 0);
  ASSERT_EQ(c.rtpPort, offerPorts.first);
  ASSERT_EQ(c.rtcpPort, offerPorts.second);

  const std::string port = std::to_string(offerPorts.first), rtcpPort = std::to_string(offerPorts.second);
  const std::string reduced = update(offer, ICE_Update_Req, ICE_Update_Req_Cont, text, true);
  // The default is the concluded candidate, the candidate lines only the concluded ones.
  EXPECT_NE(reduced.find("m=audio " + port + " RTP/AVP 0 8\r\n"), std::string::npos) << reduced;
  EXPECT_NE(reduced.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << reduced;
  EXPECT_EQ(reduced.find("c=IN IP4 192.0.2.99"), std::string::npos) << reduced;
  // The text sent held the reflexive candidate besides the host pair; just the pair may remain.
  EXPECT_EQ(countOf(reduced, "a=candidate:"), 2) << reduced;
  // The priority is 126 * 2^24 + 65535 * 2^8 + 256 minus the component: 2130706431 for component 1
  // and 2130706430 for component 2.
  EXPECT_NE(reduced.find("a=candidate:1 1 UDP 2130706431 127.0.0.1 " + port + " typ host\r\n"), std::string::npos)
      << reduced;
  EXPECT_NE(reduced.find("a=candidate:1 2 UDP 2130706430 127.0.0.1 " + rtcpPort + " typ host\r\n"), std::string::npos)
      << reduced;
  EXPECT_EQ(reduced.find("typ srflx"), std::string::npos) << reduced;
  // These are the answering side's two ports, the far end of the concluded pair.
  EXPECT_NE(reduced.find("a=remote-candidates:1 127.0.0.1 " + std::to_string(answerPorts.first) + " 2 127.0.0.1 " +
                         std::to_string(answerPorts.second) + "\r\n"),
            std::string::npos)
      << reduced;
  EXPECT_NE(reduced.find("a=ice-ufrag:" + lineValue(offerCands, "a=ice-ufrag:") + "\r\n"), std::string::npos) << reduced;
  EXPECT_NE(reduced.find("a=sendrecv\r\n"), std::string::npos) << reduced;
  // The owner name changes from "-" while the numbers 5 and 6 survive, which shows the text was
  // decoded and written anew rather than patched in place.
  EXPECT_NE(reduced.find("o=sovrak 5 6 "), std::string::npos) << reduced;
  EXPECT_NE(reduced.find("b=AS:512\r\n"), std::string::npos) << reduced;

  // The answer's reduction carries no remote candidates.
  const std::string answered = update(offer, ICE_Update_Res, ICE_Update_Res_Cont, text);
  EXPECT_EQ(countOf(answered, "a=candidate:"), 2) << answered;
  EXPECT_EQ(answered.find("a=remote-candidates:"), std::string::npos) << answered;
  EXPECT_NE(answered.find("m=audio " + port + " "), std::string::npos) << answered;

  // The update flows were logged, and no logged line holds an ICE password.
  const std::string pwd = lineValue(offerCands, "a=ice-pwd:"), answerPwd = lineValue(answerCands, "a=ice-pwd:");
  // An empty password would be found in every line, so the search below would be meaningless.
  ASSERT_FALSE(pwd.empty());
  std::lock_guard<std::mutex> guard(g_lock);
  int updateLines = 0;
  for (const std::string& line : g_logged) {
    // rfind with position 0 tests whether the line starts with this text.
    if (line.rfind("doICEUpdateReq:\n", 0) == 0 || line.rfind("doICEUpdateRes:\n", 0) == 0) ++updateLines;
    EXPECT_EQ(line.find(pwd), std::string::npos) << line;
    EXPECT_EQ(line.find(answerPwd), std::string::npos) << line;
  }
  // Three updates went to the early instance, counting the one that does not decode, and two to
  // the offering one: 3 + 2 = 5.
  EXPECT_EQ(updateLines, 5);
}

TEST_F(IceFsmUpdate, PeerTextTakesItsCandidatesAsAddresses)
{
  // Neither instance gets ports or a peer here; rewriting the peer's text needs no conclusion.
  const int plain = allocateInstance(false);
  const int detecting = allocateInstance(true);
  ASSERT_GE(plain, 0);
  ASSERT_GE(detecting, 0);
  // The default port 5000 and its address differ from those of every candidate, so a rewritten
  // default is recognisable.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                           "m=audio 5000 RTP/AVP 0\r\na=ice-ufrag:PeerU\r\na=ice-pwd:PeerPasswordPeerPassword1\r\n";
  const std::string c1 = "a=candidate:1 1 UDP 2130706431 198.51.100.7 6000 typ host\r\n";
  const std::string c2 = "a=candidate:1 2 UDP 2130706430 198.51.100.8 6001 typ host\r\n";
  const std::string c3 = "a=candidate:2 1 UDP 1694498815 203.0.113.4 7000 typ srflx raddr 198.51.100.7 rport 6000\r\n";
  // With changed false the reply must equal the input exactly, and the two lists are not
  // consulted.
  struct Case {
    const char* name;
    std::string text;
    bool changed;
    std::vector<std::string> present, absent;
  };
  // One candidate replaces the default address and port. A second, for component 2, also yields an
  // rtcp line with its own address, since it may differ from the first. With none, or with three,
  // the text stays as it came.
  const Case cases[] = {
      {"one candidate", head + c1, true, {"m=audio 6000 RTP/AVP 0\r\n", "c=IN IP4 198.51.100.7\r\n"}, {"a=rtcp:", "b=AS"}},
      {"two candidates",
       head + c1 + c2,
       true,
       {"m=audio 6000 RTP/AVP 0\r\n", "c=IN IP4 198.51.100.7\r\n", "a=rtcp:6001 IN IP4 198.51.100.8\r\n"},
       {}},
      {"no candidate", head, false, {}, {}},
      {"three candidates", head + c1 + c2 + c3, false, {}, {}},
      {"does not decode", "m=audio 6000\r\nnot a description", false, {}, {}},
  };
  for (const Case& k : cases) {
    // Both flows must treat each text alike. All ten updates go to the same instance, so an
    // earlier text must not affect a later result.
    for (const auto& flow : {std::make_pair(ICE_Update_Cnf, ICE_Update_Cnf_Cont),
                             std::make_pair(ICE_Update_Ind, ICE_Update_Ind_Cont)}) {
      const std::string out = update(plain, flow.first, flow.second, k.text);
      if (!k.changed) {
        EXPECT_EQ(out, k.text) << k.name;
        continue;
      }
      EXPECT_NE(out, k.text) << k.name;
      for (const std::string& part : k.present) EXPECT_NE(out.find(part), std::string::npos) << k.name << "\n" << out;
      for (const std::string& part : k.absent) EXPECT_EQ(out.find(part), std::string::npos) << k.name << "\n" << out;
    }
  }
  // With mangling detection on the text passes unchanged.
  EXPECT_EQ(update(detecting, ICE_Update_Cnf, ICE_Update_Cnf_Cont, head + c1 + c2), head + c1 + c2);
  EXPECT_EQ(update(detecting, ICE_Update_Ind, ICE_Update_Ind_Cont, head + c1), head + c1);

  std::lock_guard<std::mutex> guard(g_lock);
  // Requires at least one logged confirmation; without it the password check could pass simply
  // because nothing was logged.
  bool logged = false;
  for (const std::string& line : g_logged) {
    logged = logged || line.rfind("doICEUpdateCnf:\n", 0) == 0;
    EXPECT_EQ(line.find("PeerPasswordPeerPassword1"), std::string::npos) << line;
  }
  EXPECT_TRUE(logged);
}
