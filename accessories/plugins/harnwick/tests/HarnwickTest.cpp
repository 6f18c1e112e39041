// Harnwick as its host loads it: the module from the plug-in folder, a host that
// hands out recording tables, and the fake vendor runtime beside the module,
// steered through its control interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "faketarnby/Control.h"
#include "RecordingHost.h"
#include "fennick/AccessoryPluginAPI.h"
#include "win32/Rendezvous.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
const std::string kDir = HARNWICK_PLUGIN_DIR;
const char* kPresence = "Global\\BDA8E61F-CF29-4b7a-95B5-2CC7D1EFA5E6";
const char* kVendorDevice = "\\\\?\\hid#vid_2e4a&pid_a1c3&mi_00#7&2a3b&0&0000";

// ---- the host ----
using plugintest::clearHost;
using plugintest::getApi;
using plugintest::hostCalls;
using plugintest::hostHas;
using plugintest::logHas;
plugintest::Host& gHost = plugintest::host();

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// ---- the fake runtime, through its control interface ----
struct Runtime {
    void* lib = nullptr;
    template <typename F>
    F fn(const char* name) {
        return reinterpret_cast<F>(::dlsym(lib, name));
    }
    std::string journal() {
        auto j = fn<size_t (*)(char*, size_t)>("fakeTarnbyJournal");
        std::string s(j(nullptr, 0) + 1, '\0');
        j(&s[0], s.size());
        s.resize(s.size() - 1);
        return s;
    }
    bool has(const std::string& line) { return ("\n" + journal()).find("\n" + line + "\n") != std::string::npos; }
    bool contains(const std::string& part) { return journal().find(part) != std::string::npos; }
    void clear() { fn<void (*)()>("fakeTarnbyClearJournal")(); }
    int press(int code, int call, const char* device = kVendorDevice, const char* k1 = "", const char* k2 = "") {
        return fn<int (*)(int, int, const char*, const char*, const char*)>("fakeTarnbyFireCallState")(code, call, device,
                                                                                                        k1, k2);
    }
};

