// The headset stand-in loaded by the real accessories manager over the registered
// call-control stand-in: its control socket, its buttons and its callback feed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "Fixtures.h"
#include "fennick/AccessoryProvider.h"
#include "morrow/Control.h"

using namespace fennicktest;
using zvf::accessory::AccessoryProvider;

namespace {

// Answers as qzc does for the buttons these tests press, and notes what it was asked.
struct Controller : zvf::accessory::AccessoryDeviceActionsController {
    // Guards asked, since button presses start on the plug-in's control thread while take() runs
    // on the test's thread.
    std::mutex m;
    std::vector<std::string> asked;
    void onAccessoryDeviceAction(Accessory_EventType e, const std::string& id, int level) override {}
    bool onAccessoryDeviceAction(Accessory_EventType e, Accessory_AccessoryType) override { return false; }
    bool onAccessoryDeviceAction(Accessory_EventType e, const std::string& id) override {
        std::lock_guard<std::mutex> g(m);
        asked.push_back(zvf::accessory::toString(e) + " " + id);
        // Volume keys are recorded but reported as not handled; other actions count as handled.
        return e != ACC_VOLUME_UP && e != ACC_VOLUME_DOWN;
    }
    // Returns the notes and empties them, so each check sees only what came since the last one.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        auto out = asked;
        asked.clear();
        return out;
    }
};

// One connection to the control socket, reading line by line.
class Control {
public:
    explicit Control(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // A failed connect leaves fd_ at -1, and ok() then tells a test that nobody serves the
        // path.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // Reads give up after five seconds, so a missing answer shows up as "<timeout>" and does
        // not hang the test run.
        timeval tv{5, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this function; the
    // calling test carries on.
    void send(const std::string& text) { ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL)); }
    // The next line, "<closed>" at the end, "<timeout>" when none came.
    std::string line() {
        std::string out;
        char c;
        for (;;) {
            ssize_t n = ::recv(fd_, &c, 1, 0);
            // Text received before the end without a newline is returned as a last line; the next
            // call then gives "<closed>".
            if (n == 0) return out.empty() ? "<closed>" : out;
            // Closing a Unix socket with unread input gives the peer ECONNRESET instead of a plain
            // end, so both count as closed.
            if (n < 0) return errno == ECONNRESET ? "<closed>" : "<timeout>";
            if (c == '\n') return out;
            out += c;
        }
    }
    // The next line that starts with prefix (the manager's own news may come first).
    std::string next(const std::string& prefix) {
        // Lines that do not match are consumed, so callbacks must be awaited in the order they
        // happen. The "<closed>" and "<timeout>" marks end the search as well, otherwise it would
        // loop forever.
        for (;;) {
            std::string l = line();
            if (l.compare(0, prefix.size(), prefix) == 0 || l[0] == '<') return l;
        }
    }
    std::string ask(const std::string& command) {
        send(command + "\n");
        return line();
    }

private:
    int fd_ = -1;
};

// Each test gets its own registry tree, temporary folder and socket path, and decides itself when
// to load the plug-in. folder is declared before socketPath because the latter is built from it.
class HeadsetPlugin : public ::testing::Test {
protected:
    TempRegistry registry;
    std::string folder = makeTempDir();
    std::string socketPath = folder + "/headset.sock";
    MorrowSession morrow;
    Controller controller;
    std::shared_ptr<AccessoryProvider> provider;

    // Writes the plug-in's path into the registry tree where the manager will look for it. The
    // socket variable must also be set before load(), as the plug-in reads it once while
    // initializing.
    void SetUp() override {
        const std::string key = registry.root + "/HKLM/64/SOFTWARE/Norvel Systems, Inc./Orvaine/Tolq Accessories/Headset";
        ASSERT_EQ(0, std::system(("mkdir -p '" + key + "'").c_str()));
        std::ofstream(key + "/@.sz") << HEADSET_PLUGIN;
        ::setenv("HEADSET_CONTROL_SOCKET", socketPath.c_str(), 1);
        ASSERT_TRUE(morrow.registerDevice());
    }
    void load() {
        // The controller is set before the plug-ins are loaded, so it is in place by the time the
        // socket takes its first button.
        provider = AccessoryProvider::getInstance(morrow.manager);
        provider->setDeviceActionController(&controller);
        provider->setProduct(NORVEL_TOLQ);
        provider->loadPluginsFromSystemDefault();
    }
    void unload() {
        // Makes a second call harmless: tests that unload themselves still pass through
        // TearDown().
        if (!provider) return;
        provider->setDeviceActionController(nullptr);
        provider.reset();
        AccessoryProvider::deleteInstance();
    }
    void TearDown() override {
        unload();
        ::unsetenv("HEADSET_CONTROL_SOCKET");
        removeTree(folder);
    }
};

}  // namespace

