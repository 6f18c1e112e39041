// The whole SIP stack (SipStack, the sessions, SipUa, the dialogs, the
// registrations, the event, INFO and SERVICE species, the layer, the
// transactions, the transport and the socket handler) on the running runtime,
// with a recording owner in the place of the top-level machine, against SIPp
// on UDP loopback in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "PortProbe.h"
#include "FsmResourceCheck.h"
#include "cfg/applstrt.h"
#include "fsm/fsm.h"
#include "sip/sipconfig.h"
#include "sip/sipdialog.h"
#include "sip/sipevnotify.h"
#include "sip/sipmodule.h"
#include "sip/sipooinfo.h"
#include "sip/sipreg.h"
#include "sip/sipservice.h"
#include "sip/sipsession.h"
#include "sip/sipstack.h"
#include "sip/siptrans.h"
#include "sip/siptrnsp.h"
#include "sip/sipua.h"

#include "sockhandler/socklib.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOwnPort = 5060;
constexpr int kFarPort = 5070;
// Every request of the tests is posted from kOwner to kStackAddr, and kWholeStack puts the
// recording species under kOwner's species id, so the stack's answers to its owner end up in
// record().
constexpr FsmAddr kStackAddr{SPEC_SipStack, 0};
constexpr FsmAddr kOwner{SPEC_HQFSM, 0};

// Deadlines bound faults only; sanitizer trees run slower.
std::chrono::milliseconds deadline() {
    // One of the two variables being set is enough, whatever its value: the wait is then 60 s
    // instead of 20 s. The waits poll or are notified, so a longer deadline costs time only in a
    // test that fails.
    return std::chrono::milliseconds(getenv("ASAN_OPTIONS") || getenv("TOLQ_SANITIZED") ? 60000 : 20000);
}

// ---- the recording owner ----------------------------------------------------------------------

struct Seen {
    // One message as the owner got it: the signal and a copy of the body bytes, which stays
    // readable after the runtime is done with the message buffer.
    uint32_t signal;
    std::vector<char> data;
    // Views the bytes as the message struct the caller names; nothing checks that the signal
    // really carries a T. The reference points into data, so it lives only as long as this Seen:
    // tests either copy the Seen into a local first or use the result within the same expression.
    template <typename T>
    const T& as() const {
        // A body shorter than T gives an all-zero T instead of a read past the end, so the test
        // fails on its expected values.
        static T empty{};
        return data.size() >= sizeof(T) ? *reinterpret_cast<const T*>(data.data()) : empty;
    }
};

// g_lock guards g_seen, which the loop thread fills and the test thread reads. g_cond is notified
// at each new message and wakes until(). The list lives across tests, so SetUp has to empty it.
std::mutex g_lock;
std::condition_variable g_cond;
std::vector<Seen> g_seen;

// The owner's only state job. It accepts any signal and answers none, so each test plays the
// application itself by posting the next request. A task without a message is recorded with empty
// data.
void record(FsmTask* task) {
    Seen s;
    s.signal = task->signal;
    if (task->msg) {
        const char* body = static_cast<const char*>(fsm_msgData(task->msg));
        s.data.assign(body, body + task->msg->len);
    }
    // The copy is finished before the lock is taken, so the test thread is held off only while the
    // entry is moved into the list.
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(std::move(s));
    g_cond.notify_all();
}

// Returns copies in order of arrival. A reference into g_seen would dangle as soon as the loop
// thread appended a message and the vector moved its storage.
std::vector<Seen> seen(uint32_t signal) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<Seen> out;
    for (const Seen& s : g_seen)
        if (s.signal == signal) out.push_back(s);
    return out;
}

// Waits until the condition holds over what the owner received.
bool until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> guard(g_lock);
    return g_cond.wait_for(guard, deadline(), [&] {
        // The conditions call count() and seen(), which take g_lock themselves. The mutex is not
        // recursive, so it has to be free while done() runs, and it is taken back because wait_for
        // expects to find it locked afterwards.
        guard.unlock();
        const bool ok = done();
        guard.lock();
        return ok;
    });
}
// Takes g_lock through seen(), so it must not be called with the lock held. Counts run from the
// start of the test and never fall; a helper that waits for one more message has to note the old
// count first.
size_t count(uint32_t signal) { return seen(signal).size(); }

// The owner's private data is just its current state job; construction sets it to record and
// nothing in this owner moves it on.
struct RecPriv {
    FsmStateJob state;
};
const FsmStateRow kRecStates[] = {{0, "Recording", record}};
void recConstruct(FsmTask* task) {
    auto* p = static_cast<RecPriv*>(g_malloc0(sizeof(RecPriv)));
    p->state = record;
    task->privData = p;
}
void recDestruct(FsmTask* task) { g_free(task->privData); }
// These four functions give the runtime name, index and current state out of kRecStates. The
// literal 1 is the number of rows and is repeated in each, so another state needs all four changed
// together with the table.
const char* recName(int i) { return fsm_stateTableName(kRecStates, 1, i); }
int recIndex(const char* n) { return fsm_stateTableIndex(kRecStates, 1, n); }
int recCurrent(const void* p) { return fsm_stateTableCurrent(kRecStates, 1, p); }
void recSet(void* p, int i) { fsm_stateTableSet(kRecStates, 1, p, i); }
const SPEC_DESC kOwnerDesc = {fsm_runStateJob, recConstruct, recDestruct, recName, recIndex, recCurrent, recSet};

// ---- SIPp ---------------------------------------------------------------------------------------

using sippeer::udpPortBound;

