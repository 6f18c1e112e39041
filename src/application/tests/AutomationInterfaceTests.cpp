// The automation port driven by a TCP client, over a real broker registering
// against the call server through the call-control stand-in. Runs in a network
// namespace of its own: the port is the fixed one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "AutomationInterface.h"
#include "FrontendsRig.h"
#include "bexon/Bexon.h"
#include "cantlow/Capture.h"
#include "devicemgr/DeviceManager.h"

using frontends::eventually;

namespace {

class Client {
public:
    Client() {
        // The server thread may not be listening yet; a refused socket is not used again.
        connected_ = eventually([&] {
            fd_ = connectToPort();
            return fd_ >= 0;
        });
        // A reply shows the server has taken the connection: reports reach it from now on.
        if (connected_) {
            send("version");
            connected_ = waitFor("11016\n") == "Norvel Torlix 11.0.0.215879.11016\n";
        }
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    // Sends text as a line (a line end is added unless the text ends in one).
    void send(const std::string& text) {
        const std::string line = !text.empty() && text.back() == '\n' ? text : text + "\n";
        ASSERT_EQ(ssize_t(line.size()), ::send(fd_, line.data(), line.size(), 0));
    }
    // Sends the bytes as they are.
    void sendRaw(const std::string& bytes) {
        ASSERT_EQ(ssize_t(bytes.size()), ::send(fd_, bytes.data(), bytes.size(), 0));
    }
    // Everything received until the text holds `until` (or a few seconds pass); consumed up to its end.
    std::string waitFor(const std::string& until, int timeoutMs = 10000) {
        eventually(
            [&] {
                pump(20);
                return buffer_.find(until) != std::string::npos;
            },
            timeoutMs);
        size_t at = buffer_.find(until);
        if (at == std::string::npos) {
            ADD_FAILURE() << "never received: " << until << "\nreceived:\n" << buffer_;
            return take();
        }
        std::string out = buffer_.substr(0, at + until.size());
        buffer_.erase(0, at + until.size());
        return out;
    }
    // The whole lines received until each pattern stands in a whole line (lines
    // from several threads come in any order); consumed up to the last whole line.
    std::string waitForLines(const std::vector<std::string>& patterns) {
        auto lines = [this] { return buffer_.substr(0, buffer_.rfind('\n') + 1); };
        bool all = eventually([&] {
            pump(20);
            const std::string whole = lines();
            for (const auto& p : patterns)
                if (whole.find(p) == std::string::npos) return false;
            return true;
        });
        if (!all) ADD_FAILURE() << "not all lines received; got:\n" << buffer_;
        std::string out = lines();
        buffer_.erase(0, out.size());
        return out;
    }
    // What arrives within a short while.
    std::string drain(int ms = 300) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) pump(20);
        return take();
    }
    // True once the server has closed its side.
    bool closedByServer() {
        return eventually([&] { return pump(20) == 0; });
    }

