// Wexley as its host drives it: initialize against a recording host, the SDK's
// end of the link in the test, the host's callbacks and the SDK's events.
#include <gtest/gtest.h>

#include <future>

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Plugin.h"
#include "SdkPeer.h"
#include "win32/Process.h"

namespace {

using namespace wexleytest;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Host calls are expected to carry this path whole, while requests to the SDK carry just its
// PID_0A1B part.
const std::string kHeadset = "USB\\VID_1B3F&PID_0A1B&MI_03\\7&1F00";

// Pids of live processes whose command line mentions `part`.
std::vector<int> processesWith(const std::string& part) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    // The loop condition also covers a directory that could not be opened: the entry is then null
    // and the result stays empty.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        // Names that aren't numbers read as 0 and are skipped, and so is the test process itself.
        int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold blanks or brackets, so the
        // state is looked up from the last one. In "42 (sh) S 1" the bracket is at 6 and the state
        // at 8. A zombie (Z) doesn't count as live, and a process that has gone leaves an empty
        // line and is skipped.
        size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
        // The arguments are separated by zero bytes, so `part` has to lie within a single argument
        // to be found.
        std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (args.find(part) != std::string::npos) out.push_back(pid);
    }
    if (d) ::closedir(d);
    return out;
}

// Each test gets a fresh host, profile folder and SDK program. start() brings the link up and
// forgets the handshake, and drain() is the fence to use before checking that something was not
// sent.
class WexleyTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetHost();
        // Makes the plug-in's waits a hundredth of their length. The scale is global, so TearDown
        // puts it back for the tests that follow.
        wexley::setWaitScale(0.01);
        profile = std::make_unique<Profile>();
        profile->setRelease(379893);
        // An SDK program that starts and ends at once: the link goes to the peer.
        sdkDir = profile->root + "/sdk";
        ::mkdir(sdkDir.c_str(), 0755);
        // The file is closed at the end of this statement, before it is made executable and long
        // before the plug-in starts it.
        std::ofstream(sdkDir + "/NurvoSDK.exe") << "#!/bin/sh\nexit 0\n";
        ::chmod((sdkDir + "/NurvoSDK.exe").c_str(), 0755);
        profile->setSdkFolder(sdkDir);
    }
    void TearDown() override {
        // Unloading comes first, while the peer and the profile folder still exist. It runs as
        // well when a failed ASSERT left the test early, which is why tests set `initialized`
        // right after a successful initialize.
        if (initialized) uninitialize();
        peer.reset();
        profile.reset();
        wexley::setWaitScale(1.0);
    }
    // An ASSERT in here leaves only this function, so after a failed start the calling test still
    // runs on.
    void start() {
        peer = std::make_unique<SdkPeer>(profile->localAppData());
        ASSERT_EQ(initialize(getApi), 0) << dump();
        initialized = true;
        ASSERT_TRUE(peer->waitName("ReqEstablishConnection"));
        // The request reaching the peer doesn't mean that the plug-in has handled the answer yet.
        // Without this second wait a test could send events or expect an SFID too early.
        ASSERT_TRUE(waitFor([] {
            auto l = wexley::CPluginSDKListener::existing();
            return l && l->sdkConnected();
        }));
        peer->clear();
    }
    // Takes the host's lock, which isn't recursive, so it must not be called while a test holds
    // host().m.
    std::string dump() {
        std::lock_guard<std::mutex> g(host().m);
        std::string s;
        for (auto& l : host().logs) s += l + "\n";
        return s;
    }
    // The list is stored as a copy. A test that changes a call's state afterwards has to set the
    // list again for the host to report it.
    void setCalls(std::vector<Accessory_CallInfo_v1_0_t> calls) {
        std::lock_guard<std::mutex> g(host().m);
        host().callList = std::move(calls);
    }
    // The SDK's messages are handled in order: once the sentinel's answer came, so did the rest.
    void drain() {
        // The count is taken before sending, so answers from earlier drains aren't mistaken for
        // this one. Requests sent before the answer travel on the same socket and arrive ahead of
        // it, so a count of 0 after a drain means not sent, rather than not yet arrived.
        int before = peer->count("RespSFMuteStatus");
        peer->sendEvent("EvtGetSFMuteStatus");
        ASSERT_TRUE(peer->waitName("RespSFMuteStatus", before + 1));
    }
    std::string field(const std::string& name, const std::string& key, int index = 0) {
        int seen = 0;
        for (auto& r : peer->received()) {
            // The counter moves only on a message of the wanted name, so index 1 is the second
            // message of that name, whatever lies between.
            if (r.name != name || seen++ != index) continue;
            wexley::CSDKMessage m;
            m.fromXml(r.text.c_str());
            size_t open = r.text.find("<" + key + ">");
            if (open == std::string::npos) return "(absent)";
            // Steps over the name and its two brackets: for SFID that is 4 + 2 = 6 characters. The
            // value comes back as it was sent, with XML escapes still in it.
            size_t from = open + key.size() + 2;
            return r.text.substr(from, r.text.find("</" + key + ">") - from);
        }
        return "(no message)";
    }

    std::unique_ptr<Profile> profile;
    std::unique_ptr<SdkPeer> peer;
    std::string sdkDir;
    // True while an unload is still owed. A test that calls uninitialize itself clears it, or
    // TearDown would unload a second time.
    bool initialized = false;
};