// Runs one SIPp process with one scenario and takes its exit code as the verdict on what went over
// the wire. The object owns the process and a scratch directory with its logs, both gone at
// destruction, so log() and the message counts are of use only while it lives.
struct Sipp {
    // A server (no remote) waits on kFarPort; a client calls remote.
    Sipp(const std::string& scenario, int calls, const std::string& remote = "", int rate = 10) {
        // The process id keeps test binaries that run side by side apart. Within one binary the
        // name is the same for each Sipp, so two of them must not be alive at once; they would
        // also want the same port.
        dir = "/tmp/sipstack-sipp-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        std::vector<std::string> args = {"sipp"};
        // With a remote address SIPp starts the calls itself; without one it waits for them. The
        // address is a bare argument and goes ahead of the options.
        if (!remote.empty()) args.push_back(remote);
        for (const std::string& a : {std::string("-sf"),         std::string(SIPSTACK_SIPP_DIR) + "/" + scenario,
                                     std::string("-i"),          std::string("127.0.0.1"),
                                     std::string("-p"),          std::to_string(kFarPort),
                                     std::string("-t"),          std::string("u1"),
                                     std::string("-m"),          std::to_string(calls),
                                     std::string("-r"),          std::to_string(rate),
                                     std::string("-nostdin"),    std::string("-trace_err"),
                                     std::string("-error_file"), dir + "/errors.log",
                                     std::string("-trace_msg"),  std::string("-message_file"),
                                     dir + "/messages.log",      std::string("-timeout"),
                                     std::string("60s"),         std::string("-timeout_error")})
            args.push_back(a);
        // The path is built before the fork, so parent and child hold the same string.
        const std::string log = dir + "/sipp.log";
        pid = fork();
        if (pid == 0) {
            // SIPp is started inside the scratch directory, so files it creates by relative name
            // are removed with it. The child leaves with _exit, which skips the exit handlers and
            // stdio buffers inherited from the test process; 126 and 127 then show up as the
            // result of finish().
            if (chdir(dir.c_str()) != 0) _exit(126);
            FILE* out = freopen(log.c_str(), "w", stdout);
            (void)out;
            // Standard error follows standard output into sipp.log, so log() shows a failed start
            // as well.
            dup2(1, 2);
            std::vector<char*> argv;
            // argv holds pointers into the strings of args, so args must stay unchanged until
            // execv has taken them. The closing null pointer marks the end of the list.
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(SIPP_EXE, argv.data());
            _exit(127);
        }
    }
    ~Sipp() {
        // ready() and finish() set pid to -1 once they have collected the process. Without that
        // check the signal could go to an unrelated process that was given the same number, and
        // the wait would have no child to wait for.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    // For server scenarios: a request sent before SIPp has bound its port would find nobody. The
    // loop also looks for an early exit, so a bad scenario fails at once rather than after the
    // whole deadline. Client scenarios skip this and wait for their first indication instead.
    bool ready() {
        const auto end = Clock::now() + deadline();
        while (Clock::now() < end) {
            if (udpPortBound(kFarPort)) return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }
    // Returns SIPp's exit code, 0 when all its calls went as scripted, 128 when a signal ended it,
    // and -1 when it was still running at the deadline or had been collected before. A second call
    // therefore gives -1, not the first result again.
    int finish() {
        const auto end = Clock::now() + deadline();
        while (Clock::now() < end && pid > 0) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            usleep(20000);
        }
        return -1;
    }
    // How often the text occurs in the messages SIPp received and sent so far.
    int messageCount(const std::string& text) const {
        // The whole trace is read anew at each call, since SIPp is still appending to it. While
        // the file does not exist yet the text is empty and the count is 0.
        std::ifstream f(dir + "/messages.log");
        std::stringstream s;
        s << f.rdbuf();
        const std::string all = s.str();
        int n = 0;
        // The search goes on one character after each hit, so overlapping hits count too. Requests
        // and answers are in the same trace: a text that occurs in both, such as a Call-ID, counts
        // once for each.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // Waits until SIPp's message log holds the text n times.
    bool messagesReach(const std::string& text, int n) const {
        const auto end = Clock::now() + deadline();
        while (Clock::now() < end) {
            // At least n, not exactly n: SIPp may have logged more between two looks. A test that
            // needs an exact number calls messageCount() after finish().
            if (messageCount(text) >= n) return true;
            usleep(20000);
        }
        return false;
    }
    // SIPp's screen and errors, and the end of its message trace.
    std::string log() const {
        std::ifstream f(dir + "/sipp.log"), e(dir + "/errors.log"), m(dir + "/messages.log");
        std::stringstream s, t;
        s << f.rdbuf() << e.rdbuf();
        t << m.rdbuf();
        const std::string trace = t.str();
        // Keeps the last 6000 characters: a trace of 10000 is cut from position 4000 on. The
        // comparison comes first because the sizes are unsigned, and a trace of 500 would
        // otherwise give a huge start position and make substr throw.
        return s.str() + "\n--- messages (end) ---\n" + trace.substr(trace.size() > 6000 ? trace.size() - 6000 : 0);
    }
    pid_t pid = -1;
    std::string dir;
};

// ---- the stack ---------------------------------------------------------------------------------

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
// The last number is the one in each constant's name. In the table below ten goes to the sessions,
// eleven to the dialogs, twelve to the registrations and thirty to the transactions; the other
// species use kOne.
const FsmInstCfg kTen = {-1, nullptr, fsm_spreadEven, 0, 0, 10};
const FsmInstCfg kEleven = {-1, nullptr, fsm_spreadEven, 0, 0, 11};
const FsmInstCfg kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};
const FsmInstCfg kThirty = {-1, nullptr, fsm_spreadEven, 0, 0, 30};

// The species the runtime is started with, closed by the FSM_NO_ID row. It is the real stack from
// socket handler to sessions; only SPEC_HQFSM, where the application's top level would sit, is
// given the recording owner's description.
const FsmSpecCfg kWholeStack[] = {
    {FSM_ID(FSMMOD_SOCKHANDLER, 0), &sockhandler_specDesc, 1, &kOne},
    {SPEC_SipTrnsp, &SipTrnsp_specDesc, 1, &kOne},
    {SPEC_SipTrLay, &SipTrLay_specDesc, 1, &kOne},
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipUa, &SipUa_specDesc, 1, &kOne},
    {SPEC_SipDialog, &SipDialog_specDesc, 1, &kEleven},
    {SPEC_SipReg, &SipReg_specDesc, 1, &kTwelve},
    {SPEC_SipEvNotify, &SipEvNotify_specDesc, 1, &kOne},
    {SPEC_SipOoSessionInfo, &SipOoSessionInfo_specDesc, 1, &kOne},
    {SPEC_SipService, &SipService_specDesc, 1, &kOne},
    {SPEC_SipStack, &SipStack_specDesc, 1, &kOne},
    {SPEC_SipSession, &SipSession_specDesc, 1, &kTen},
    {SPEC_HQFSM, &kOwnerDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

// Sends one request to the stack as if it came from the owner. The body is copied byte by byte, so
// T has to be a plain struct. A message that was accepted belongs to the runtime; only one that
// was refused is still ours and is freed here, and the test is marked as failed.
template <typename T>
void post(uint32_t signal, const T& body) {
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, kOwner, sizeof(T));
    memcpy(fsm_msgData(buf), &body, sizeof(T));
    if (!sys_postMsg(glob, signal, kStackAddr.specId, kStackAddr.instance, kOwner.specId, kOwner.instance, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}
// For signals without a body: the message still carries a buffer, of length 0, with the same
// ownership as in post().
void postEmpty(uint32_t signal) {
    GlobData* glob = sys_getGlobData();
    MsgBuf* buf = sys_getBuf(glob, kOwner, 0);
    if (!sys_postMsg(glob, signal, kStackAddr.specId, kStackAddr.instance, kOwner.specId, kOwner.instance, buf)) {
        sys_freeBuf(buf);
        ADD_FAILURE() << "post failed";
    }
}

// Gives a T with all its bytes 0, padding included, so a field the test does not set reaches the
// stack as 0 and not as leftover memory. No constructor runs, which limits this to plain structs
// such as the SIP messages.
template <typename T>
std::unique_ptr<T> zeroed() {
    std::unique_ptr<T> p(static_cast<T*>(operator new(sizeof(T))));
    memset(static_cast<void*>(p.get()), 0, sizeof(T));
    return p;
}

// Holds the loop thread, on which every species runs, while the test queues several requests:
// they are then handled one after the other with nothing from the network between them.
class LoopHold {
public:
    // Hands the loop a source that blocks the loop thread, then waits until that thread is really
    // inside it. After this the test can post at leisure: the messages queue up and are handled
    // only after release().
    LoopHold() : state_(std::make_shared<State>()) {
        GSource* idle = g_idle_source_new();
        // An idle source has a low priority by default and would let network and message sources
        // go first; at high priority the hold comes ahead of them.
        g_source_set_priority(idle, G_PRIORITY_HIGH);
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                fsmtest::loopHandoff();
                State& st = **static_cast<std::shared_ptr<State>*>(data);
                std::unique_lock<std::mutex> guard(st.lock);
                st.held = true;
                st.cond.notify_all();
                // The flag is checked before sleeping. If the constructor gave up at its deadline
                // and release() ran before the loop got here, released is already true and the
                // loop goes straight on instead of blocking for good.
                st.cond.wait(guard, [&] { return st.released; });
                // The source runs once; removing it also runs the destroy function below, which
                // deletes the callback's own shared_ptr. That copy keeps the State alive even when
                // the LoopHold is gone before the loop reaches the callback.
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<State>(state_),
            [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
        fsmtest::loopHandoff();
        g_source_attach(idle, sys_getGlobData()->mainCtx);
        // The context took its own reference when the source was attached, so the one from
        // creation is given back here.
        g_source_unref(idle);
        std::unique_lock<std::mutex> guard(state_->lock);
        // False when the loop did not stop in time. Tests have to assert held(), or their requests
        // might be handled with network traffic in between after all.
        held_ = state_->cond.wait_for(guard, deadline(), [&] { return state_->held; });
    }
    ~LoopHold() { release(); }
    bool held() const { return held_; }
    // May be called more than once. The destructor calls it too, so leaving the scope, even
    // through a failed assertion, lets the loop run on.
    void release() {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->released = true;
        state_->cond.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable cond;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
    bool held_ = false;
};

// Starts the runtime with the full stack for each test and stops it afterwards. A Sipp or
// PresenceServer is a local of the test body, so it is destroyed before TearDown resets the stack.
struct WholeStack : ::testing::Test {
    fsmtest::ResourceCheck resources;
    // SetUp copies this into the configuration, so a derived fixture has to set it in its
    // constructor; in the test body it would be too late.
    int serverType = SIP_SERVER_TYPE_2;

    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            // Messages of the previous test, its configuration confirmation among them, would
            // otherwise satisfy the waits of this one.
            g_seen.clear();
        }
        // The table has to be in place before the runtime starts, as it says which species exist.
        // The resource check begins only after the start, so what the start itself takes is in its
        // baseline.
        fsmcfg_setSpeciesConfig(kWholeStack);
        ASSERT_EQ(start_zul_icemodule(), 0);
        resources.begin();
        auto c = zeroed<SipStackConfig>();
        c->serverType = serverType;
        c->profileCount = 1;
        c->profile.inUse = 1;
        c->profile.ipVersion = SIP_IP_V4;
        c->profile.eDefaultTransport = SIP_DT_UDP;
        c->profile.udpPortV4 = kOwnPort;
        c->profile.tcpPortV4 = kOwnPort;
        c->bAnswerChallenges = 1;
        c->bTlsAvailable = 1;  // encrypted calls may be asked for; UDP cannot carry them
        // The one credential the user agent has for answering challenges. The out-of-session INFO
        // to sip:auth depends on it: that test expects the far end to accept the request.
        SipAuthCredential& cred = c->profile.credentials[0];
        cred.inUse = 1;
        g_strlcpy(cred.user, "alice", sizeof cred.user);
        g_strlcpy(cred.password, "secret", sizeof cred.password);
        g_strlcpy(cred.realm, "example.com", sizeof cred.realm);
        post(SIP_Config_Req, *c);
        // Waits for either answer, so a refused configuration fails at once at the next line and
        // not after the full deadline. Tests further down wait on the sum of Cnf and Rej for the
        // same reason.
        ASSERT_TRUE(until([] { return count(SIP_Config_Cnf) + count(SIP_Config_Rej) > 0; }));
        ASSERT_EQ(count(SIP_Config_Cnf), 1u) << "the stack was not configured";
    }

    void TearDown() override {
        // The order matters: the reset is confirmed while the loop still runs, the loop is
        // settled, and only then is the runtime stopped and the species table withdrawn. This also
        // runs after a failed SetUp, when the test body itself is skipped.
        postEmpty(SIP_Reset_To_Idle_Req);
        EXPECT_TRUE(until([] { return count(SIP_Reset_To_Idle_Cnf) > 0; })) << "no reset confirmation";
        EXPECT_TRUE(fsmtest::settleLoop());
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        resources.end();
    }
};

TEST_F(WholeStack, IncomingCallReachesOwnerAndIsRefusedBusy) {
    Sipp sipp("stack_uac_busy.xml", 1, "127.0.0.1:5060");
    ASSERT_TRUE(until([] { return count(SIP_Invite_Ind) == 1; })) << sipp.log();
    // The copy has to stay in a named local because in refers to its bytes.
    const auto ind = seen(SIP_Invite_Ind)[0];
    const auto& in = ind.as<SipSessInviteInd>();
    // No application has given the call a number yet, so userID is -1, while stackID 0 is the
    // session the stack chose. The refusal sends the stack's reference back with the owner's own
    // number, 1, filled in.
    EXPECT_EQ(in.ref.userID, -1);
    EXPECT_EQ(in.ref.stackID, 0);
    EXPECT_NE(std::string(in.from).find("sipp@127.0.0.1"), std::string::npos) << in.from;
    EXPECT_NE(std::string(in.offer.text).find("m=audio 6000"), std::string::npos);

    auto dny = zeroed<SipSessInviteDny>();
    dny->ref = in.ref;
    dny->ref.userID = 1;
    SipReason_set(&dny->reason, SIP_REASON_ERROR_RESPONSE, 486, "Busy Here");
    post(SIP_Invite_Dny, *dny);
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
}

TEST_F(WholeStack, OutOfSessionInfoAndServiceThroughTheStack) {
    // SIPp counts calls, not requests: the four INFOs are one call each and the two SERVICE
    // requests, whose CSeq numbers follow each other, share the fifth.
    Sipp sipp("oosinfo_service_uas.xml", 5);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    auto info = [](int32_t requester, const char* user) {
        auto q = zeroed<SipOoInfoReq>();
        q->requesterId = requester;
        SipBody_set(&q->body, "<query/>", 8, "application/xml", "");
        snprintf(q->toUri, sizeof q->toUri, "sip:%s@127.0.0.1:5070", user);
        g_strlcpy(q->fromUri, "sip:alice@example.com", sizeof q->fromUri);
        post(SIP_Oosessioninfo_Req, *q);
    };
    info(1, "xml");
    info(2, "empty");
    info(3, "missing");
    info(4, "auth");
    ASSERT_TRUE(until([] { return count(SIP_Oosessioninfo_Cnf) + count(SIP_Oosessioninfo_Rej) == 4; })) << sipp.log();
    std::map<int32_t, std::string> bodies;
    // Results are filed by requesterId because the four requests run at the same time and their
    // answers may come in any order.
    for (const Seen& c : seen(SIP_Oosessioninfo_Cnf))
        bodies[c.as<SipOoInfoCnf>().requesterId] = c.as<SipOoInfoCnf>().body;
    std::map<int32_t, int32_t> refused;
    for (const Seen& r : seen(SIP_Oosessioninfo_Rej))
        refused[r.as<SipOoInfoRej>().requesterId] = r.as<SipOoInfoRej>().status;
    EXPECT_EQ(bodies[1], "<state>ready</state>\r\n");
    EXPECT_EQ(bodies[4], "<ok>auth</ok>\r\n") << "the far end took the user agent's credentials";
    // The presence of the entry is checked first: reading a missing key from the map creates it
    // with 0, which is just the status expected for requester 2, and a lost answer would go
    // unnoticed.
    ASSERT_EQ(refused.count(2), 1u);
    EXPECT_EQ(refused[2], 0);
    EXPECT_EQ(refused[3], 404);

    // Two SERVICE requests: SIPp answers 200 to the second only when its CSeq follows the first's.
    // Their answers are dropped (no presence client), so SIPp's verdict is the check.
    auto service = [] {
        auto q = zeroed<SipServiceReq>();
        SipBody_set(&q->body, "<query/>", 0, "application/xml", "");
        g_strlcpy(q->fromUri, "sip:alice@example.com", sizeof q->fromUri);
        g_strlcpy(q->toUri, "sip:presence@127.0.0.1:5070", sizeof q->toUri);
        post(SIP_Service_Req, *q);
    };
    service();
    // The second goes once SIPp has answered the first (the answer itself reaches no one here).
    ASSERT_TRUE(sipp.messagesReach("SERVICE\r\nContent-Length: 0", 1)) << sipp.log();
    service();
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
}

TEST_F(WholeStack, EleventhSimultaneousIncomingCallGets486AndTheOthersStayUntouched) {
    // At 100 calls a second the eleven calls come in within about 110 ms; at the default rate of
    // 10 they would take about a second. None is answered by the application until all ten
    // sessions are taken.
    Sipp sipp("stack_uac_ring.xml", SIPSESSION_COUNT + 1, "127.0.0.1:5060", 100);
    // The owner hears of SIPSESSION_COUNT calls only. The extra one is refused by the stack
    // itself, so the test looks for its 486 in SIPp's trace and not among the indications.
    ASSERT_TRUE(until([] { return count(SIP_Invite_Ind) == SIPSESSION_COUNT; })) << sipp.log();
    ASSERT_TRUE(sipp.messagesReach("SIP/2.0 486 Busy Here", 1)) << sipp.log();
    // Each running call is then declined by the application: 603, never the 486 of another. One
    // at a time: the transport holds a few messages in its send queue, not ten at one instant.
    int declined = 0;
    for (const Seen& s : seen(SIP_Invite_Ind)) {
        auto dny = zeroed<SipSessInviteDny>();
        dny->ref = s.as<SipSessInviteInd>().ref;
        SipReason_set(&dny->reason, SIP_REASON_ERROR_RESPONSE, 603, "Decline");
        post(SIP_Invite_Dny, *dny);
        // declined is raised before the comparison, so the first turn waits for one 603, the
        // second for two, and so on: each refusal is on the wire before the next is posted.
        ASSERT_TRUE(sipp.messagesReach("SIP/2.0 603 Decline", ++declined)) << sipp.log();
    }
    // Every call ended as scripted: had the 486 reached a running call, the eleventh would still ring.
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
}

TEST_F(WholeStack, EncryptedCallOverUdpRefusedWithKindElevenBeforeAnyRequestLeaves) {
    auto q = zeroed<SipSessInviteReq>();
    // 5 is the owner's own number for the call; the two -1 say that the stack has not given it a
    // reference yet. No SIPp runs in this test, so the rejection can come only from the stack.
    q->ref = SipCallRef{5, -1, -1};
    g_strlcpy(q->localUri, "sip:alice@127.0.0.1", sizeof q->localUri);
    g_strlcpy(q->targetUri, "sip:bob@127.0.0.1:5070", sizeof q->targetUri);
    q->secure = 1;
    post(SIP_Invite_Req, *q);
    ASSERT_TRUE(until([] { return count(SIP_Invite_Rej) == 1; }));
    EXPECT_EQ(seen(SIP_Invite_Rej)[0].as<SipSessInviteRej>().reason.kind, SIPSESSION_REJ_ENCRYPTION);
    // The rejection has to carry the owner's number back, as it is the only thing by which the
    // application can tell which call failed.
    EXPECT_EQ(seen(SIP_Invite_Rej)[0].as<SipSessInviteRej>().ref.userID, 5);
}

TEST_F(WholeStack, IncomingSubscriptionsRefusedOrAcceptedByTheApplication) {
    Sipp sipp("stack_uac_subscribe.xml", 1, "127.0.0.1:5060");
    ASSERT_TRUE(until([] { return count(SIP_Subscribe_Ind) == 1; })) << sipp.log();
    const auto ind = seen(SIP_Subscribe_Ind)[0];
    const auto& in = ind.as<SipStackSubscribeInd>();
    EXPECT_STREQ(in.event, "zul-status");
    EXPECT_NE(std::string(in.fromUri).find("watcher@"), std::string::npos) << in.fromUri;
    auto res = zeroed<SipEvSubscribeRes>();
    res->status = 200;
    g_strlcpy(res->reason, "OK", sizeof res->reason);
    // The answer carries no call reference; the Call-ID copied from the indication is what ties it
    // to the waiting SUBSCRIBE.
    g_strlcpy(res->callId, in.callId, sizeof res->callId);
    post(SIP_Subscribe_Res, *res);
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
    EXPECT_EQ(count(SIP_Subscribe_Ind), 1u) << "only the acceptable request reached the application";
}

// An un-SUBSCRIBE whose Call-ID is only part of the watcher's is a
// stranger's: the watcher stays and takes the application's NOTIFY.
TEST_F(WholeStack, UnsubscribeWithPartOfTheCallIdLeavesTheWatcher) {
    Sipp sipp("stack_uac_stranger_unsubscribe.xml", 1, "127.0.0.1:5060");
    ASSERT_TRUE(until([] { return count(SIP_Subscribe_Ind) == 1; })) << sipp.log();
    auto res = zeroed<SipEvSubscribeRes>();
    res->status = 200;
    g_strlcpy(res->reason, "OK", sizeof res->reason);
    // The copy returned by seen() lives until the end of this statement, long enough for the
    // string to be copied out of it.
    g_strlcpy(res->callId, seen(SIP_Subscribe_Ind)[0].as<SipStackSubscribeInd>().callId, sizeof res->callId);
    post(SIP_Subscribe_Res, *res);
    // The stranger's request and the stack's answer to it.
    ASSERT_TRUE(sipp.messagesReach("Call-ID: -", 2)) << sipp.log();
    // The request names no watcher. SIPp's script completes only if this NOTIFY reaches the
    // original watcher, which shows that the stranger's request did not remove it.
    auto n = zeroed<SipStackNotifyReq>();
    SipBody_set(&n->body, "<status>busy</status>", 21, "application/xml", "");
    post(SIP_Notify_Req, *n);
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
    EXPECT_EQ(count(SIP_Subscribe_Ind), 1u) << "the stranger's un-SUBSCRIBE is no new subscription";
}

// Our presence subscription to the SIPp notifier on 5070 (stack id 3, cookie 77).
void subscribeToBob() {
    auto q = zeroed<SipStackSubscribeReq>();
    q->ref = SipCallRef{0, 3, 77};
    g_strlcpy(q->event, "presence", sizeof q->event);
    q->expires = 3600;
    g_strlcpy(q->urls.toUri, "sip:bob@127.0.0.1:5070", sizeof q->urls.toUri);
    g_strlcpy(q->urls.fromUri, "sip:alice@example.com", sizeof q->urls.fromUri);
    post(SIP_Subscribe_Req, *q);
}

TEST_F(WholeStack, OurSubscriptionTakesNotifyAndBenotifyAndEndsOnTerminated) {
    Sipp sipp("stack_uas_notifier.xml", 1);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    subscribeToBob();
    // The three indications are a NOTIFY, a BENOTIFY and the closing NOTIFY, and the checks below
    // rely on that order of arrival.
    ASSERT_TRUE(until([] { return count(SIP_Event_Ind) == 3; })) << sipp.log();
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
    ASSERT_EQ(count(SIP_Subscribe_Cnf), 1u);
    EXPECT_EQ(seen(SIP_Subscribe_Cnf)[0].as<SipStackSubscribeCnf>().cookie, 77);
    const auto events = seen(SIP_Event_Ind);
    EXPECT_NE(std::string(events[0].as<SipStackEventInd>().body).find("open"), std::string::npos);
    EXPECT_NE(std::string(events[1].as<SipStackEventInd>().body).find("\"b\""), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests for a prefix: the state may
    // be followed by parameters such as a reason.
    EXPECT_EQ(std::string(events[2].as<SipStackEventInd>().subscriptionState).rfind("terminated", 0), 0u);
    EXPECT_EQ(events[2].as<SipStackEventInd>().cookie, 77);
    // The length given has to agree with the terminated text, so a reader may use either.
    EXPECT_EQ(events[2].as<SipStackEventInd>().bodyLength, int32_t(strlen(events[2].as<SipStackEventInd>().body)));
}

// A NOTIFY whose Call-ID is only part of our subscription's belongs to no
// subscription: its "terminated" ends nothing, and the notifier's own NOTIFYs
// still reach the subscriber under its cookie.
TEST_F(WholeStack, NotifyWithPartOfTheCallIdEndsNoSubscription) {
    Sipp sipp("stack_uas_stranger_notify.xml", 1);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    subscribeToBob();
    ASSERT_TRUE(until([] { return count(SIP_Event_Ind) == 3; })) << sipp.log();
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
    for (const Seen& e : seen(SIP_Event_Ind)) {
        const SipStackEventInd& ind = e.as<SipStackEventInd>();
        const std::string body(ind.body);
        // The stranger's own NOTIFY may show up as an indication too; it is passed over, since the
        // cookie and stackID are required only of those that belong to our subscription.
        if (body.find("stranger") != std::string::npos) continue;
        EXPECT_EQ(ind.cookie, 77) << body;
        EXPECT_EQ(ind.stackID, 3) << body;
    }
}

TEST_F(WholeStack, OutgoingCallAnsweredAndHungUp) {
    Sipp sipp("stack_uas_call.xml", 1);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    auto q = zeroed<SipSessInviteReq>();
    q->ref = SipCallRef{21, -1, -1};
    g_strlcpy(q->localUri, "sip:alice@127.0.0.1", sizeof q->localUri);
    g_strlcpy(q->targetUri, "sip:bob@127.0.0.1:5070", sizeof q->targetUri);
    SipBody_set(&q->offer, "v=0\r\n", 5, "application/sdp", "");
    post(SIP_Invite_Req, *q);
    // A rejection ends the wait as well, and the next line then fails with SIPp's log instead of
    // the test running into the deadline.
    ASSERT_TRUE(until([] { return count(SIP_Invite_Cnf) + count(SIP_Invite_Rej) > 0; })) << sipp.log();
    ASSERT_EQ(count(SIP_Invite_Cnf), 1u) << sipp.log();
    const auto cnf = seen(SIP_Invite_Cnf)[0];
    EXPECT_EQ(cnf.as<SipSessInviteCnf>().ref.userID, 21);
    EXPECT_NE(std::string(cnf.as<SipSessInviteCnf>().answer.text).find("m=audio 7000"), std::string::npos);
    // From here on the call goes by the reference in the confirmation, which holds the stackID the
    // request could not know. The acknowledgement is posted before the BYE, and its body stays
    // empty because the offer was already in the INVITE.
    auto ack = zeroed<SipSessBodyMsg>();
    ack->ref = cnf.as<SipSessInviteCnf>().ref;
    post(SIP_Invite_Cnf_Ack, *ack);
    auto bye = zeroed<SipSessByeMsg>();
    bye->ref = cnf.as<SipSessInviteCnf>().ref;
    post(SIP_Bye_Req, *bye);
    ASSERT_TRUE(until([] { return count(SIP_Bye_Cnf) == 1; })) << sipp.log();
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
}

// The application hangs up before any answer told it the call's stackID: its
// BYE names the call by userID alone, and the INVITE must be cancelled.
TEST_F(WholeStack, OutgoingCallHungUpBeforeItsFirstAnswerIsCancelled) {
    Sipp sipp("stack_uas_cancelled.xml", 1);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    auto q = zeroed<SipSessInviteReq>();
    q->ref = SipCallRef{23, -1, -1};
    g_strlcpy(q->localUri, "sip:alice@127.0.0.1", sizeof q->localUri);
    g_strlcpy(q->targetUri, "sip:bob@127.0.0.1:5070", sizeof q->targetUri);
    SipBody_set(&q->offer, "v=0\r\n", 5, "application/sdp", "");
    post(SIP_Invite_Req, *q);
    // The INVITE has to be on the wire before the hang-up, otherwise there would be nothing for
    // the stack to cancel and SIPp would wait for a call in vain.
    ASSERT_TRUE(sipp.messagesReach("INVITE sip:bob", 1)) << sipp.log();
    auto bye = zeroed<SipSessByeMsg>();
    bye->ref = SipCallRef{23, -1, -1};
    post(SIP_Bye_Req, *bye);
    ASSERT_TRUE(until([] { return count(SIP_Bye_Cnf) == 1; }));
    // Only the leading call reference of the confirmation is read, so the body is viewed as a
    // SipCallRef.
    EXPECT_EQ(seen(SIP_Bye_Cnf)[0].as<SipCallRef>().userID, 23);
    EXPECT_TRUE(sipp.messagesReach("CANCEL sip:bob", 1)) << sipp.log();
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
    EXPECT_EQ(count(SIP_Invite_Cnf), 0u);
}

// An outgoing call to SIPp, answered and acknowledged; its reference as the stack gave it.
SipCallRef placeAnsweredCall(int32_t userID, const Sipp& sipp) {
    const size_t answered = count(SIP_Invite_Cnf);
    auto q = zeroed<SipSessInviteReq>();
    q->ref = SipCallRef{userID, -1, -1};
    g_strlcpy(q->localUri, "sip:alice@127.0.0.1", sizeof q->localUri);
    g_strlcpy(q->targetUri, "sip:bob@127.0.0.1:5070", sizeof q->targetUri);
    SipBody_set(&q->offer, "v=0\r\n", 5, "application/sdp", "");
    post(SIP_Invite_Req, *q);
    EXPECT_TRUE(until([&] { return count(SIP_Invite_Cnf) + count(SIP_Invite_Rej) > answered; })) << sipp.log();
    const auto cnfs = seen(SIP_Invite_Cnf);
    // A rejection also ends the wait but adds no confirmation. The reference then returned has
    // stackID -1, and the callers stop on that with their check for stackID >= 0.
    if (cnfs.size() <= answered) {
        ADD_FAILURE() << "call " << userID << " was not answered\n" << sipp.log();
        return SipCallRef{userID, -1, -1};
    }
    const SipCallRef ref = cnfs.back().as<SipSessInviteCnf>().ref;
    EXPECT_EQ(ref.userID, userID);
    auto ack = zeroed<SipSessBodyMsg>();
    ack->ref = ref;
    post(SIP_Invite_Cnf_Ack, *ack);
    return ref;
}

// Waits for one more BYE confirmation than before, so it can be called for several calls in a row.
void hangUp(const SipCallRef& ref, const Sipp& sipp) {
    const size_t ended = count(SIP_Bye_Cnf);
    auto bye = zeroed<SipSessByeMsg>();
    bye->ref = ref;
    post(SIP_Bye_Req, *bye);
    EXPECT_TRUE(until([&] { return count(SIP_Bye_Cnf) > ended; })) << sipp.log();
}

// Ten calls hold every session: the eleventh is refused with kind 10 and never leaves.
TEST_F(WholeStack, EleventhOutgoingCallRefusedWithKindTen) {
    Sipp sipp("stack_uas_call.xml", SIPSESSION_COUNT);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    std::vector<SipCallRef> calls;
    for (int i = 0; i < SIPSESSION_COUNT; ++i) {
        // The calls get the user numbers 31 to 40, and each is answered before the next is placed.
        // They stay up, so after the loop no session is free for call 99.
        calls.push_back(placeAnsweredCall(31 + i, sipp));
        ASSERT_GE(calls.back().stackID, 0);
    }

    auto q = zeroed<SipSessInviteReq>();
    q->ref = SipCallRef{99, -1, -1};
    g_strlcpy(q->localUri, "sip:alice@127.0.0.1", sizeof q->localUri);
    g_strlcpy(q->targetUri, "sip:bob@127.0.0.1:5070", sizeof q->targetUri);
    SipBody_set(&q->offer, "v=0\r\n", 5, "application/sdp", "");
    post(SIP_Invite_Req, *q);
    ASSERT_TRUE(until([] { return count(SIP_Invite_Rej) == 1; }));
    const SipSessInviteRej rej = seen(SIP_Invite_Rej)[0].as<SipSessInviteRej>();
    EXPECT_EQ(rej.ref.userID, 99);
    EXPECT_EQ(rej.reason.kind, SIP_REASON_NO_RESOURCE);

    // Every call ends as scripted; SIPp ran ten calls, so an eleventh INVITE would have failed it.
    for (const SipCallRef& ref : calls) hangUp(ref, sipp);
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
    // "INVITE sip:" occurs only in a request line; the CSeq of an answer has "INVITE" with a line
    // end after it. The count is thus the number of INVITEs themselves, and call 99 would make it
    // one too many.
    EXPECT_EQ(sipp.messageCount("INVITE sip:"), SIPSESSION_COUNT);
}

// Server type 5 allows one outstanding INFO per session.
struct WholeStackOneInfo : WholeStack {
    // Set in the constructor because the base class's SetUp reads it when it configures the stack.
    WholeStackOneInfo() { serverType = SIP_SERVER_TYPE_5; }
};

TEST_F(WholeStackOneInfo, SecondInfoRefusedWithKindTenUntilTheFirstIsAnswered) {
    Sipp sipp("stack_uas_info.xml", 1);
    ASSERT_TRUE(sipp.ready()) << sipp.log();
    const SipCallRef ref = placeAnsweredCall(51, sipp);
    ASSERT_GE(ref.stackID, 0);
    auto info = [&](const char* text) {
        auto q = zeroed<SipSessSecureBodyMsg>();
        q->ref = ref;
        SipBody_set(&q->body, text, int(strlen(text)), "application/xml", "");
        post(SIP_Info_Req, *q);
    };
    // Both are handled before anything can come back from SIPp: the second finds the first outstanding.
    {
        // The inner block is what ends the hold: at its closing brace the destructor releases the
        // loop, which then finds both requests queued in order. Without the block the loop would
        // stay stopped and the wait below could not succeed.
        LoopHold hold;
        ASSERT_TRUE(hold.held());
        info("<first/>");
        info("<second/>");
    }
    // The rejection comes from the stack alone, the confirmation only after SIPp has answered the
    // first INFO, so both are awaited together.
    ASSERT_TRUE(until([] { return count(SIP_Info_Rej) == 1 && count(SIP_Info_Cnf) == 1; })) << sipp.log();
    EXPECT_EQ(seen(SIP_Info_Rej)[0].as<SipSessReasonMsg>().reason.kind, SIP_REASON_NO_RESOURCE);
    EXPECT_EQ(seen(SIP_Info_Rej)[0].as<SipSessReasonMsg>().ref.userID, 51);

    // The first answered, the next one goes.
    info("<third/>");
    ASSERT_TRUE(until([] { return count(SIP_Info_Cnf) == 2; })) << sipp.log();
    EXPECT_EQ(count(SIP_Info_Rej), 1u);
    hangUp(ref, sipp);
    EXPECT_EQ(sipp.finish(), 0) << sipp.log();
    EXPECT_EQ(sipp.messageCount("<first/>"), 1);
    // The refused INFO must neither have been sent nor have been kept back and sent once the first
    // was answered; the count is taken after SIPp ended, so a late one would show.
    EXPECT_EQ(sipp.messageCount("<second/>"), 0);
    EXPECT_EQ(sipp.messageCount("<third/>"), 1);
}

#ifdef KAMAILIO_EXE
// ---- kamailio's presence server -----------------------------------------------------------------

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// presence and presence_xml over a text database made here, on kFarPort.
struct PresenceServer {
    PresenceServer() {
        dir = "/tmp/sipstack-kam-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/db").c_str(), 0700);
        // The tables are copied because the server writes to them; the installed ones stay as they
        // were and each run starts from the same content.
        for (const char* table : {"version", "presentity", "active_watchers", "watchers", "xcap"}) {
            std::ofstream out(dir + "/db/" + table);
            out << readFile(std::string(KAMAILIO_DBTEXT_DIR) + "/" + table);
        }
        const std::string db = "text://" + dir + "/db";
        std::ofstream cfg(dir + "/presence.cfg");
        // The configuration and the readers below belong together. subs_db_mode 3 keeps
        // subscriptions in the database, which lets watchers() find them in a file; the ctl socket
        // is the one kamcmd is pointed at; and the xlog text for a PUBLISH is what publishes()
        // looks for in the log.
        cfg << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nlisten=udp:127.0.0.1:" << kFarPort
            << "\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"siputils.so\"\n"
               "loadmodule \"textops.so\"\nloadmodule \"ctl.so\"\nloadmodule \"db_text.so\"\n"
               "loadmodule \"xlog.so\"\nloadmodule \"presence.so\"\nloadmodule \"presence_xml.so\"\n"
               "modparam(\"db_text\", \"db_mode\", 1)\nmodparam(\"ctl\", \"binrpc\", \"unix:"
            << dir << "/ctl.sock\")\nmodparam(\"presence\", \"db_url\", \"" << db
            << "\")\nmodparam(\"presence\", \"subs_db_mode\", 3)\n"
               "modparam(\"presence\", \"server_address\", \"sip:127.0.0.1:"
            << kFarPort << "\")\nmodparam(\"presence_xml\", \"db_url\", \"" << db
            << "\")\nmodparam(\"presence_xml\", \"force_active\", 1)\n"
               "request_route {\n"
               "  if (is_method(\"PUBLISH\")) { xlog(\"L_ERR\", \"seen "
               "PUBLISH|ifm=$hdr(SIP-If-Match)|exp=$hdr(Expires)\\n\"); }\n"
               "  if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n"
               "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
               "    if (is_method(\"PUBLISH\")) { handle_publish(); } else { handle_subscribe(); }\n"
               "    exit;\n"
               "  }\n"
               "  sl_send_reply(\"404\", \"Not here\");\n"
               "}\n";
        // Closing writes out the buffered text, so the server started below finds a complete file.
        cfg.close();
        const std::string log = dir + "/kam.log", conf = dir + "/presence.cfg", pidFile = dir + "/kam.pid";
        pid = fork();
        if (pid == 0) {
            FILE* out = freopen(log.c_str(), "w", stderr);
            (void)out;
            dup2(2, 1);
            // The server is kept in the foreground, so pid is its main process and the signal in
            // the destructor reaches it. It logs to standard error, which has been turned into
            // kam.log just before.
            execl(KAMAILIO_EXE, "kamailio", "-f", conf.c_str(), "-DD", "-E", "-Y", dir.c_str(), "-P", pidFile.c_str(),
                  "-m", "32", "-M", "8", "-L", KAMAILIO_MODULE_DIR, nullptr);
            _exit(127);
        }
    }
    ~PresenceServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    bool ready() {
        const auto end = Clock::now() + deadline();
        while (Clock::now() < end) {
            if (udpPortBound(kFarPort)) return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }
    // The watcher table as the server's database holds it (written out on request).
    std::string watchers() const {
        // The dump makes the server write its tables to their files first; the file alone could be
        // older than the server's state.
        const std::string cmd = std::string(KAMCMD_EXE) + " -s unix:" + dir + "/ctl.sock db_text.dump >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return "(no dump)";
        return readFile(dir + "/db/active_watchers");
    }
    // Waits until the watcher table holds the text, or no longer holds it.
    bool watchersReach(const std::string& text, bool present) const {
        const auto end = Clock::now() + deadline();
        while (Clock::now() < end) {
            if ((watchers().find(text) != std::string::npos) == present) return true;
            usleep(50000);
        }
        return false;
    }
    std::string log() const { return readFile(dir + "/kam.log"); }
    // The SIP-If-Match of each PUBLISH that reached the server, in order ("<null>" for none).
    std::vector<std::string> publishes() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find("seen PUBLISH|ifm=");
            // 17 is the length of "seen PUBLISH|ifm=". In "seen PUBLISH|ifm=abc|exp=20" the value
            // starts at 17, the next bar is at 20, and 20 - 0 - 17 gives the 3 characters "abc". A
            // change to the xlog text needs this number changed too.
            if (at != std::string::npos) out.push_back(line.substr(at + 17, line.find('|', at + 17) - at - 17));
        }
        return out;
    }
    // The ETag of bob's presence as the server's table holds it; "" when none.
    std::string presentityETag() const {
        const std::string cmd = std::string(KAMCMD_EXE) + " -s unix:" + dir + "/ctl.sock db_text.dump >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return "";
        std::istringstream in(readFile(dir + "/db/presentity"));
        std::string line, etag;
        while (std::getline(in, line)) {
            const size_t at = line.find(":bob:127.0.0.1:presence:");
            if (at == std::string::npos) continue;
            const size_t from = at + strlen(":bob:127.0.0.1:presence:");
            etag = line.substr(from, line.find(':', from) - from);
        }
        return etag;
    }

    pid_t pid = -1;
    std::string dir;
};

// Watcher alice at 127.0.0.1 of bob's presence, as a row of the server's table writes it.
const char* const kWatcherRow = ":alice:127.0.0.1:bob:127.0.0.1:presence:";

TEST_F(WholeStack, PresenceThroughTheStackAgainstKamailio) {
    PresenceServer server;
    ASSERT_TRUE(server.ready()) << server.log();

    // SUBSCRIBE to bob's presence: 200, and the server's NOTIFYs arrive as event indications.
    auto sub = zeroed<SipStackSubscribeReq>();
    // Cookie 21 marks the subscription and 33 below the publication, so an answer given the wrong
    // one of the two is noticed.
    sub->ref = SipCallRef{0, 0, 21};
    g_strlcpy(sub->event, "presence", sizeof sub->event);
    sub->expires = 600;
    g_strlcpy(sub->urls.toUri, "sip:bob@127.0.0.1:5070", sizeof sub->urls.toUri);
    g_strlcpy(sub->urls.fromUri, "sip:alice@127.0.0.1", sizeof sub->urls.fromUri);
    post(SIP_Subscribe_Req, *sub);
    ASSERT_TRUE(until([] { return count(SIP_Subscribe_Cnf) + count(SIP_Subscribe_Rej) > 0; })) << server.log();
    ASSERT_EQ(count(SIP_Subscribe_Cnf), 1u) << server.log();
    EXPECT_EQ(seen(SIP_Subscribe_Cnf)[0].as<SipStackSubscribeCnf>().cookie, 21);
    // The watcher has to be in the server's table before bob's document is published, so that the
    // PUBLISH has somebody to notify.
    ASSERT_TRUE(server.watchersReach(kWatcherRow, true)) << server.watchers();

    // PUBLISH for bob: confirmed, and the watcher's NOTIFY brings the document up.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
        "entity=\"sip:bob@127.0.0.1:5070\"><tuple id=\"t1\"><status><basic>open</basic></status>"
        "<note>through the stack</note></tuple></presence>";
    auto pub = zeroed<SipStackPublishReq>();
    pub->cookie = 33;
    g_strlcpy(pub->event, "presence", sizeof pub->event);
    SipBody_set(&pub->body, doc.c_str(), int(doc.size()), "application/pidf+xml", "");
    g_strlcpy(pub->urls.toUri, "sip:bob@127.0.0.1:5070", sizeof pub->urls.toUri);
    g_strlcpy(pub->urls.fromUri, "sip:bob@127.0.0.1:5070", sizeof pub->urls.fromUri);
    pub->expires = 20;  // refreshed at the event species' first tick
    post(SIP_Publish_Req, *pub);
    ASSERT_TRUE(until([] { return count(SIP_Publish_Cnf) + count(SIP_Publish_Rej) > 0; })) << server.log();
    ASSERT_EQ(count(SIP_Publish_Cnf), 1u) << server.log();
    EXPECT_EQ(seen(SIP_Publish_Cnf)[0].as<SipStackPublishCnf>().cookie, 33);
    // All indications are searched, because the server sends a NOTIFY for the subscription itself
    // too, and that one may arrive without the document.
    ASSERT_TRUE(until([] {
        for (const Seen& e : seen(SIP_Event_Ind))
            if (strstr(e.as<SipStackEventInd>().body, "<note>through the stack</note>")) return true;
        return false;
    })) << server.log();
    const auto ev = seen(SIP_Event_Ind).back();
    EXPECT_EQ(ev.as<SipStackEventInd>().cookie, 21);
    EXPECT_STREQ(ev.as<SipStackEventInd>().event, "presence");

    // The refresh carries the server's SIP-ETag as SIP-If-Match: the server takes it (an ETag it
    // did not give gets 412) and keeps one publication.
    ASSERT_TRUE(until([] { return count(SIP_Publish_Cnf) + count(SIP_Publish_Rej) > 1; })) << server.log();
    EXPECT_EQ(count(SIP_Publish_Cnf), 2u);
    EXPECT_EQ(count(SIP_Publish_Rej), 0u);
    const auto publishes = server.publishes();
    ASSERT_EQ(publishes.size(), 2u) << server.log();
    // The first PUBLISH has no ETag to name and is logged as "<null>"; the second must name one.
    // An empty value is ruled out separately, since a header that is there but blank would not
    // read "<null>".
    EXPECT_EQ(publishes[0], "<null>");
    EXPECT_NE(publishes[1], "<null>");
    EXPECT_FALSE(publishes[1].empty());
    EXPECT_FALSE(server.presentityETag().empty()) << readFile(server.dir + "/db/presentity");

    // Unsubscribe-all through the stack: confirmed, and the server keeps no watcher.
    postEmpty(SIP_UnRegister_And_UnSubscribe_Req);
    ASSERT_TRUE(until([] { return count(SIP_UnRegister_And_UnSubscribe_Cnf) == 1; })) << server.log();
    EXPECT_TRUE(server.watchersReach(kWatcherRow, false)) << server.watchers();
}
#endif

}  // namespace
