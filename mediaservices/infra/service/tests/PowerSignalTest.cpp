// The power notifier hears the machine's sleep and wake news from a system bus
// of the test's own: a private dbus-daemon, and a login manager played here that
// owns "org.freedesktop.login1" and emits PrepareForSleep.
// GIO first: Qt's keyword macros would rename a member of its headers.
#include <gio/gio.h>

#include "qmx/service/MessageWindow.h"

#include "win32/MessageWindow.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr win32::UINT kWake = win32::WM_USER + 40;
constexpr win32::UINT kDeadline = win32::WM_USER + 41;
// Only bounds a wait for a condition; a healthy run never gets near it.
constexpr auto kLimit = std::chrono::seconds(20);

// Set in the child run that has no bus.
const char kNoBusChild[] = "TOLQ_POWER_TEST_NO_BUS";

std::string g_busAddress;

// Runs a program; its standard output and error go to the given descriptors (-1 keeps
// them); env replaces the environment when given.
pid_t spawn(const std::vector<std::string>& argv, int outFd = -1, int errFd = -1,
            const std::vector<std::string>* env = nullptr) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    pid_t pid = -1;
    std::vector<char*> envp;
    if (env) {
        for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A system bus of the test's own.
class PrivateBus : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv(kNoBusChild)) return;
        char tmpl[] = "/tmp/tolq-powerbus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        _dir = tmpl;
        const std::string socket = _dir + "/system_bus_socket";
        const std::string config = _dir + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>system</type>\n"
                                 "  <listen>unix:path="
                              << socket
                              << "</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow user=\"*\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        _daemon = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"}, out[1]);
        close(out[1]);
        ASSERT_GT(_daemon, 0) << "dbus-daemon did not start";
        // The daemon prints its address once it listens.
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        ASSERT_FALSE(line.empty()) << "dbus-daemon printed no address";
        g_busAddress = line;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", g_busAddress.c_str(), 1);
    }
    void TearDown() override {
        if (_daemon > 0) {
            kill(_daemon, SIGTERM);
            waitExit(_daemon);
        }
        if (!_dir.empty()) std::system(("rm -rf " + _dir).c_str());
    }

private:
    std::string _dir;
    pid_t _daemon = -1;
};