TEST_F(HeadsetPlugin, ButtonsReachTheManagerAndCallbacksReachTheWatcher) {
    load();
    struct stat st;
    ASSERT_EQ(0, ::stat(socketPath.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    Control watcher(socketPath);
    ASSERT_TRUE(watcher.ok());
    // Waiting for this answer matters, because callbacks fired before the watch is in force are
    // not repeated.
    EXPECT_EQ("OK watching", watcher.ask("watch"));
    provider->onActiveDeviceChanged(ACCESSORY_HEADSET, "hs-1", "Headset H1");
    // Reading this line also proves that the plug-in has stored hs-1, which the buttons below use
    // as their default device.
    EXPECT_EQ("onActiveDeviceChanged type=1 id=hs-1 name=Headset H1", watcher.next("onActiveDeviceChanged"));
    provider->setLocale("de_DE");
    EXPECT_EQ("setLocale de_DE", watcher.next("setLocale"));

    // Buttons name the active device unless told another; the manager's answer comes back.
    Control buttons(socketPath);
    // The controller turns down volume keys, and the manager's -1 is passed on behind "OK", which
    // only says that the command was carried out.
    EXPECT_EQ("OK -1", buttons.ask("volup"));
    EXPECT_EQ("OK -1", buttons.ask("voldown other-1"));
    EXPECT_EQ("OK -1", buttons.ask("answer"));  // no call to answer
    // Naming other-1 applied to that one press: the answer button after it goes to hs-1 again.
    EXPECT_EQ((std::vector<std::string>{"ACC_VOLUME_UP hs-1", "ACC_VOLUME_DOWN other-1", "ACC_ANSWER_CALL hs-1"}),
              controller.take());
}

// Every key pressed on the headset reaches the call as that key.
TEST_F(HeadsetPlugin, EveryDigitKeyReachesTheCallAsThatKey) {
    load();
    Control watcher(socketPath);
    ASSERT_EQ("OK watching", watcher.ask("watch"));
    mrw::CC_CallPtr call = mrw::control::incomingCall(morrow.manager, "5001", "Bob");
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->answerCall(0));
    // The manager knows the call is connected once it has told the plug-in.
    ASSERT_EQ(0u, watcher.next("onConnected").rfind("onConnected", 0));
    Control buttons(socketPath);
    ASSERT_TRUE(buttons.ok());
    const struct {
        const char* key;
        const char* sent;
    } keys[] = {{"0", "DIGIT_0"}, {"1", "DIGIT_1"}, {"2", "DIGIT_2"}, {"3", "DIGIT_3"},    {"4", "DIGIT_4"},
                {"5", "DIGIT_5"}, {"6", "DIGIT_6"}, {"7", "DIGIT_7"}, {"8", "DIGIT_8"},    {"9", "DIGIT_9"},
                {"*", "DIGIT_STAR"}, {"#", "DIGIT_POUND"}, {"+", "DIGIT_PLUS"}};
    for (const auto& k : keys) {
        // Cleared for every key, so that a match can only come from the key just pressed. For "5"
        // the plug-in passes the character '5', which is 53, and the journal must show
        // sendDigit(DIGIT_5).
        mrw::control::clearJournal(morrow.manager);
        EXPECT_EQ("OK 0", buttons.ask(std::string("digit ") + k.key)) << k.key;
        const auto journal = mrw::control::journal(morrow.manager);
        EXPECT_NE(std::find(journal.begin(), journal.end(), std::string("sendDigit(") + k.sent + ")"), journal.end())
            << k.key;
    }
}

TEST_F(HeadsetPlugin, BadCommandsAreRefusedAndTheSocketKeepsServing) {
    load();
    Control c(socketPath);
    ASSERT_TRUE(c.ok());
    const struct {
        const char* command;
        const char* answer;
    } cases[] = {
        {"bogus", "ERR unknown command"},
        {"", "ERR empty command"},
        {"answer a b", "ERR bad device id"},
        {"digit x", "ERR bad digit"},
        {"digit 12", "ERR bad digit"},
        {"makecall 12ab", "ERR bad digits"},
        {"watch now", "ERR unknown command"},
    };
    // All cases share one connection, so each answer also shows that the refusal before it left
    // the connection open. "digit 12" fails on its length, "digit x" on its character, and "watch
    // now" is not taken as watch because of the extra word.
    for (const auto& k : cases) EXPECT_EQ(k.answer, c.ask(k.command)) << k.command;
    const std::string control_chars = std::string("answer \x01\x02", 9);
    EXPECT_EQ("ERR bad device id", c.ask(control_chars));
    // None of the refused lines may have reached the controller, not even those starting with a
    // real button name.
    EXPECT_TRUE(controller.take().empty());

    // A line longer than the plug-in takes closes that connection only.
    c.send(std::string(600, 'a'));
    EXPECT_EQ("ERR line too long", c.line());
    EXPECT_EQ("<closed>", c.line());
    Control again(socketPath);
    EXPECT_EQ("OK -1", again.ask("volup"));
}

TEST_F(HeadsetPlugin, UnloadRemovesTheSocketAndOnlyAStaleSocketIsReplaced) {
    load();
    unload();
    struct stat st;
    // The socket file has to be gone after unloading, not merely unserved.
    EXPECT_NE(0, ::stat(socketPath.c_str(), &st));
    EXPECT_FALSE(Control(socketPath).ok());

    // A regular file in the way is left alone; the plug-in runs without its socket.
    std::ofstream(socketPath) << "keep";
    load();
    EXPECT_FALSE(Control(socketPath).ok());
    unload();
    std::ifstream in(socketPath);
    std::string kept;
    in >> kept;
    // The content has survived both loading, which must not replace the file, and unloading, which
    // must not delete it.
    EXPECT_EQ("keep", kept);
}