TEST_F(WexleyTest, HandshakeAndSignIn) {
    // The second argument is the SFID this peer hands out. It is expected in the later requests,
    // but not in the first one, which is sent before the plug-in has been given it.
    peer = std::make_unique<SdkPeer>(profile->localAppData(), 1234);
    ASSERT_EQ(initialize(getApi), 0) << dump();
    initialized = true;
    ASSERT_TRUE(peer->waitName("ReqEstablishConnection"));
    EXPECT_EQ(peer->count("ReqEstablishConnection"), 1);
    EXPECT_EQ(field("ReqEstablishConnection", "ReqID"), "1");
    EXPECT_EQ(field("ReqEstablishConnection", "RedialSupport"), "Yes");
    EXPECT_EQ(field("ReqEstablishConnection", "OffHookSupport"), "Yes");
    EXPECT_EQ(field("ReqEstablishConnection", "MuteSupport"), "Yes");
    EXPECT_EQ(field("ReqEstablishConnection", "SFName"), "Norvel Torlix");
    EXPECT_EQ(field("ReqEstablishConnection", "SFIconImage"),
              profile->localAppData() + "\\Oskarn\\Earvane\\Images\\NorvelTorlix.ico");
    EXPECT_EQ(field("ReqEstablishConnection", "SFID"), "(absent)");
    EXPECT_TRUE(hostHas("registerCallbacks"));
    EXPECT_TRUE(logHas("Starting Oskarn Plugin::.Net Framework 4.5.2 Installed"));

    wexley::onPhoneRegistrationStatusChanged(ACCESSORY_PHONE_REGISTERED);
    // The repeated status is not a change and must not sign in again. The drain before the count
    // makes sure that a second request would have arrived.
    wexley::onPhoneRegistrationStatusChanged(ACCESSORY_PHONE_REGISTERED);
    ASSERT_TRUE(peer->waitName("ReqSFLoggedIn"));
    drain();
    EXPECT_EQ(peer->count("ReqSFLoggedIn"), 1);
    EXPECT_EQ(field("ReqSFLoggedIn", "SFID"), "1234");
    // Requests are numbered from 1 in the order of sending, and the connection request took the
    // first number.
    EXPECT_EQ(field("ReqSFLoggedIn", "ReqID"), "2");

    ASSERT_EQ(uninitialize(), 0);
    initialized = false;
    EXPECT_TRUE(peer->waitName("ReqTerminateConnection"));
    EXPECT_EQ(field("ReqTerminateConnection", "SFID"), "1234");
    EXPECT_TRUE(hostHas("unregisterCallbacks"));
}

TEST_F(WexleyTest, NetFrameworkFixtures) {
    // 378675 reads as 4.5.1 and one less as 4.5. An accepted 3.5 entry wins even when a 4.5.2
    // release is present. That entry needs install = 1 and a version of at least 3.5.21022.8, so
    // build part .7 fails, and so does a bare "3.5".
    struct Case {
        int release;     // -1: absent
        int install;     // -1: absent
        const char* version;
        const char* line;  // null: the test fails and initialize answers -1
    } cases[] = {
        {378675, -1, "", "Starting Oskarn Plugin::.Net Framework 4.5.1 Installed"},
        {378674, -1, "", "Starting Oskarn Plugin::.Net Framework 4.5 Installed"},
        {379893, -1, "", "Starting Oskarn Plugin::.Net Framework 4.5.2 Installed"},
        {-1, 1, "3.5.21022.8", "Starting Oskarn Plugin::.Net Framework 3.5 Installed"},
        {-1, 1, "3.5.30729.1", "Starting Oskarn Plugin::.Net Framework 3.5 Installed"},
        {379893, 1, "3.5.21022.8", "Starting Oskarn Plugin::.Net Framework 3.5 Installed"},
        {-1, 1, "3.5.21022.7", nullptr},
        {-1, 0, "3.5.21022.8", nullptr},
        {-1, 1, "3.5", nullptr},
        {-1, -1, "", nullptr},
    };
    for (const Case& c : cases) {
        profile.reset();
        resetHost();
        // A new profile for each row starts without the values of the row before, or without those
        // from SetUp, so a row marked -1 really has the value absent.
        profile = std::make_unique<Profile>();
        sdkDir = profile->root + "/sdk";
        profile->setSdkFolder(sdkDir);
        ::mkdir(sdkDir.c_str(), 0755);
        std::ofstream(sdkDir + "/NurvoSDK.exe") << "#!/bin/sh\nexit 0\n";
        ::chmod((sdkDir + "/NurvoSDK.exe").c_str(), 0755);
        if (c.release >= 0) profile->setRelease(static_cast<uint32_t>(c.release));
        if (c.install >= 0) profile->setNet35(static_cast<uint32_t>(c.install), c.version);
        // Belongs to this row alone and is declared before initialize, so it outlives the
        // uninitialize at the end of the row.
        SdkPeer p(profile->localAppData());
        int16_t r = initialize(getApi);
        if (c.line) {
            EXPECT_EQ(r, 0) << c.release << " " << c.version << dump();
            EXPECT_TRUE(logHas(c.line)) << c.release << " " << c.version << dump();
        } else {
            EXPECT_EQ(r, -1) << c.version;
            EXPECT_TRUE(logHas("Starting Oskarn Plugin::.Net Framework(3.5 or 4.5 or 4.5.1 or 4.5.2) not installed"));
            // The framework is tested before the host is asked to register anything, so a failure
            // here leaves nothing to undo.
            EXPECT_FALSE(hostHas("registerCallbacks"));
        }
        // Unloading answers 0 after a failed start too. `initialized` stays false throughout, so
        // TearDown doesn't unload again.
        EXPECT_EQ(uninitialize(), 0);
    }
}

