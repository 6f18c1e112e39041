// The in-memory library driven from outside the process through its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bexon/Bexon.h"

using namespace dqv;

namespace {

// Runs an in-memory library and talks to it over its Unix stream socket, one request line and one
// answer line at a time, while an observer in the same process notes which callbacks the requests
// cause. The fixture gives each test a temporary folder and names the socket in
// BEXON_CONTROL_SOCKET just while the library is created. Client turns transport failures into
// bracketed texts, so that they show up in the comparison of answers. The event list has no lock;
// it is compared after the scripted requests have been answered. The last test puts other things
// at the socket's path before a library starts.
struct Recorder : DeviceMonitor_Observer, VolumeControl_Observer {
    std::vector<std::string> events;
    void onDeviceAdded(DeviceInfoPtr i) override {
        events.push_back("added " + i->getId() + " " + std::to_string(i->getType()) + " " + i->getName() + " " +
                         i->getVendorId() + ":" + i->getProductId() + " " + i->getHardwareId());
    }
    void onDeviceRemoved(DeviceInfoPtr i) override { events.push_back("removed " + i->getId()); }
    void onDeviceChanged(DeviceInfoPtr i) override { events.push_back("changed " + i->getId() + " " + i->getName()); }
    void onDeviceVolumeChange(const std::string&, int) override {}
    void onApplicationVolumeChange(const std::string& id, int l) override {
        events.push_back("app " + id + " " + std::to_string(l));
    }
    void onInputGainChange(const std::string& id, int l) override {
        events.push_back("gain " + id + " " + std::to_string(l));
    }
    void onDeviceMuteChange(const std::string&, int) override {}
    void onApplicationMuteChange(const std::string&, int) override {}
};

class Client {
public:
    // A failed connect leaves fd_ at -1, which makes connected() false and keeps the destructor
    // from closing the descriptor a second time.
    explicit Client(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of its end, so the path stays
        // terminated whatever its length.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    std::string ask(const std::string& line) {
        std::string l = line + "\n";
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the whole
        // test process.
        if (send(fd_, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return "(send failed)";
        std::string answer;
        char c;
        // One byte is taken at a time, so nothing after the newline is consumed and the next ask
        // starts at its own answer. The five seconds apply to each byte, not to the whole line.
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return "(no answer)";
            if (recv(fd_, &c, 1, 0) != 1) return "(closed)";
            if (c == '\n') return answer;
            answer += c;
        }
    }

private:
    int fd_ = -1;
};

class ControlSocket : public ::testing::Test {
protected:
    std::string dir, path;
    std::shared_ptr<Bexon> lib;
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/bexon-ctl-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/bexon.sock";
        setenv("BEXON_CONTROL_SOCKET", path.c_str(), 1);
        lib = Bexon::create();
        // Cleared at once, so that a library created later in this process does not inherit this
        // path.
        unsetenv("BEXON_CONTROL_SOCKET");
    }
    void TearDown() override {
        // The library goes first: rmdir removes an empty folder only, and a socket file still in
        // it would keep it.
        lib.reset();
        rmdir(dir.c_str());
    }
};

TEST_F(ControlSocket, OnlyTheOwnerMayConnect) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits. On Linux, connecting to a Unix socket needs write
    // permission on it, which 0600 gives to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlSocket, DevicesComeChangeAndGo) {
    Recorder r;
    // Registered before the first request, so that the additions are recorded too.
    lib->getDeviceMonitor()->addObserver(&r);
    lib->getVolumeControl()->addObserver(&r);
    Client c(path);
    ASSERT_TRUE(c.connected());
    // The rows run in order against one library and build on each other: hs reports application=70
    // because it was added with vol=70, and the second "remove cam" fails because the first one
    // worked. A new row may change the answers and events expected further down.
    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {"add mic 1 Internal Microphone", "OK"},
        {"add hs 3 hw=USB\\VID_0B0E vid=0b0e pid=0348 vol=70 USB Headset", "OK"},
        {"add cam 4 Camera", "OK"},
        {"list", "DEVICES mic:1 hs:3 cam:4"},
        {"levels hs", "LEVELS application=70 volume=50 gain=50 meter=off"},
        {"change hs 3 Headset Two", "OK"},
        {"change nobody 1 X", "ERR unknown device nobody"},
        {"appvolume hs 30", "OK"},
        {"gain mic 20", "OK"},
        {"appvolume hs 101", "ERR level must be 0..100"},
        {"appvolume ghost 5", "ERR unknown device ghost"},
        {"peaks mic 0.5 0.25", "OK"},
        {"peaks mic nan", "ERR not a level: nan"},
        {"peaks ghost 0.5", "ERR unknown device ghost"},
        {"add x 9 Bad", "ERR type must be 0..7 (1 record, 2 playout, 4 capture)"},
        {"add x 1", "ERR usage: add|change ID TYPE [hw=X] [vid=X] [pid=X] [vol=N] NAME..."},
        {"add x 1 vol=-3 Y", "ERR vol must be 0..100"},
        {"remove cam", "OK"},
        {"remove cam", "ERR unknown device cam"},
        {"idle", "OK"},
    };
    for (const auto& k : cases) EXPECT_EQ(c.ask(k.line), k.answer) << k.line;
    // rfind from position 0 tries that position alone, so this is a test for the prefix; the list
    // of commands after it may grow.
    EXPECT_EQ(c.ask("bogus").rfind("ERR commands:", 0), 0u);
    // Seven events: refused requests leave none, nor do list, levels, peaks and idle. A device
    // without hw, vid and pid ends in " : ", the separators around three empty texts.
    EXPECT_EQ(r.events, (std::vector<std::string>{"added mic 1 Internal Microphone : ",
                                                  "added hs 3 USB Headset 0b0e:0348 USB\\VID_0B0E",
                                                  "added cam 4 Camera : ", "changed hs Headset Two", "app hs 30",
                                                  "gain mic 20", "removed cam"}));
    // Scripted peaks are read while the meter runs.
    lib->getVolumeControl()->startPeakMeter("mic");
    // Each read takes the next value of "peaks mic 0.5 0.25". The refused "peaks mic nan" in
    // between has not disturbed them.
    EXPECT_FLOAT_EQ(lib->getVolumeControl()->getPeakLevel("mic"), 0.5f);
    EXPECT_FLOAT_EQ(lib->getVolumeControl()->getPeakLevel("mic"), 0.25f);
    EXPECT_EQ(c.ask("levels mic"), "LEVELS application=50 volume=50 gain=20 meter=on");
    // The monitor and the volume control were given the address of a local object, so both have to
    // drop it before the test returns.
    lib->getDeviceMonitor()->removeObserver(&r);
    lib->getVolumeControl()->removeObserver(&r);
}