    // A connected socket to the port, or -1.
    static int connectToPort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(AutomationInterface::kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

private:
    std::string take() {
        std::string out;
        out.swap(buffer_);
        return out;
    }
    // -1 nothing to read, 0 closed, else bytes read.
    int pump(int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return -1;
        char b[4096];
        ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n > 0) buffer_.append(b, size_t(n));
        return int(n);
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// A connection to the port with a small receive buffer, for a client that will
// not read; -1 when it is refused.
int connectSlowReader() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(AutomationInterface::kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

struct BucketRecorder : DeviceManager_Observer {
    std::mutex m;
    std::vector<int> selected;
    void onDeviceAdded(const DeviceDescriptor&) override {}
    void onDeviceChanged(const DeviceDescriptor&) override {}
    void onDeviceRemoved(const DeviceDescriptor&) override {}
    void onDeviceSelected(const DeviceDescriptor&) override {}
    void onBucketChanged(int, const DeviceDescriptor&) override {}
    void onBucketSelected(int bucket) override {
        std::lock_guard<std::mutex> g(m);
        selected.push_back(bucket);
    }
    std::vector<int> take() {
        std::lock_guard<std::mutex> g(m);
        auto s = selected;
        selected.clear();
        return s;
    }
};

class AutomationPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        port.reset(new AutomationInterface(rig.broker.get(), "127.0.0.1"));
        ASSERT_EQ(0, port->start());
    }
    void TearDown() override { port.reset(); }

    frontends::Rig rig;
    std::unique_ptr<AutomationInterface> port;
};

std::string joinedHelp() {
    std::string all;
    for (const auto& t : AutomationInterface::helpTexts()) all += t;
    return all;
}

TEST_F(AutomationPortTest, RepliesToCommandsThatNeedNoCall) {
    Client c;
    ASSERT_TRUE(c.connected());
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"version", "Norvel Torlix 11.0.0.215879.11016\n"},
        {"version extra words\n", "Norvel Torlix 11.0.0.215879.11016\n"},
        {"dtmf", "DTMF invalid command -- dtmf <digit>\n"},
        {"dtmf 12", "DTMF invalid command -- dtmf <digit>\n"},
        {"dtmf x", "DTMF invalid digit\n"},
        {"dtmf #", "DTMF failed\n"},  // no call to send it on
        {"Version", "Invalid command\n"},
        {"\n", "Invalid command\n"},
        {std::string("ver\0sion", 8), "Invalid command\n"},
        {"version\r\n", "Norvel Torlix 11.0.0.215879.11016\n"},
        {"focus 7", "focus failed\n"},
        {"focus", "focus failed\n"},
        {"list", "0 calls\n"},
    };
    for (const auto& k : cases) {
        c.send(k.request);
        EXPECT_EQ(k.reply, c.waitFor(k.reply)) << "request: " << k.request;
    }
    for (const char* help : {"help", "?"}) {
        c.send(help);
        EXPECT_EQ(joinedHelp(), c.waitFor("\tvideo-stop\n"));
    }
    EXPECT_EQ("", c.drain());
}

// Commands are lines: one split over several reads is one command, and a line
// longer than the limit runs nothing (not even its tail) and is answered once.
TEST_F(AutomationPortTest, CommandsAreLinesAndOverLongLinesRunNothing) {
    Client c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(rig.registerDevice());
    c.waitFor("registered\n");

    c.sendRaw("ver");
    EXPECT_EQ("", c.drain(200)) << "half a line is no command yet";
    c.sendRaw("sion\n");
    EXPECT_EQ("Norvel Torlix 11.0.0.215879.11016\n", c.waitFor("\n"));

    // 3,000 bytes whose tail, cut at any read size, would read "dial 600".
    std::string longLine(3000 - 9, ' ');
    longLine += "dial 600\n";
    c.sendRaw(longLine.substr(0, 1500));
    c.sendRaw(longLine.substr(1500));
    EXPECT_EQ("Command too long\n", c.waitFor("\n"));
    c.send("list");
    EXPECT_EQ("0 calls\n", c.waitFor("calls\n"));
    EXPECT_EQ(std::string::npos, c.drain().find("Call dialing")) << "the tail of the long line ran";

    // Exactly the limit is still a command.
    c.send(std::string("version") + std::string(AutomationInterface::kMaxLineLength - 7, ' '));
    EXPECT_EQ("Norvel Torlix 11.0.0.215879.11016\n", c.waitFor("\n"));
}