TEST_F(WexleyTest, RefusedLoggerRegistersNothing) {
    {
        std::lock_guard<std::mutex> g(host().m);
        host().refuseLogger = true;
    }
    EXPECT_EQ(initialize(getApi), -1);
    // A host that refuses the logger must see no further recorded call, not even a registration
    // that is undone later.
    EXPECT_TRUE(hostCalls().empty());
    EXPECT_EQ(uninitialize(), 0);
}

TEST_F(WexleyTest, BadPortFileFailsWithoutConnecting) {
    std::string dir = profile->localAppData() + "/Oskarn/SDKCore";
    std::system(("mkdir -p '" + dir + "'").c_str());
    // In turn: an empty file, a port below the valid range, one above 65535, a missing port
    // element, and a port element under a root of the wrong name.
    for (const char* content : {"", "<NurvoSFSDK><PortNumber>0</PortNumber></NurvoSFSDK>",
                                "<NurvoSFSDK><PortNumber>70000</PortNumber></NurvoSFSDK>",
                                "<NurvoSFSDK><Other>5</Other></NurvoSFSDK>", "<Else><PortNumber>5</PortNumber></Else>"}) {
        resetHost();
        std::ofstream(dir + "/NurvoSFSDK.dat") << content;
        EXPECT_EQ(initialize(getApi), -1) << content;
        EXPECT_TRUE(logHas("Plugin Core Initialisation failed..")) << content;
        // A port that can't be used has to be turned down before the connection attempt is even
        // logged.
        EXPECT_FALSE(logHas("Trying to connect on Port no....")) << content;
        // This failure comes later in initialize than a missing framework does: the callbacks are
        // already registered and have to be taken back.
        EXPECT_TRUE(hostHas("unregisterCallbacks"));
        EXPECT_EQ(uninitialize(), 0);
    }
}