::testing::Environment* const g_privateBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// The login manager: owns its name on the bus for as long as it lives.
class Login1 {
public:
    Login1() {
        GError* error = nullptr;
        _bus = g_dbus_connection_new_for_address_sync(
            g_busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(_bus, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        if (!_bus) return;
        // 4: do not queue; 1: primary owner.
        GVariant* reply = g_dbus_connection_call_sync(
            _bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kLogin1, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        EXPECT_NE(reply, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        EXPECT_EQ(answer, 1u);
    }
    ~Login1() {
        if (_bus) {
            g_dbus_connection_close_sync(_bus, nullptr, nullptr);
            g_object_unref(_bus);
        }
    }
    bool ready() const { return _bus != nullptr; }

    // Sends the signal and waits until the bus has it.
    void send(GVariant* args, const char* member = "PrepareForSleep") {
        GError* error = nullptr;
        EXPECT_TRUE(g_dbus_connection_emit_signal(_bus, nullptr, kPath, kManager, member, args, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        EXPECT_TRUE(g_dbus_connection_flush_sync(_bus, nullptr, &error)) << (error ? error->message : "");
        g_clear_error(&error);
    }
    void prepareForSleep(bool sleeping) { send(g_variant_new("(b)", sleeping ? TRUE : FALSE)); }

private:
    GDBusConnection* _bus = nullptr;
};

// Records the notifier's calls and wakes this thread's message loop.
struct Power : qmx::PowerStateNotifier::Handler {
    std::vector<std::string> calls;
    void onResume() override { note("resume"); }
    void onSuspend() override { note("suspend"); }
    void note(const char* what) {
        calls.push_back(what);
        win32::postMessage(nullptr, kWake, 0, 0);
    }
};

struct Recorder {
    std::vector<unsigned> messages;
    void onMessage(unsigned m, unsigned, long) { messages.push_back(m); }
};

win32::LRESULT wakeProc(win32::HWND h, win32::UINT m, win32::WPARAM w, win32::LPARAM l) {
    return win32::defWindowProc(h, m, w, l);
}

// Runs this thread's message loop until done() holds; false when kLimit passed first.
bool pumpUntil(const std::function<bool()>& done) {
    static const bool registered = [] {
        win32::WNDCLASSEX wc;
        wc.lpfnWndProc = wakeProc;
        wc.lpszClassName = "PowerTestDeadline";
        return win32::registerClassEx(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    win32::HWND deadline = win32::createWindowEx(0, "PowerTestDeadline", "", 0, 0, 0, 0, 0, win32::HWND_MESSAGE,
                                                 nullptr, nullptr, nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, kLimit, [&] { return finished; })) win32::postMessage(deadline, kDeadline, 0, 0);
    });
    bool ok = true;
    while (!done()) {
        win32::MSG msg;
        if (win32::getMessage(&msg, nullptr, 0, 0) <= 0 || msg.message == kDeadline) {
            ok = false;
            break;
        }
        win32::dispatchMessage(&msg);
    }
    {
        std::lock_guard<std::mutex> guard(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    win32::destroyWindow(deadline);
    return ok;
}

class PowerSignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kNoBusChild)) GTEST_SKIP() << "child run without a bus";
        ASSERT_FALSE(g_busAddress.empty());
        ASSERT_TRUE(_login1 && _login1->ready());
    }
    // Made before the first window, so the listener finds the name owned.
    static void SetUpTestSuite() {
        if (!std::getenv(kNoBusChild) && !g_busAddress.empty()) _login1.reset(new Login1);
    }
    static void TearDownTestSuite() { _login1.reset(); }

    // Creating the first top-level window of the process starts the listener.
    void expectListening() {
        EXPECT_EQ(win32::control::waitForSleepSignals(20000), win32::control::SleepSignals::Listening);
    }

    static Login1& login1() { return *_login1; }

private:
    static std::unique_ptr<Login1> _login1;
};

std::unique_ptr<Login1> PowerSignalTest::_login1;

TEST_F(PowerSignalTest, SleepAndWakeReachOnlyListeningBroadcastWindows) {
    Power blocked;
    qmx::PowerStateNotifier mute(blocked, qmx::getInfraGlobalsLocator());
    mute.blockNotifications();
    Recorder quiet;
    qmx::MessageWindowCreateParams p;
    p.setCallback(&quiet, &Recorder::onMessage);
    std::unique_ptr<qmx::MessageWindow> messageOnly(qmx::getMessageWindowFactory().create(p));
    // Made last, so it hears each broadcast after the others were offered it.
    Power live;
    qmx::PowerStateNotifier notifier(live, qmx::getInfraGlobalsLocator());
    expectListening();

    login1().prepareForSleep(true);
    login1().prepareForSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return live.calls.size() >= 2; }));
    EXPECT_EQ(live.calls, (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_TRUE(blocked.calls.empty());
    EXPECT_TRUE(quiet.messages.empty());
}

TEST_F(PowerSignalTest, OnlyTheLoginManagerSpeaksForTheMachine) {
    Power live;
    qmx::PowerStateNotifier notifier(live, qmx::getInfraGlobalsLocator());
    expectListening();

    // Each of these is dropped; the resume after them is the one thing heard.
    const int spoofed = std::system(
        ("gdbus emit --system --object-path /org/freedesktop/login1 --signal "
         "org.freedesktop.login1.Manager.PrepareForSleep true >/dev/null"));
    EXPECT_EQ(spoofed, 0) << "gdbus emit failed";
    login1().send(g_variant_new("(s)", "true"));
    login1().send(g_variant_new("(bb)", TRUE, TRUE));
    login1().send(g_variant_new("(b)", TRUE), "PrepareForShutdown");
    login1().prepareForSleep(false);
    ASSERT_TRUE(pumpUntil([&] { return !live.calls.empty(); }));
    EXPECT_EQ(live.calls, (std::vector<std::string>{"resume"}));
}

// The child run: no bus at the address, so the control interface is all there is.
TEST(PowerNoBusTest, ChildRun) {
    if (!std::getenv(kNoBusChild)) GTEST_SKIP() << "run by NoBusLeavesTheControlInterface";
    Power h;
    qmx::PowerStateNotifier notifier(h, qmx::getInfraGlobalsLocator());
    EXPECT_EQ(win32::control::waitForSleepSignals(20000), win32::control::SleepSignals::NoBus);
    win32::control::broadcastMessage(win32::WM_POWERBROADCAST, win32::PBT_APMSUSPEND, 0, 1000);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"suspend"}));
}

TEST(PowerNoBusTest, NoBusLeavesTheControlInterface) {
    if (std::getenv(kNoBusChild)) GTEST_SKIP() << "the child run itself";
    char tmpl[] = "/tmp/tolq-powernobus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string errPath = dir + "/stderr";
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The environment is handed over, not changed: other threads of this process may read it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env.push_back(*e);
    env.push_back(std::string(kNoBusChild) + "=1");
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/no-bus-here");
    pid_t child = spawn({"/proc/self/exe", "--gtest_filter=PowerNoBusTest.ChildRun"}, out, err, &env);
    close(err);
    close(out);
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitExit(child), 0);
    std::ifstream in(errPath);
    std::string line;
    std::vector<std::string> busLines;
    while (std::getline(in, line))
        if (line.find("system bus") != std::string::npos) busLines.push_back(line);
    ASSERT_EQ(busLines.size(), 1u);
    EXPECT_EQ(busLines[0].rfind("win32: no system bus, power broadcasts come only from the control interface: ", 0),
              0u)
        << busLines[0];
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