// A separate process that holds the presence name until it is killed.
pid_t holdPresence() {
    // The plug-in holds the name itself for a moment during each check: retry.
    const char* script =
        "import socket,time\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
        "while True:\n"
        "    try:\n"
        "        s.bind('\\0Global\\\\BDA8E61F-CF29-4b7a-95B5-2CC7D1EFA5E6')\n"
        "        break\n"
        "    except OSError:\n"
        "        time.sleep(0.01)\n"
        "s.listen(1)\n"
        "time.sleep(120)\n";
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) return -1;
    // Held once the name answers for longer than one of the plug-in's own checks.
    if (!waitFor([] { return win32::Rendezvous::exists(kPresence); }, 30000ms)) return -1;
    std::this_thread::sleep_for(50ms);
    if (!win32::Rendezvous::exists(kPresence)) return -1;
    return pid;
}
void release(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

Accessory_CallInfo_v1_0_t callRecord(int id, int state, const char* number = "5001", const char* name = "Alice") {
    Accessory_CallInfo_v1_0_t c{};
    c.callId = id;
    c.callState = state;
    c.callDirection = CALL_DIRECTION_INCOMING;
    std::snprintf(c.remotePartyNumber, sizeof c.remotePartyNumber, "%s", number);
    std::snprintf(c.remotePartyName, sizeof c.remotePartyName, "%s", name);
    return c;
}

class HarnwickTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearHost();
        {
            std::lock_guard<std::mutex> g(gHost.m);
            gHost.microphoneMuted = 0;
            gHost.activeDeviceResult = 0;
            gHost.refuseLogger = false;
        }
        rt.lib = ::dlopen((kDir + "/libTarnby.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(rt.lib, nullptr) << ::dlerror();
        rt.fn<void (*)()>("fakeTarnbyReset")();
        rt.fn<void (*)(const char*)>("fakeTarnbySetDevices")(kVendorDevice);
        ::unsetenv("TOLQ_VERSION_NOTES");
    }
    void TearDown() override {
        unload();
        if (rt.lib) ::dlclose(rt.lib);
        for (auto& d : tempDirs) std::system(("rm -rf '" + d + "'").c_str());
    }
    void load(const std::string& path = kDir + "/libHarnwick.so") {
        plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << ::dlerror();
        auto init = reinterpret_cast<Accessory_InitializeFunc_t>(::dlsym(plugin, "initialize"));
        ASSERT_NE(init, nullptr);
        ASSERT_EQ(init(getApi), 0);
    }
    void unload() {
        if (!plugin) return;
        auto uninit = reinterpret_cast<Accessory_UninitializeFunc_t>(::dlsym(plugin, "uninitialize"));
        EXPECT_EQ(uninit(), 0);
        ::dlclose(plugin);
        plugin = nullptr;
    }
    // Loaded and connected to host and runtime.
    void connect() {
        load();
        ASSERT_TRUE(waitFor([] { return logHas("Connected to Tarnby3G successfully"); })) << dumpLogs();
    }
    Accessory_Callbacks_v1_0_t* callbacks() {
        std::lock_guard<std::mutex> g(gHost.m);
        return gHost.callbacks;
    }
    std::string dumpLogs() {
        std::lock_guard<std::mutex> g(gHost.m);
        std::string s;
        for (auto& l : gHost.logs) s += l + "\n";
        return s + "journal:\n" + rt.journal();
    }
    std::string tempDir(const std::string& name) {
        char templ[] = "/tmp/harnwick-XXXXXX";
        std::string base = ::mkdtemp(templ);
        tempDirs.push_back(base);
        std::string dir = base + "/" + name;
        std::system(("mkdir -p '" + dir + "'").c_str());
        return dir;
    }
    // An incoming call offered by the host and shown by the runtime.
    void offerCall(int id) {
        auto c = callRecord(id, CALL_STATE_INCOMING);
        Accessory_CallInfo_v1_0_t* all[] = {&c};
        callbacks()->onIncoming(&c, all, 1);
        ASSERT_TRUE(waitFor([&] { return rt.contains("incoming call=" + std::to_string(id)); })) << dumpLogs();
    }
    // Events are handled in order: once the sentinel's host call is there, so is
    // everything queued before it.
    void drain() {
        rt.press(23, -1);
        ASSERT_TRUE(waitFor([] { return hostHas(std::string("rejectCall ") + kVendorDevice); })) << dumpLogs();
        std::lock_guard<std::mutex> g(gHost.m);
        auto& v = gHost.calls;
        v.erase(std::remove(v.begin(), v.end(), std::string("rejectCall ") + kVendorDevice), v.end());
    }

    Runtime rt;
    void* plugin = nullptr;
    std::vector<std::string> tempDirs;
};

TEST_F(HarnwickTest, PresenceHeldElsewhereKeepsThePlugInDisconnected) {
    pid_t holder = holdPresence();
    ASSERT_GT(holder, 0);
    load();
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(hostHas("registerCallbacks"));
    EXPECT_FALSE(rt.has("init"));

    release(holder);
    auto released = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return rt.has("registerEvents"); }, 4000ms)) << dumpLogs();
    EXPECT_LE(std::chrono::steady_clock::now() - released, 2500ms);
    EXPECT_TRUE(hostHas("registerCallbacks"));
    EXPECT_TRUE(rt.has("setPluginState 77 2"));

    holder = holdPresence();
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(waitFor([] { return hostHas("unregisterCallbacks"); }, 4000ms)) << dumpLogs();
    EXPECT_TRUE(rt.has("setPluginState 77 5"));
    EXPECT_TRUE(rt.has("shutdown"));
    EXPECT_TRUE(logHas("Disconnected from Tarnby3G successfully"));
    release(holder);
    // Connects again with a new event thread.
    clearHost();
    ASSERT_TRUE(waitFor([] { return hostHas("registerCallbacks"); }, 4000ms));
    ASSERT_TRUE(waitFor([] { return logHas("Connected to Tarnby3G successfully"); }));
    offerCall(4);
}

// A connect that fails before the event thread starts, a disconnect, and a good
// connect: the new event thread handles the host's events.
TEST_F(HarnwickTest, AFailedConnectLeavesNothingForTheNextEventThread) {
    {
        std::lock_guard<std::mutex> g(gHost.m);
        gHost.refuseLogger = true;
        gHost.loggerRequests = 0;
    }
    load();
    ASSERT_TRUE(waitFor([] {
        std::lock_guard<std::mutex> g(gHost.m);
        return gHost.loggerRequests > 0;
    }));
    pid_t holder = holdPresence();
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(waitFor([] { return hostHas("unregisterCallbacks"); }, 6000ms)) << dumpLogs();
    {
        std::lock_guard<std::mutex> g(gHost.m);
        gHost.refuseLogger = false;
    }
    release(holder);
    ASSERT_TRUE(waitFor([] { return logHas("Connected to Tarnby3G successfully"); }, 6000ms)) << dumpLogs();
    offerCall(6);
    EXPECT_FALSE(logHas("Stopping QrnTorlixPlugin::pluginThread()..."));
}