TEST_F(WexleyTest, MirrorScenarios) {
    start();
    // First incoming call: announced as the first, the mirror restarts from it.
    auto in1 = call(11, CALL_STATE_INCOMING, CALL_DIRECTION_INCOMING, "5001");
    // The callbacks get the call that changed and the list of current calls. The list points at
    // the same object, so changing in1.callState below changes both.
    Accessory_CallInfo_v1_0_t* one[] = {&in1};
    wexley::onIncoming(&in1, one, 1);
    ASSERT_TRUE(peer->waitName("ReqFirstIncomingCall"));
    EXPECT_EQ(field("ReqFirstIncomingCall", "CallID"), "11");
    EXPECT_EQ(field("ReqFirstIncomingCall", "CallerName"), "5001");
    {
        // The callbacks change the mirror under this lock, so the block must end before the next
        // one is called from this thread.
        std::lock_guard<std::mutex> g(wexley::mirror().m);
        EXPECT_EQ(wexley::mirror().callCount, 1);
        EXPECT_EQ(wexley::mirror().reportedCalls, std::vector<int>{11});
    }
    // The same call again is not announced twice.
    wexley::onIncoming(&in1, one, 1);
    // Answered at the softphone, held, resumed, ended there.
    wexley::onOffHook(&in1, one, 1);
    ASSERT_TRUE(peer->waitName("ReqInCallAccepted"));
    EXPECT_EQ(field("ReqInCallAccepted", "HSSTATUS"), "0");
    in1.callState = CALL_STATE_CONNECTED;
    wexley::onConnected(&in1, one, 1);
    in1.callState = CALL_STATE_HELD;
    wexley::onHold(&in1, one, 1);
    ASSERT_TRUE(peer->waitName("ReqCallHeld"));
    in1.callState = CALL_STATE_CONNECTED;
    // The same callback has two meanings. The first connect follows the off-hook and sends
    // nothing, while this one follows a hold and is reported as a resume.
    wexley::onConnected(&in1, one, 1);
    ASSERT_TRUE(peer->waitName("ReqHeldCallResumed"));
    EXPECT_EQ(field("ReqHeldCallResumed", "CallID"), "11");
    wexley::onOnHook(&in1, one, 1);
    ASSERT_TRUE(peer->waitName("ReqCallEnded"));
    drain();
    // Comparing the whole sequence also proves what was not sent: no second announcement of call
    // 11 and nothing for its first connect. The last entry is the drain's own answer.
    EXPECT_EQ(peer->names(), (std::vector<std::string>{"ReqFirstIncomingCall", "ReqInCallAccepted", "ReqCallHeld",
                                                       "ReqHeldCallResumed", "ReqCallEnded", "RespSFMuteStatus"}));

    // An incoming call while an outgoing one rings waits until that one connects.
    peer->clear();
    auto out = call(21, CALL_STATE_REMOTE_ALERTING, CALL_DIRECTION_OUTGOING, "6002");
    Accessory_CallInfo_v1_0_t* o[] = {&out};
    wexley::onRemoteAlerting(&out, o, 1);
    ASSERT_TRUE(peer->waitName("ReqOutgoingCall"));
    auto in2 = call(22, CALL_STATE_INCOMING, CALL_DIRECTION_INCOMING, "7003");
    Accessory_CallInfo_v1_0_t* both[] = {&out, &in2};
    wexley::onIncoming(&in2, both, 2);
    drain();
    EXPECT_EQ(peer->count("ReqIncomingCall"), 0);
    out.callState = CALL_STATE_CONNECTED;
    wexley::onConnected(&out, both, 2);
    ASSERT_TRUE(peer->waitName("ReqIncomingCall"));
    EXPECT_EQ(field("ReqIncomingCall", "CallID"), "22");
    // Kept in a variable so that both iterators below belong to one vector, as names() may return
    // a new one on each call.
    auto names = peer->names();
    // The outgoing call is accepted first and the waiting one announced after it, and not as a
    // first call, because call 21 is still there.
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"ReqOutCallAccepted", "ReqIncomingCall"}));

    // Taken off hook without ever ringing (do not disturb).
    peer->clear();
    wexley::onActiveDeviceChanged(ACCESSORY_HEADSET, kHeadset.c_str(), "Headset");
    ASSERT_TRUE(peer->waitName("ReqActiveDeviceChanged"));
    EXPECT_EQ(field("ReqActiveDeviceChanged", "HeadsetPath"), "PID_0A1B");
    // With a headset active the status is 1. The off-hook earlier in this test, before any headset
    // was reported, carried 0.
    EXPECT_EQ(field("ReqActiveDeviceChanged", "HSSTATUS"), "1");
    // The same headset again sends nothing.
    wexley::onActiveDeviceChanged(ACCESSORY_HEADSET, kHeadset.c_str(), "Headset");
    // Call 31 never went through onIncoming, so the mirror has not announced it, and its off-hook
    // is reported under a name of its own.
    auto dnd = call(31, CALL_STATE_OFFHOOK, CALL_DIRECTION_INCOMING);
    Accessory_CallInfo_v1_0_t* d[] = {&dnd};
    wexley::onOffHook(&dnd, d, 1);
    ASSERT_TRUE(peer->waitName("ReqDNDIncomingCallAccepted"));
    EXPECT_EQ(field("ReqDNDIncomingCallAccepted", "HSSTATUS"), "1");
    drain();
    EXPECT_EQ(peer->count("ReqActiveDeviceChanged"), 1);

    // Muting with every call held sends nothing.
    {
        std::lock_guard<std::mutex> g(host().m);
        host().microphoneMuted = 1;
    }
    {
        std::lock_guard<std::mutex> g(wexley::mirror().m);
        // Calls from the steps above may still be in the mirror. Clearing both counters directly
        // leaves no call that isn't held, without playing each one to its end.
        wexley::mirror().callCount = 0;
        wexley::mirror().heldCalls.clear();
    }
    wexley::onMicrophoneAudioMute();
    drain();
    EXPECT_EQ(peer->count("ReqMuteHeadset"), 0);
}

TEST_F(WexleyTest, CallEndedAtTheHeadsetIsNotEchoed) {
    start();
    auto in = call(41, CALL_STATE_INCOMING, CALL_DIRECTION_INCOMING);
    Accessory_CallInfo_v1_0_t* one[] = {&in};
    wexley::onIncoming(&in, one, 1);
    ASSERT_TRUE(peer->waitName("ReqFirstIncomingCall"));
    // Answered at the headset: no echo of the softphone's off-hook or connect.
    setCalls({in});
    peer->sendEvent("EvtInCallAccepted", {{"CallID", "41"}, {"HeadsetPath", kHeadset}});
    // The host call shows that the event was taken in. If the callbacks below ran earlier, the
    // plug-in could take them for actions at the softphone and report them.
    ASSERT_TRUE(waitFor([] { return hostHas("answerCall " + kHeadset); }));
    in.callState = CALL_STATE_CONNECTED;
    setCalls({in});
    wexley::onOffHook(&in, one, 1);
    wexley::onConnected(&in, one, 1);
    // Ended at the headset.
    peer->sendEvent("EvtCallEnded", {{"CallID", "41"}, {"HeadsetPath", kHeadset}});
    ASSERT_TRUE(waitFor([] { return hostHas("endCall " + kHeadset); }));
    // The host drops the call before it reports the on-hook, so its list and the mirror can agree
    // again at zero calls.
    setCalls({});
    wexley::onOnHook(&in, one, 1);
    drain();
    EXPECT_EQ(peer->count("ReqInCallAccepted"), 0);
    EXPECT_EQ(peer->count("ReqCallEnded"), 0);
    // Held to the end of the test body and given back before TearDown unloads the plug-in.
    std::lock_guard<std::mutex> g(wexley::mirror().m);
    EXPECT_EQ(wexley::mirror().callCount, 0);
}