TEST_F(ControlSocket, OverlongLineDropsTheConnectionOnly) {
    Client c(path);
    ASSERT_TRUE(c.connected());
    // ask gives "(closed)" for an orderly end as well as for a reset, since recv returns something
    // other than 1 in both cases.
    EXPECT_EQ(c.ask(std::string(5000, 'x')), "(closed)");
    Client again(path);
    EXPECT_EQ(again.ask("list"), "DEVICES");
}

// Whatever already sits at the path: only a stale socket of an earlier run is
// replaced; a file and a socket another library serves on are left alone.
TEST(ControlSocketPath, OnlyAStaleSocketIsReplaced) {
    char tmpl[] = "/tmp/bexon-path-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/bexon.sock";
    // Creates a library on the path and looks for expectedLog in what it wrote to stderr
    // meanwhile. The library is handed back so that the caller decides how long it goes on
    // serving.
    auto withLibrary = [&](const char* what, bool expectServing, const std::string& expectedLog) {
        setenv("BEXON_CONTROL_SOCKET", path.c_str(), 1);
        testing::internal::CaptureStderr();
        std::shared_ptr<Bexon> lib = Bexon::create();
        const std::string log = testing::internal::GetCapturedStderr();
        unsetenv("BEXON_CONTROL_SOCKET");
        EXPECT_NE(log.find(expectedLog), std::string::npos) << what << ": " << log;
        struct stat st {};
        if (expectServing) {
            EXPECT_EQ(stat(path.c_str(), &st), 0) << what;
            EXPECT_TRUE(S_ISSOCK(st.st_mode)) << what;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << what;
            Client c(path);
            EXPECT_EQ(c.ask("list"), "DEVICES") << what;
        }
        return lib;
    };

    // A regular file: its bytes stay, and no server starts.
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("precious", f);
        std::fclose(f);
        auto lib = withLibrary("regular file", false, "taken by another file, left as it is: " + path);
        char buf[16] = {};
        f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        // The buffer is larger than the 8 bytes of "precious", so appended bytes would show in the
        // count, and its zeros end the text for the comparison below.
        EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 8u);
        std::fclose(f);
        EXPECT_STREQ(buf, "precious");
        unlink(path.c_str());
    }
    // A stale socket (bound, then its process gone): replaced.
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing a bound socket leaves its name in the file system, with nobody to accept a
        // connection there.
        close(fd);
        // Kept in a variable because it must still be serving when the second library starts.
        auto first = withLibrary("stale socket", true, "control socket listening on " + path);
        // A second library finds the first one serving there and leaves it.
        auto second = withLibrary("live socket", false, "is served by another process, left as it is");
        // Asked while both libraries live: the first still answers after the second has tried the
        // path.
        Client c(path);
        EXPECT_EQ(c.ask("list"), "DEVICES");
    }
    rmdir(dir.c_str());
}

}  // namespace