// The runtime delivers headset events on its own threads up to the moment the
// plug-in unloads: what it unregistered is never called after it was freed.
TEST_F(HarnwickTest, UnloadWhileTheRuntimeDeliversEvents) {
    connect();
    // Each event is held between the runtime taking its target and calling it.
    rt.fn<void (*)(int)>("fakeTarnbySetDeliveryPause")(20);
    std::atomic<bool> stop{false};
    auto fire = rt.fn<int (*)(int, const char*)>("fakeTarnbyFireManagerEvent");
    std::thread runtimeThread([&] {
        while (!stop.load()) {
            rt.press(23, -1);
            fire(23, kVendorDevice);
        }
    });
    std::this_thread::sleep_for(50ms);  // events flowing
    unload();
    stop = true;
    runtimeThread.join();
    EXPECT_TRUE(rt.has("unregisterEvents"));
    EXPECT_TRUE(rt.has("unregisterCallEvents"));
}

TEST_F(HarnwickTest, UninitializeRightAfterInitializeReturnsPromptly) {
    load();
    auto t0 = std::chrono::steady_clock::now();
    unload();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    // If the first pass connected, it disconnected again.
    EXPECT_EQ(hostHas("registerCallbacks"), hostHas("unregisterCallbacks"));
}

TEST_F(HarnwickTest, HeadsetButtonsBecomeHostCalls) {
    connect();
    std::this_thread::sleep_for(3100ms);  // past the mute guard
    offerCall(5);
    const std::string dev = kVendorDevice;
    struct Case {
        int code;
        const char* key;
        std::vector<std::string> expected;
    } cases[] = {
        {1, "", {"answerCall " + dev}},
        {11, "", {"micAudioMute " + dev}},
        {12, "", {"micAudioUnmute " + dev}},
        {3, "", {"hold " + dev}},
        {22, "12#", {"sendDigit " + dev + " 49", "sendDigit " + dev + " 50", "sendDigit " + dev + " 35"}},
        {22, "255", {}},
        {28, "", {"makeCall " + dev + " []"}},
        {32, "", {}},  // a device change through the session's events is only logged
        {4, "", {"resume " + dev}},
        {99, "", {}},
    };
    for (const Case& c : cases) {
        clearHost();
        rt.press(c.code, 5, kVendorDevice, "key", c.key);
        drain();
        EXPECT_EQ(hostCalls(), c.expected) << "code " << c.code << " " << c.key;
    }
    // Terminate (2 and 8): ends the call and marks it; with -1 nothing happens.
    for (int code : {2, 8}) {
        clearHost();
        rt.press(code, -1);
        drain();
        EXPECT_TRUE(hostCalls().empty()) << code;
    }
    clearHost();
    rt.press(8, 77);  // a call the plug-in does not know is dropped by the event thread
    drain();
    EXPECT_TRUE(hostCalls().empty());
    // Reject (the sentinel of drain, seen here directly).
    clearHost();
    rt.press(23, 5);
    ASSERT_TRUE(waitFor([&] { return hostHas("rejectCall " + dev); }));
    // A device change from the session manager: adopted, reported, and the host brought forward.
    clearHost();
    rt.fn<int (*)(int, const char*)>("fakeTarnbyFireManagerEvent")(32, kVendorDevice);
    drain();
    EXPECT_EQ(hostCalls(), std::vector<std::string>{"makeCall " + dev + " []"});
    clearHost();
    rt.press(2, 5);
    drain();
    EXPECT_EQ(hostCalls(), std::vector<std::string>{"endCall " + dev});
    // A device event without a device text is not acted on.
    clearHost();
    rt.press(1, 5, "");
    drain();
    EXPECT_TRUE(hostCalls().empty());
    EXPECT_TRUE(logHas("Fake device, ignore events!"));
}