// Unloaded while the handler of EvtCallEnded waits for the host's call list to
// match: every wait ends at once and no host call follows.
TEST_F(WexleyTest, UnloadRightAfterCallEndedEndsEveryWaitAndCallsNoHost) {
    start();
    auto in = call(42, CALL_STATE_CONNECTED, CALL_DIRECTION_INCOMING);
    // The host lists two calls while the mirror has been told of none. The counts differ, so the
    // handler starts waiting before it would call endCall.
    setCalls({in, call(43, CALL_STATE_CONNECTED, CALL_DIRECTION_INCOMING)});
    // Waits as long as specified, and three times that: a stall would take minutes.
    wexley::setWaitScale(3.0);
    peer->sendEvent("EvtCallEnded", {{"CallID", "42"}, {"HeadsetPath", kHeadset}});
    // The log line is the sign that the handler is inside its wait. Unloading sooner might miss
    // the state this test is about.
    ASSERT_TRUE(waitFor([this] { return dump().find("Waiting to noofCalls get same..") != std::string::npos; },
                        std::chrono::seconds(20)))
        << dump();
    std::promise<int16_t> result;
    auto done = result.get_future();
    // Unloading runs on a thread of its own so that the time it takes can be limited. Called
    // directly, a stall would hang the test instead of failing it.
    std::thread unloader([&result] { result.set_value(uninitialize()); });
    initialized = false;
    // Noted before the join, since after the join the result is there however long it took.
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    unloader.join();
    ASSERT_TRUE(returned) << "uninitialize waited for the handler's waits";
    EXPECT_EQ(done.get(), 0);
    std::lock_guard<std::mutex> g(host().m);
    EXPECT_EQ(std::count_if(host().calls.begin(), host().calls.end(),
                            [](const std::string& c) { return c.rfind("endCall", 0) == 0; }),
              0);
    ASSERT_FALSE(host().calls.empty());
    // With the unregistration as the last recorded call, the handler made no host call once it was
    // let go. The check for an empty list above is needed because back() has no meaning on one.
    EXPECT_EQ(host().calls.back(), "unregisterCallbacks");
}