// A client that stops reading is dropped; it never holds up the broker's
// notifications to other listeners.
TEST_F(AutomationPortTest, ClientThatStopsReadingIsDroppedWithoutDelayingCallEvents) {
    struct CallListener : tolq::qzc::BrokerListener {
        std::mutex m;
        std::vector<std::string> started;
        void callStarted(std::string id) override {
            std::lock_guard<std::mutex> g(m);
            started.push_back(id);
        }
        bool saw(const std::string& id) {
            std::lock_guard<std::mutex> g(m);
            return std::find(started.begin(), started.end(), id) != started.end();
        }
    } console;
    ASSERT_TRUE(rig.registerDevice());
    port->setSendQueueLimit(64 * 1024);
    Zvf::cantlow::testing::startCapture();

    // The slow client asks for many replies and reads none of them.
    int slow = -1;
    ASSERT_TRUE(eventually([&] { return (slow = connectSlowReader()) >= 0; }));
    const std::string requests = [] {
        std::string r;
        for (int i = 0; i < 200; ++i) r += "help\n";
        return r;
    }();
    std::atomic<bool> stopFlood{false};
    std::thread flood([&] {
        while (!stopFlood) {
            ssize_t n = ::send(slow, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(eventually([] { return Zvf::cantlow::testing::captured("Automation client is not reading"); }));

    // The broker's notifications still go round while the client keeps not reading
    // (a port that waited for it would hold them until the flood stops).
    rig.broker->addListener(&console);
    mrw::CC_CallPtr call = mrw::control::incomingCall(rig.manager(), "5551234", "Alice");
    ASSERT_TRUE(call);
    EXPECT_TRUE(eventually([&] { return console.saw(call->getCallId()); }));
    rig.broker->removeListener(&console);
    Zvf::cantlow::testing::stopCapture();

    // The port takes the next client while the dropped one still sends commands:
    // nothing more of a dropped client is read.
    {
        Client next;
        EXPECT_TRUE(next.connected());
    }
    stopFlood = true;
    flood.join();
    ::close(slow);
}

// What a dropped client had sent before the drop runs no more: the port is done
// with it at once (a call it asked for is not placed) and serves the next client.
TEST_F(AutomationPortTest, ADroppedClientsCommandsStopAtTheDrop) {
    ASSERT_TRUE(rig.registerDevice());
    port->setSendQueueLimit(4 * 1024);
    Zvf::cantlow::testing::startCapture();
    int slow = -1;
    ASSERT_TRUE(eventually([&] { return (slow = connectSlowReader()) >= 0; }));
    // One block that the port holds whole before it has answered much of it: far
    // more replies than the queue and the socket take, then a call.
    std::string block;
    for (int i = 0; i < 8000; ++i) block += "help\n";
    block += "dial 600\n";
    ::send(slow, block.data(), block.size(), MSG_NOSIGNAL);  // the port may cut it short
    ASSERT_TRUE(eventually([] { return Zvf::cantlow::testing::captured("Automation client is not reading"); }));
    Zvf::cantlow::testing::stopCapture();

    Client next;
    ASSERT_TRUE(next.connected());
    next.send("list");
    EXPECT_EQ("0 calls\n", next.waitFor("calls\n"));
    EXPECT_TRUE(rig.broker->getAllCalls().empty());
    ::close(slow);
}

// Commands and the library's events report the calls from different threads. A
// reading of the calls taken before a change must not reach the listeners after
// the change's own report: here a report is held up behind a listener while the
// call goes on hold, and once it is let go nothing says the call is active again.
TEST_F(AutomationPortTest, AReportTakenBeforeACallChangeDoesNotOvertakeIt) {
    using tolq::qzc::BrokerCallStateEnum;
    ASSERT_TRUE(rig.registerDevice());
    mrw::CC_CallPtr call = mrw::control::incomingCall(rig.manager(), "5551234", "Alice");
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->answerCall(0));
    ASSERT_TRUE(mrw::control::waitForEvents(rig.manager(), 10000 * frontends::kDeadlineScale));

    struct Recorder : tolq::qzc::BrokerListener {
        tolq::qzc::QzCCBroker* broker = nullptr;
        mrw::CC_CallPtr call;
        std::mutex m;
        std::condition_variable changed;
        std::thread::id gate;
        bool inGate = false, lateStarted = false, held = false;
        std::vector<int> states;  // each report's state of the call, from the hold on
        void capabilitesChanged(std::vector<tolq::qzc::CallInfo> calls) override {
            std::unique_lock<std::mutex> g(m);
            if (std::this_thread::get_id() == gate && !inGate) {
                // The gate's report: the listeners' lock is held while the late
                // reporter starts, then the call goes on hold and reports it.
                inGate = true;
                changed.notify_all();
                changed.wait(g, [this] { return lateStarted; });
                g.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it read the calls
                call->hold(0);
                g.lock();
                held = true;
                g.unlock();
                broker->generateCapabilities();
                return;
            }
            if (!held) return;
            for (const auto& c : calls)
                if (c.callId == call->getCallId()) states.push_back(c.state);
        }
    } recorder;
    recorder.broker = rig.broker.get();
    recorder.call = call;
    rig.broker->addListener(&recorder);

    std::thread gate([&] {
        {
            std::lock_guard<std::mutex> g(recorder.m);
            recorder.gate = std::this_thread::get_id();
        }
        rig.broker->generateCapabilities();
    });
    {
        std::unique_lock<std::mutex> g(recorder.m);
        ASSERT_TRUE(recorder.changed.wait_for(g, std::chrono::seconds(10 * frontends::kDeadlineScale),
                                              [&] { return recorder.inGate; }));
    }
    std::thread late([&] { rig.broker->generateCapabilities(); });
    {
        std::lock_guard<std::mutex> g(recorder.m);
        recorder.lateStarted = true;
    }
    recorder.changed.notify_all();
    gate.join();
    late.join();
    ASSERT_TRUE(mrw::control::waitForEvents(rig.manager(), 10000 * frontends::kDeadlineScale));
    rig.broker->removeListener(&recorder);

    ASSERT_FALSE(recorder.states.empty());
    for (int state : recorder.states) EXPECT_EQ(BrokerCallStateEnum::NotActive, state);
}

TEST_F(AutomationPortTest, HelpListsTheCommandsInOrderWithAlignedDescriptions) {
    const auto& texts = AutomationInterface::helpTexts();
    ASSERT_EQ(23u, texts.size());
    EXPECT_EQ("Available Commands:\n", texts.front());
    std::vector<std::string> names;
    for (size_t i = 1; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        names.push_back(t.substr(1, t.find_first_of(" :\n", 1) - 1));
        size_t gap = t.find("  ");
        if (gap != std::string::npos) {
            size_t description = t.find_first_not_of(' ', gap);
            EXPECT_EQ(40u, description) << t;  // tab + 39 characters
        }
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "commands out of order";
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "version"));
}

TEST_F(AutomationPortTest, ReportsRegistrationAndACallPlacedAnsweredAndEnded) {
    Client c;
    ASSERT_TRUE(c.connected());
    rig.startCallServer();
    ASSERT_TRUE(rig.server->ok());

    c.send("register 127.0.0.1 SEPFRONT01");
    c.waitFor("registered\n");
    ASSERT_TRUE(rig.broker->isRegistered());

    // An incoming call, answered from the port and ended by the far end.
    mrw::CC_CallPtr call = mrw::control::incomingCall(rig.manager(), "5551234", "Alice");
    ASSERT_TRUE(call);
    const std::string id = call->getCallId();
    std::string seen = c.waitForLines({"Call incoming " + id + " from 5551234\n", "Call started " + id});
    EXPECT_EQ(std::string::npos, seen.find("Call dialing")) << seen;
    EXPECT_EQ(id, port->focusedCall());

    c.send("answer now please");  // further words are ignored
    ASSERT_TRUE(eventually([&] { return call->getCallInfo()->getCallState() == mrw::CC_CallStateEnum::CONNECTED; }));
    // The port hears of the new state from the library's thread.
    ASSERT_TRUE(mrw::control::waitForEvents(rig.manager(), 10000 * frontends::kDeadlineScale));
    c.send("list");
    EXPECT_EQ("1 calls\n" + id + ": 5551234 Active in focus\n", c.waitFor(" in focus\n"));

    // Held and resumed: two lines in one block are two commands.
    c.send("hold\nresume\n");
    c.waitFor("Call held " + id + " to 5551234\n");
    c.waitFor("Call resumed " + id + " to 5551234\n");

    ASSERT_TRUE(mrw::control::remoteHangUp(rig.manager(), id));
    c.waitFor("Call ended " + id + " to 5551234\n");
    c.send("list");
    EXPECT_EQ("0 calls\n", c.waitFor("calls\n"));

    // A call dialled from the port, ended from it.
    c.send("dial 600");
    std::string dialed = c.waitForLines({"Call started ", "Call dialing "});
    size_t at = dialed.find("Call dialing ") + 13;
    const std::string dialedId = dialed.substr(at, dialed.find(' ', at) - at);
    EXPECT_NE(std::string::npos, dialed.find("Call dialing " + dialedId + " to 600\n")) << dialed;
    EXPECT_NE(std::string::npos, dialed.find("Call started " + dialedId)) << dialed;
    c.send("end");
    c.waitFor("Call ended " + dialedId + " to 600\n");

    c.send("vc-down");
    c.waitFor("unregistered\n");
    EXPECT_FALSE(rig.broker->isRegistered());
}

// A call made from here is reported by the library the moment it exists,
// before its number is set: its arrival is told once, with the number.
TEST_F(AutomationPortTest, ADialledCallIsToldOnceItsNumberIsKnown) {
    using tolq::qzc::CallInfo;
    Client c;
    ASSERT_TRUE(c.connected());
    c.send("version");
    c.waitFor("\n");  // the port serves this client now
    port->capabilitesChanged({CallInfo("7", 3, "", "", false, false)});
    port->capabilitesChanged({CallInfo("7", 3, "", "600", false, false)});
    port->capabilitesChanged({CallInfo("7", 0, "", "600", false, false)});
    port->capabilitesChanged({});
    EXPECT_EQ("Call dialing 7 to 600\nCall ended 7 to 600\n", c.waitFor("Call ended 7 to 600\n"));
}

TEST_F(AutomationPortTest, FocusMovesBetweenCallsAndFallsBackToTheSmallestId) {
    Client c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(rig.registerDevice());
    c.waitFor("registered\n");

    mrw::CC_CallPtr first = mrw::control::incomingCall(rig.manager(), "100", "One");
    ASSERT_TRUE(first);
    c.waitForLines({"Call incoming " + first->getCallId() + " from 100\n", "Call started " + first->getCallId()});
    mrw::CC_CallPtr second = mrw::control::incomingCall(rig.manager(), "200", "Two");
    ASSERT_TRUE(second);
    c.waitForLines({"Call incoming " + second->getCallId() + " from 200\n", "Call started " + second->getCallId()});
    std::string a = first->getCallId(), b = second->getCallId();
    ASSERT_LT(a, b);
    EXPECT_EQ(a, port->focusedCall());

    c.send("focus " + b);
    EXPECT_EQ("focus changed to " + b + "\n", c.waitFor("\n"));
    c.send("list");
    EXPECT_EQ("2 calls\n" + a + ": 100 Alerting\n" + b + ": 200 Alerting in focus\n", c.waitFor(" in focus\n"));
    c.send("focus 7");
    EXPECT_EQ("focus failed\n", c.waitFor("\n"));
    EXPECT_EQ(b, port->focusedCall());

    mrw::control::remoteHangUp(rig.manager(), b);
    c.waitFor("Call ended " + b + " to 200\n");
    EXPECT_EQ(a, port->focusedCall());
    mrw::control::remoteHangUp(rig.manager(), a);
    c.waitFor("Call ended " + a + " to 100\n");
    EXPECT_EQ("", port->focusedCall());
}

TEST_F(AutomationPortTest, ListsAndSelectsDevicesAndReportsTheirChanges) {
    BucketRecorder buckets;
    DeviceManager* devices = rig.broker->getDeviceManager();
    ASSERT_TRUE(devices);
    devices->addObserver(&buckets);
    Client c;
    ASSERT_TRUE(c.connected());

    dqv::DeviceProfile cam;
    cam.id = "cam-1";
    cam.name = "Front Camera";
    cam.hardwareId = "USB\\VID_0001&PID_0002";
    cam.type = dqv::DEVICE_CAPTURE;
    cam.captureId = "cam-1";
    cam.captureName = "Front Camera";
    rig.broker->getDeviceLibrary()->control().addDevice(cam);
    c.waitFor("Device Added: name: \"Front Camera\"");
    c.waitFor("\n");

    c.send("list-devices");
    std::string head = c.waitFor(" devices\n");
    int count = std::stoi(head);
    ASSERT_GE(count, 1);
    ASSERT_EQ(count, int(devices->getAllDevices().size()));
    std::string lines;
    for (int i = 0; i < count; ++i) lines += c.waitFor("\n");
    for (const DeviceDescriptor& d : devices->getAllDevices())
        EXPECT_NE(std::string::npos, lines.find(AutomationInterface::describeDevice(d) + "\n")) << lines;
    EXPECT_NE(std::string::npos, lines.find("name: \"Front Camera\", id: cam-1, type: Camera, ")) << lines;

    c.send("set-camera cam-1");
    EXPECT_TRUE(eventually([&] { return devices->getCameraDevice().getId() == "cam-1"; }));

    for (auto k : std::vector<std::pair<std::string, std::vector<int>>>{
             {"select-bucket HeadSet", {3}},
             {"select-bucket handset", {1}},
             {"select-bucket HANDSFREE", {2}},
             {"select-bucket speaker", {}},
             {"select-bucket", {}}}) {
        c.send(k.first);
        c.send("version");  // a reply marks the command as done
        c.waitFor("11016\n");
        EXPECT_EQ(k.second, buckets.take()) << k.first;
    }
    devices->removeObserver(&buckets);
}

TEST_F(AutomationPortTest, ADeviceNameWithALineEndIsReportedOnOneLine) {
    Client c;
    ASSERT_TRUE(c.connected());
    dqv::DeviceProfile cam;
    cam.id = "cam-9";
    cam.name = "Evil\nregistered\rCam";
    cam.type = dqv::DEVICE_CAPTURE;
    cam.captureId = cam.id;
    cam.captureName = cam.name;
    rig.broker->getDeviceLibrary()->control().addDevice(cam);
    EXPECT_EQ("Device Added: name: \"Evil\\x0Aregistered\\x0DCam\", id: cam-9, type: Camera, bucket: Camera, "
              "selected: False, bucket selected: False\n",
              c.waitFor("\n"));
    // The next line the client reads is the reply to its own command.
    c.send("version");
    EXPECT_EQ("Norvel Torlix 11.0.0.215879.11016\n", c.waitFor("\n"));
}

TEST_F(AutomationPortTest, EachConnectionBringsTheChannelUpAndTheNextClientIsServedAtOnce) {
    {
        Client first;
        ASSERT_TRUE(first.connected());
        first.send("version");
        first.waitFor("\n");
        EXPECT_TRUE(rig.broker->isVirtualChannelUp());
        first.send("vc-down");
        ASSERT_TRUE(eventually([&] { return !rig.broker->isVirtualChannelUp(); }));
        // Closed without "quit".
    }
    Client second;
    ASSERT_TRUE(second.connected());
    second.send("version");
    EXPECT_EQ("Norvel Torlix 11.0.0.215879.11016\n", second.waitFor("\n"));
    EXPECT_TRUE(rig.broker->isVirtualChannelUp());

    second.send("quit");
    EXPECT_TRUE(second.closedByServer());
    Client third;
    ASSERT_TRUE(third.connected());
    third.send("list");
    EXPECT_EQ("0 calls\n", third.waitFor("\n"));
}

TEST(AutomationHelpers, DescribesDevices) {
    struct Case {
        int type, bucket;
        bool selected, bucketSelected;
        std::string text;
    } cases[] = {
        // The device manager's numbering: 1 handset, 2 hands-free, 3 headset, 4 camera;
        // 0 is the "All Devices" ringer, which has no bucket.
        {4, BUCKET_CAMERA, true, false, "type: Camera, bucket: Camera, selected: True, bucket selected: False"},
        {1 | 2, BUCKET_HANDSET, false, true,
         "type: Microphone, bucket: Handset, selected: False, bucket selected: True"},
        {2 | 8, BUCKET_HANDS_FREE, false, false,
         "type: Ringer, bucket: Hands Free, selected: False, bucket selected: False"},
        {2, BUCKET_HEADSET, false, false, "type: Speaker, bucket: Headset, selected: False, bucket selected: False"},
        {8, BUCKET_NONE, false, false, "type: Ringer, bucket: Unknown, selected: False, bucket selected: False"},
        {0, 9, false, false, "type: , bucket: Unknown, selected: False, bucket selected: False"},
    };
    for (const auto& k : cases) {
        DeviceDescriptor d("Desk \"Phone\"", "id-7", "hw", k.type, k.bucket, 50);
        d.setDeviceSelected(k.selected);
        d.setBucketSelected(k.bucketSelected);
        EXPECT_EQ("name: \"Desk \"Phone\"\", id: id-7, " + k.text, AutomationInterface::describeDevice(d));
    }
    EXPECT_EQ("Unknown", AutomationInterface::stateName(5));
    EXPECT_EQ("Connecting", AutomationInterface::stateName(3));
}

TEST(AutomationHelpers, ControlBytesInADeviceNameOrIdCannotEndTheReportLine) {
    const std::string tail = ", type: Camera, bucket: Camera, selected: False, bucket selected: False";
    struct Case {
        std::string name, id, text;
    } cases[] = {
        {"Cam\nregistered", "c\r1", "name: \"Cam\\x0Aregistered\", id: c\\x0D1"},
        {std::string("A\0B", 3), "\x1b[2J", "name: \"A\\x00B\", id: \\x1B[2J"},
        {"\x7f\t", "USB\\VID_1", "name: \"\\x7F\\x09\", id: USB\\VID_1"},
        {"Front Camera", "cam-1", "name: \"Front Camera\", id: cam-1"},
    };
    for (const auto& k : cases) {
        DeviceDescriptor d(k.name, k.id, "hw", 4, BUCKET_CAMERA, 50);
        EXPECT_EQ(k.text + tail, AutomationInterface::describeDevice(d)) << k.text;
    }
}

TEST(AutomationHelpers, SplitsTheCommandTextAtWhiteSpaceAndTheFirstZeroByte) {
    struct Case {
        std::string block;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"dial 123\r\n", {"dial", "123"}},
        {"hold\nresume 5", {"hold", "resume", "5"}},
        {std::string("dtmf\0 5", 7), {"dtmf"}},
        {std::string("\0list", 5), {}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.words, AutomationInterface::splitWords(k.block.data(), k.block.size())) << k.block;
}

TEST(AutomationSettings, ListensOnLoopbackUnlessTheSettingSaysOtherwise) {
    testpeers::TempDir dir;
    const std::string conf = dir.path() + "/norvel.conf";
    EXPECT_EQ("127.0.0.1", AutomationInterface::listenAddressSetting(conf));  // no file
    std::ofstream(conf) << "[vosk]\nip=10.0.0.1\n";
    EXPECT_EQ("127.0.0.1", AutomationInterface::listenAddressSetting(conf));
    std::ofstream(conf) << "[automation]\nlisten_address = 0.0.0.0\n";
    EXPECT_EQ("0.0.0.0", AutomationInterface::listenAddressSetting(conf));
}

TEST(AutomationSettings, TheWildcardAddressStaysPossible) {
    frontends::Rig rig;
    AutomationInterface port(rig.broker.get(), "0.0.0.0");
    ASSERT_EQ(0, port.start());
    Client c;
    ASSERT_TRUE(c.connected());
    c.send("version");
    EXPECT_EQ("Norvel Torlix 11.0.0.215879.11016\n", c.waitFor("\n"));
}

TEST(AutomationSettings, AnUnusableListenAddressEndsOnlyTheServerThread) {
    frontends::Rig rig;
    ::testing::internal::CaptureStderr();
    {
        AutomationInterface port(rig.broker.get(), "not-an-address");
        ASSERT_EQ(0, port.start());
        // The object keeps its registrations; reports are dropped without a client.
        std::vector<tolq::qzc::CallInfo> calls{tolq::qzc::CallInfo("1", 2, "A", "100", false, false)};
        port.capabilitesChanged(calls);
        EXPECT_TRUE(eventually([&] { return port.focusedCall() == "1"; }));
        port.stop();
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Unable to bind socket.\n")) << err;
}

}  // namespace