TEST_F(HarnwickTest, HoldButtonWithTwoCallsAndTerminateWhileMuted) {
    connect();
    offerCall(5);
    auto waiting = callRecord(6, CALL_STATE_CALLWAITING);
    Accessory_CallInfo_v1_0_t* all[] = {&waiting};
    callbacks()->onCallWaiting(&waiting, all, 1);
    ASSERT_TRUE(waitFor([&] { return rt.contains("incoming call=6"); }));
    clearHost();
    rt.press(3, 5);
    drain();
    EXPECT_TRUE(hostCalls().empty());

    callbacks()->onMicrophoneAudioMute();
    ASSERT_TRUE(waitFor([&] { return rt.has("mute true"); }));
    clearHost();
    rt.press(2, 5);
    drain();
    const std::string dev = kVendorDevice;
    EXPECT_EQ(hostCalls(), (std::vector<std::string>{"micAudioUnmute " + dev, "endCall " + dev}));
    // The call is marked: its next connect asks the host to end it again.
    clearHost();
    auto c = callRecord(5, CALL_STATE_CONNECTED);
    Accessory_CallInfo_v1_0_t* one[] = {&c};
    callbacks()->onConnected(&c, one, 1);
    drain();
    EXPECT_EQ(hostCalls(), (std::vector<std::string>{"micAudioUnmute " + dev, "endCall " + dev}));
}

TEST_F(HarnwickTest, HostCallbacksReachTheRuntime) {
    connect();
    auto in = callRecord(7, CALL_STATE_INCOMING, "5001", "Alice");
    Accessory_CallInfo_v1_0_t* all[] = {&in};
    callbacks()->onIncoming(&in, all, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("incoming call=7 flag=0 name=Alice number=5001 id=7"); })) << dumpLogs();
    in.callState = CALL_STATE_CONNECTED;
    callbacks()->onConnected(&in, all, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("answered call=7 flag=0"); }));
    callbacks()->onHold(&in, all, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("hold call=7 flag=0"); }));
    callbacks()->onConnected(&in, all, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("resume call=7 flag=0"); }));
    callbacks()->onMicrophoneAudioMute();
    ASSERT_TRUE(waitFor([&] { return rt.has("mute true"); }));
    callbacks()->onMicrophoneAudioUnmute();
    ASSERT_TRUE(waitFor([&] { return rt.has("mute false"); }));
    callbacks()->onOnHook(&in, all, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("terminate call=7 flag=0"); }));

    // Outgoing, conference flag carried; connect adds no second record.
    auto out = callRecord(8, CALL_STATE_REMOTE_ALERTING, "6002", "Bob");
    out.isConference = 1;
    Accessory_CallInfo_v1_0_t* o[] = {&out};
    callbacks()->onRemoteAlerting(&out, o, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("outgoing call=8 flag=1 name=Bob number=6002 id=8"); }));
    out.callState = CALL_STATE_CONNECTED;
    callbacks()->onConnected(&out, o, 1);
    callbacks()->onOnHook(&out, o, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("terminate call=8 flag=1"); }));
    rt.clear();
    // Nothing is left listed: a re-attach re-announces nothing.
    rt.fn<int (*)(int)>("fakeTarnbyFireAttachment")(1);
    drain();
    EXPECT_FALSE(rt.contains("insert call="));
}

TEST_F(HarnwickTest, ResyncAfterAttachAndRuntimeLog) {
    connect();
    offerCall(9);
    auto c = callRecord(9, CALL_STATE_CONNECTED);
    Accessory_CallInfo_v1_0_t* all[] = {&c};
    callbacks()->onConnected(&c, all, 1);
    callbacks()->onHold(&c, all, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("hold call=9 flag=0"); }));
    rt.clear();
    rt.fn<int (*)(int)>("fakeTarnbyFireAttachment")(2);
    EXPECT_TRUE(rt.has("releaseActiveDevice"));
    rt.fn<int (*)(int)>("fakeTarnbyFireAttachment")(1);
    EXPECT_TRUE(rt.has("getActiveDevice"));
    EXPECT_TRUE(rt.has("insert call=9 flag=0 name=Alice number=5001 id=9"));
    EXPECT_TRUE(rt.has("hold call=9 flag=0"));
    EXPECT_TRUE(rt.has("mute false"));
    // The bridge writes through the runtime's log function.
    EXPECT_TRUE(rt.contains("log 4 QrnTorlixTarnbyProxy::performInsertCall QrnTorlixTarnbyProxy: Insert Call: callID = "));
    EXPECT_TRUE(rt.contains(" Successful <>"));
}