TEST_F(WexleyTest, SdkEventsBecomeHostCalls) {
    start();
    const std::string dev = kHeadset;
    struct Case {
        const char* event;
        Fields fields;
        std::vector<std::string> host;
    } cases[] = {
        {"EvtMuteSoftphone", {{"HeadsetPath", dev}}, {"micAudioMute " + dev}},
        {"EvtUnmuteSoftphone", {{"HeadsetPath", dev}}, {"micAudioUnmute " + dev}},
        {"EvtInCallRejected", {{"CallID", "5"}, {"HeadsetPath", dev}}, {"rejectCall " + dev}},
        {"EvtInCallAcceptedOnOffhook", {{"HeadsetPath", dev}}, {"answerCall " + dev}},
        {"EvtCallOnHold", {{"CallID", "5"}, {"HeadsetPath", dev}}, {"hold " + dev}},
        {"EvtHeldCallResumed", {{"CallID", "5"}, {"HeadsetPath", dev}}, {"resume " + dev}},
        {"EvtHeadsetConnected", {}, {}},
        {"AckCallHeld", {}, {}},
        {"SomethingElse", {}, {}},
    };
    // Both records are cleared before each event and compared whole after the drain, so an extra
    // host call or an unasked reply fails the row. The last three rows expect no host call at all.
    for (const Case& c : cases) {
        resetHost();
        peer->clear();
        peer->sendEvent(c.event, c.fields);
        drain();
        EXPECT_EQ(hostCalls(), c.host) << c.event;
        EXPECT_EQ(peer->names(), std::vector<std::string>{"RespSFMuteStatus"}) << c.event;
    }
    EXPECT_TRUE(logHas("Unknown Message."));

    // Off hook with nothing ringing: the host is brought forward and told nothing was answered.
    peer->clear();
    resetHost();
    // The count runs on for the life of the process, so it is compared with its value before the
    // event.
    int before = win32::foregroundRequests();
    peer->sendEvent("EvtOffHook", {{"IDForResponse", "17"}, {"HeadsetPath", dev}});
    ASSERT_TRUE(peer->waitName("RespOffHook"));
    EXPECT_EQ(field("RespOffHook", "ReturnCode"), "1");
    EXPECT_EQ(field("RespOffHook", "IDForResponse"), "17");
    EXPECT_EQ(win32::foregroundRequests(), before + 1);
    drain();
    EXPECT_EQ(hostCalls(), std::vector<std::string>{"activeDeviceChanged " + dev});
    // Later responses carry that IDForResponse; the mute state follows the host.
    {
        std::lock_guard<std::mutex> g(host().m);
        host().microphoneMuted = 1;
    }
    drain();
    // Index 1 is the answer to the second drain since the peer was cleared. Its event carried no
    // IDForResponse, so the 17 was remembered from EvtOffHook.
    EXPECT_EQ(field("RespSFMuteStatus", "IDForResponse", 1), "17");
    EXPECT_EQ(field("RespSFMuteStatus", "Mute", 1), "Yes");
    EXPECT_EQ(field("RespSFMuteStatus", "SFID", 1), "1234");

    // Redial with nothing dialled since start: refused at once.
    peer->clear();
    peer->sendEvent("EvtRedialLastUser", {{"IDForResponse", "18"}});
    ASSERT_TRUE(peer->waitName("RespRedialLastUser"));
    EXPECT_EQ(field("RespRedialLastUser", "ReturnCode"), "1");
    EXPECT_EQ(field("RespRedialLastUser", "IDForResponse"), "18");

    // A redial that rings out is confirmed and announced.
    auto out = call(51, CALL_STATE_REMOTE_ALERTING, CALL_DIRECTION_OUTGOING, "6002");
    Accessory_CallInfo_v1_0_t* o[] = {&out};
    // Rings out and ends one call, which gives the plug-in a number to redial. The records are
    // cleared afterwards, so its own ReqOutgoingCall isn't counted below.
    wexley::onRemoteAlerting(&out, o, 1);
    wexley::onOnHook(&out, o, 1);
    peer->clear();
    resetHost();
    // Plays the host: once asked to redial, it reports a new outgoing call. The plug-in's handler
    // waits for that report on the link's thread, so it has to come from another one.
    std::thread echo([&] {
        waitFor([] { return hostHas("redial " + kHeadset); });
        auto again = call(52, CALL_STATE_REMOTE_ALERTING, CALL_DIRECTION_OUTGOING, "6002");
        Accessory_CallInfo_v1_0_t* a[] = {&again};
        wexley::onRemoteAlerting(&again, a, 1);
    });
    peer->sendEvent("EvtRedialLastUser", {{"IDForResponse", "19"}, {"HeadsetPath", dev}});
    echo.join();
    ASSERT_TRUE(peer->waitName("ReqOutgoingCall"));
    drain();
    EXPECT_EQ(peer->count("RespRedialLastUser"), 1);
    EXPECT_EQ(field("RespRedialLastUser", "ReturnCode"), "0");
    // The number comes from the host's report of call 52, as the event itself carried none.
    EXPECT_EQ(field("RespRedialLastUser", "CallPlacedTo"), "6002");
}

TEST_F(WexleyTest, CoalescedAndSplitMessagesAreAllHandled) {
    start();
    resetHost();
    const std::string dev = kHeadset;
    // One send holds three documents, so a reader that took a single document per receive would
    // lose or delay the last two.
    peer->send(SdkPeer::event("EvtMuteSoftphone", {{"HeadsetPath", dev}}) +
               SdkPeer::event("EvtUnmuteSoftphone", {{"HeadsetPath", dev}}) +
               SdkPeer::event("EvtMuteSoftphone", {{"HeadsetPath", dev}}));
    drain();
    EXPECT_EQ(hostCalls(), (std::vector<std::string>{"micAudioMute " + dev, "micAudioUnmute " + dev,
                                                     "micAudioMute " + dev}));
    // Longer than one receive, and sent in two pieces.
    resetHost();
    std::string longPath = "USB\\VID_1B3F&PID_0A1B&" + std::string(1500, 'z');
    std::string big = SdkPeer::event("EvtMuteSoftphone", {{"HeadsetPath", longPath}});
    peer->send(big.substr(0, 700));
    // The pause keeps the two sends from being joined on the way, so the first 700 bytes arrive as
    // an unfinished document.
    std::this_thread::sleep_for(50ms);
    peer->send(big.substr(700));
    drain();
    // The device path is cut to 511 characters before it reaches the host: the 22 leading ones and
    // 489 of the 1500 fillers.
    EXPECT_EQ(hostCalls(), std::vector<std::string>{"micAudioMute " + longPath.substr(0, 511)});
}