TEST_F(HarnwickTest, MuteGuardAnswersWithTheHostStateForThreeSeconds) {
    auto t0 = std::chrono::steady_clock::now();
    connect();
    {
        std::lock_guard<std::mutex> g(gHost.m);
        gHost.microphoneMuted = 1;
    }
    rt.clear();
    clearHost();
    rt.press(11, -1);
    rt.press(12, -1);
    drain();
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 2800ms) << "too slow to test the guard";
    EXPECT_TRUE(hostCalls().empty());
    EXPECT_TRUE(logHas("processTarnbyEvent ignores CALL_STATE_MUTEON"));
    EXPECT_TRUE(logHas("processTarnbyEvent ignores CALL_STATE_MUTEOOF"));
    // Both buttons re-send the host's state (muted) to the headset.
    auto j = rt.journal();
    ASSERT_NE(j.find("mute true"), std::string::npos);
    EXPECT_NE(j.find("mute true"), j.rfind("mute true"));
    std::this_thread::sleep_until(t0 + 3200ms);
    clearHost();
    rt.press(11, -1);
    drain();
    EXPECT_EQ(hostCalls(), std::vector<std::string>{std::string("micAudioMute ") + kVendorDevice});
}

TEST_F(HarnwickTest, VendorAndOtherDeviceSwitches) {
    connect();
    offerCall(3);
    auto c = callRecord(3, CALL_STATE_CONNECTED);
    Accessory_CallInfo_v1_0_t* all[] = {&c};
    callbacks()->onConnected(&c, all, 1);
    ASSERT_TRUE(waitFor([&] { return rt.has("answered call=3 flag=0"); }));

    // The host picks the vendor headset: the runtime selects its device by product id.
    rt.clear();
    EXPECT_EQ(callbacks()->onActiveDeviceChanged(1, "USB\\VID_2E4A&PID_A1C3&MI_00\\6&1", "Headset"), 0);
    EXPECT_TRUE(rt.has(std::string("select ") + kVendorDevice)) << rt.journal();
    // The same text again does nothing.
    rt.clear();
    callbacks()->onActiveDeviceChanged(1, "USB\\VID_2E4A&PID_A1C3&MI_00\\6&1", "Headset");
    EXPECT_FALSE(rt.contains("select"));

    // Another device: the runtime is told and the connected call ends there.
    rt.clear();
    callbacks()->onActiveDeviceChanged(1, "USB\\VID_1111&PID_2222\\5&9", "Speaker");
    EXPECT_TRUE(rt.has("select USB\\VID_1111&PID_2222\\5&9"));
    EXPECT_TRUE(rt.has("terminate call=3 flag=0"));

    // The runtime cannot select the vendor device: one retry a second later.
    rt.fn<void (*)(int)>("fakeTarnbySetSelectResult")(-1);
    rt.clear();
    callbacks()->onActiveDeviceChanged(1, "USB\\VID_2E4A&PID_A1C3&MI_00\\6&2", "Headset");
    EXPECT_TRUE(rt.contains("the device with PID pid_a1c3 was not found"));
    ASSERT_TRUE(waitFor([&] {
        auto j = rt.journal();
        return j.find("select ") != j.rfind("select ");
    }, 3000ms)) << rt.journal();
    std::this_thread::sleep_for(1300ms);
    auto j = rt.journal();
    size_t selects = 0;
    for (size_t p = j.find("\nselect "); p != std::string::npos; p = j.find("\nselect ", p + 1)) ++selects;
    EXPECT_EQ(selects + (j.rfind("select ", 0) == 0 ? 1 : 0), 2u);
}

TEST_F(HarnwickTest, DialRequestsPlaceCalls) {
    connect();
    clearHost();
    auto dial = rt.fn<int (*)(const char*, const char*)>("fakeTarnbyFireDial");
    dial("1000", "2000");
    dial("3000", "");
    dial("", "");
    drain();
    EXPECT_EQ(hostCalls(), (std::vector<std::string>{std::string("makeCall ") + kVendorDevice + " [2000]",
                                                     std::string("makeCall ") + kVendorDevice + " [3000]"}));
}

TEST_F(HarnwickTest, HostVersionDecidesTheDeviceChangeRule) {
    std::string exe;
    {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        ASSERT_GT(n, 0);
        exe.assign(buf, static_cast<size_t>(n));
    }
    std::string base = exe.substr(exe.rfind('/') + 1);
    std::string notes = tempDir("notes");
    ::setenv("TOLQ_VERSION_NOTES", notes.c_str(), 1);
    struct Case {
        const char* version;
        bool supports;
    } cases[] = {{"9.5.0.0", false}, {"9.6.0.0", true}, {"10.0.0.0", true}, {"1.6.2.3", true}};
    for (const Case& c : cases) {
        std::ofstream(notes + "/" + base + ".version") << c.version << "\n";
        clearHost();
        connect();
        EXPECT_EQ(logHas("Torlix does not support changing of activeDevice from plugin side. Torlix version '" +
                         std::string(c.version) + "'"),
                  !c.supports)
            << c.version;
        // Without the host's support the runtime's active device is adopted at connect.
        EXPECT_EQ(logHas("change tarnby active device by force returns '0'"), !c.supports) << c.version;
        EXPECT_TRUE(logHas("Velmont Torlix Plug-in Version: 1.0.3.17 ")) << dumpLogs();
        unload();
    }
}

TEST_F(HarnwickTest, RuntimeStartFailuresShutDownCleanly) {
    const char* steps[] = {"getSessionManager", "registerSession", "registerCallEvents", "setPluginState",
                           "getCallCommand", "registerEvents"};
    for (const char* step : steps) {
        rt.fn<void (*)(const char*, int)>("fakeTarnbyFailStep")(step, 42);
        rt.clear();
        clearHost();
        load();
        ASSERT_TRUE(waitFor([] { return logHas("Failed to connect to Tarnby3G"); })) << step << dumpLogs();
        EXPECT_TRUE(rt.contains("Returned error code: 42")) << step << rt.journal();
        // The runtime is shut down once a session manager was had.
        EXPECT_EQ(rt.has("shutdown"), std::string(step) != "getSessionManager") << step;
        // The callbacks stay registered; commands find no runtime and change nothing.
        EXPECT_TRUE(hostHas("registerCallbacks"));
        unload();
    }
}

TEST_F(HarnwickTest, RuntimeLoadedFromThePlugInFolderByExactPath) {
    // No runtime beside the module.
    std::string lonely = tempDir("lonely");
    std::system(("cp '" + kDir + "/libHarnwick.so' '" + lonely + "/'").c_str());
    load(lonely + "/libHarnwick.so");
    ASSERT_TRUE(waitFor([] { return logHas("Failed to connect to Tarnby3G"); })) << dumpLogs();
    EXPECT_TRUE(logHas("LoadSharedLibrary() FAIL. Error code '"));
    EXPECT_TRUE(logHas("Try to load Tarnby engine from '" + lonely + "/libTarnby.so' "));
    unload();

    // A folder name beyond ASCII is used as it is.
    clearHost();
    std::string wide = tempDir("K\xc3\xb6pfh\xc3\xb6rer");
    std::system(("cp '" + kDir + "/libHarnwick.so' '" + kDir + "/libTarnby.so' '" + wide + "/'").c_str());
    load(wide + "/libHarnwick.so");
    ASSERT_TRUE(waitFor([] { return logHas("Connected to Tarnby3G successfully"); })) << dumpLogs();
    unload();

    // A folder name that is not valid text is refused, never loaded from elsewhere.
    clearHost();
    std::string bad = tempDir("bad\xff");
    std::system(("cp '" + kDir + "/libHarnwick.so' '" + kDir + "/libTarnby.so' '" + bad + "/'").c_str());
    load(bad + "/libHarnwick.so");
    ASSERT_TRUE(waitFor([] { return logHas("Failed to connect to Tarnby3G"); })) << dumpLogs();
    EXPECT_TRUE(logHas("LoadSharedLibrary() FAIL. Error code '84' "));
}

TEST_F(HarnwickTest, RefusedLoggerLeavesThePlugInSilentAndUnregistered) {
    {
        std::lock_guard<std::mutex> g(gHost.m);
        gHost.refuseLogger = true;
    }
    load();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(hostHas("registerCallbacks"));
    EXPECT_FALSE(rt.has("init"));
}

}  // namespace