// A peer that trickles a long document byte by byte still gets it handled whole; one
// past the cap is dropped with a log line and the link goes on with the next.
TEST_F(WexleyTest, TrickledAndOversizedDocuments) {
    start();
    resetHost();
    std::string longPath = "USB\\VID_1B3F&PID_0A1B&" + std::string(60000, 'z');
    std::string big = SdkPeer::event("EvtMuteSoftphone", {{"HeadsetPath", longPath}});
    // Guards the test itself: if the cap were lowered below this size, the checks below would fail
    // for the wrong reason.
    ASSERT_LE(big.size(), wexley::MessageCutter::kMaxDocument);
    for (char c : big) peer->send(std::string(1, c));
    drain();
    EXPECT_EQ(hostCalls(), std::vector<std::string>{"micAudioMute " + longPath.substr(0, 511)});

    resetHost();
    std::string tooLong = "USB\\VID_1B3F&PID_0A1B&" + std::string(wexley::MessageCutter::kMaxDocument, 'z');
    peer->send(SdkPeer::event("EvtMuteSoftphone", {{"HeadsetPath", tooLong}}));
    // Follows the dropped document directly and has to come through, which shows that the link
    // finds its place in the stream again.
    peer->sendEvent("EvtUnmuteSoftphone", {{"HeadsetPath", kHeadset}});
    drain();
    EXPECT_TRUE(logHas("Message from SDK too long, dropped."));
    EXPECT_EQ(hostCalls(), std::vector<std::string>{"micAudioUnmute " + kHeadset});

    // An event inside the rest of an oversized document is part of it, not a message.
    resetHost();
    // Written by hand so that a whole event can sit inside the root. The filler alone is longer
    // than the cap, so the skipping has begun well before that event arrives.
    peer->send("<EvtOffHook><HeadsetPath>" + tooLong + std::string(4096, 'z') + "</HeadsetPath>" +
               SdkPeer::event("EvtMuteSoftphone", {{"HeadsetPath", "smuggled"}}) + "</EvtOffHook>\n");
    peer->sendEvent("EvtUnmuteSoftphone", {{"HeadsetPath", kHeadset}});
    drain();
    EXPECT_EQ(hostCalls(), std::vector<std::string>{"micAudioUnmute " + kHeadset});
}

// Atomic because the handler runs on the link's thread while the test's thread reads the count.
std::atomic<int> gInterrupts{0};
void countInterrupt(int) { ++gInterrupts; }

// The plug-in's end of the link: the socket whose peer is the SDK's port.
int pluginSocket(int sdkPort) {
    DIR* d = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        int fd = std::atoi(e->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // Files that aren't connected sockets fail this call and are passed over. The peer's
        // accepted socket lives in this process too, but its far end is the plug-in's own port, so
        // it doesn't match.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == sdkPort)
            found = fd;
    }
    if (d) ::closedir(d);
    return found;
}

// The thread blocked in recvfrom on `fd`, or 0.
pid_t threadReceivingOn(int fd) {
    char want[32];
    // The kernel lists the call number in decimal and then the arguments in hex, as in "45 0x7 "
    // for descriptor 7 on x86-64. The trailing blank keeps 0x1 from matching 0x1f.
    std::snprintf(want, sizeof want, "%d 0x%x ", SYS_recvfrom, fd);
    DIR* d = ::opendir("/proc/self/task");
    pid_t found = 0;
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::ifstream f("/proc/self/task/" + std::string(e->d_name) + "/syscall");
        std::string line;
        std::getline(f, line);
        if (line.rfind(want, 0) == 0) found = std::atoi(e->d_name);
    }
    if (d) ::closedir(d);
    return found;
}

// A signal whose handler does not restart calls interrupts the link's receive; the
// link keeps listening.
TEST_F(WexleyTest, InterruptedReceiveKeepsTheLink) {
    struct sigaction sa {}, old{};
    sa.sa_handler = countInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    // Installed before the link's thread exists, so no signal can meet the default action, which
    // would end the process.
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    start();
    resetHost();
    const int fd = pluginSocket(peer->port());
    ASSERT_GE(fd, 0);
    for (int i = 1; i <= 3; ++i) {
        pid_t tid = 0;
        // The signal has to find the thread inside the receive. Sent between two receives, it
        // would run the handler but interrupt nothing.
        ASSERT_TRUE(waitFor([&] { return (tid = threadReceivingOn(fd)) != 0; }));
        // Aimed at that one thread, as a signal to the whole process could be delivered to any of
        // them.
        ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1), 0);
        // Waits until the handler has run before the next round looks for the thread again, so
        // three separate receives are interrupted.
        ASSERT_TRUE(waitFor([&] { return gInterrupts.load() >= i; }));
    }
    peer->sendEvent("EvtMuteSoftphone", {{"HeadsetPath", kHeadset}});
    drain();
    EXPECT_EQ(hostCalls(), std::vector<std::string>{"micAudioMute " + kHeadset});
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(WexleyTest, SdkProcessStartedFoundAndLinkedForReal) {
    // A real process takes real time to start, so the waits are not shortened here.
    wexley::setWaitScale(1.0);
    std::string fake = FAKE_SDK_PATH;
    std::string folder = fake.substr(0, fake.rfind('/'));
    // The plug-in is given just the folder and looks for the program under this name, so the build
    // has to supply it so.
    ASSERT_EQ(fake.substr(fake.rfind('/') + 1), "NurvoSDK.exe");
    // A process left from elsewhere would also match the folder and upset the count of exactly one
    // at the end.
    if (!processesWith(folder + "/NurvoSDK.exe").empty()) GTEST_SKIP() << "another fake SDK runs";
    profile->setSdkFolder(folder);
    // The stand-in's socket and port file made ahead, as tools/fake-sdk/sdk-socket
    // does: the plug-in reads the port file a fixed second after starting the
    // process, which a busy machine may not give the stand-in to get there.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the process
    ASSERT_GE(listener, 0);
    // Closes the socket and clears the variable on every way out, including an ASSERT that fails
    // halfway. Otherwise later child processes would see a stale descriptor number.
    struct Handed {
        int fd;
        ~Handed() {
            ::unsetenv("FAKE_SDK_LISTEN_FD");
            ::close(fd);
        }
    } handed{listener};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still 0, so the system picks a free one, and getsockname reads back which. That
    // number goes into the port file.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here on connections queue up, so the plug-in can connect even before the process gets
    // round to accepting.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::mkdir((profile->localAppData() + "/Oskarn").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((profile->localAppData() + "/Oskarn/SDKCore").c_str(), 0755), 0);
    std::ofstream(profile->localAppData() + "/Oskarn/SDKCore/NurvoSFSDK.dat")
        << "<NurvoSFSDK><PortNumber>" << ntohs(addr.sin_port) << "</PortNumber></NurvoSFSDK>\n";
    ::setenv("FAKE_SDK_LISTEN_FD", std::to_string(listener).c_str(), 1);
    std::string log = profile->root + "/sdk.log";
    ::setenv("FAKE_SDK_LOG", log.c_str(), 1);
    ::setenv("FAKE_SDK_SFID", "4321", 1);
    std::string control = profile->root + "/sdk.ctl";
    ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
    ::setenv("FAKE_SDK_CONTROL", control.c_str(), 1);
    ASSERT_EQ(initialize(getApi), 0) << dump();
    initialized = true;
    EXPECT_TRUE(logHas("CPluginCore::startPluginSDK:: NurvoSDK Start"));
    EXPECT_TRUE(wexley::CPluginUtility::IsPluginSDKRunning());
    // Opens the file afresh each time, because another process is still writing to it.
    auto readLog = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(waitFor([&] { return readLog().find("recv ReqEstablishConnection ReqID=1") != std::string::npos; }))
        << readLog();
    ASSERT_TRUE(waitFor([] {
        auto l = wexley::CPluginSDKListener::existing();
        return l && l->sdkConnected();
    }));
    // Scripted events, two coalesced into one write and one split across two.
    {
        // Opening the pipe for writing blocks until the process has opened it for reading. The end
        // of the block flushes the script and closes the pipe.
        std::ofstream ctl(control);
        ctl << "batch 2\nsend EvtMuteSoftphone HeadsetPath=pid_9\nsend EvtUnmuteSoftphone HeadsetPath=pid_9\n"
               "split\nsend EvtGetSFMuteStatus\n";
    }
    ASSERT_TRUE(waitFor([&] { return readLog().find("recv RespSFMuteStatus") != std::string::npos; })) << readLog();
    // The registration is in the list because the host was not reset after initialize.
    EXPECT_EQ(hostCalls(), (std::vector<std::string>{"registerCallbacks", "micAudioMute pid_9", "micAudioUnmute pid_9"}));
    ASSERT_EQ(uninitialize(), 0);
    initialized = false;
    // Nobody signs in here, so the termination is the second request and gets number 2. The SFID
    // is the one passed in through the environment.
    EXPECT_TRUE(waitFor([&] { return readLog().find("recv ReqTerminateConnection ReqID=2 SFID=4321") != std::string::npos; }))
        << readLog();
    // The SDK outlives a plug-in whose link came up.
    auto running = processesWith(folder + "/NurvoSDK.exe");
    EXPECT_EQ(running.size(), 1u);
    for (int pid : running) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);  // started by this process: gone before the next test looks
    }
    ::unsetenv("FAKE_SDK_LOG");
    ::unsetenv("FAKE_SDK_SFID");
    ::unsetenv("FAKE_SDK_CONTROL");
}

TEST_F(WexleyTest, SdkProcessEndedThroughItsHandleWhenTheLinkFails) {
    // An SDK that never writes its port file.
    std::ofstream(sdkDir + "/NurvoSDK.exe") << "#!/bin/sh\nsleep 30\n";
    // The script keeps the executable bit it got in SetUp, since rewriting a file doesn't change
    // its mode. No peer exists either, so the port file never appears and initialize gives up.
    ASSERT_EQ(initialize(getApi), -1);
    EXPECT_TRUE(logHas("Trying to exit SDK process ......."));
    EXPECT_TRUE(logHas("exit SDK process success......."));
    // The shell's command line holds the script's path, so it is found while it lives. It would
    // sleep for 30 seconds by itself, so an early end is the plug-in's doing.
    EXPECT_TRUE(waitFor([&] { return processesWith(sdkDir + "/NurvoSDK.exe").empty(); }));
    EXPECT_TRUE(hostHas("unregisterCallbacks"));
    EXPECT_EQ(uninitialize(), 0);
}

}  // namespace
