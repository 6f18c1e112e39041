/*
 * Tests the network monitor with a replaced address look-up, and the default gateway with route
 * tables written to temporary files. A test sets the answer FakeLookup gives; the monitor fetches
 * it, either inside monitorAddress on the test's thread or from a poll on the timer's thread, and
 * recorders note the resulting events. With a long interval everything happens synchronously and
 * can be checked at once, while tests with a short interval wait for events or poll counts.
 * Observers must be removed before they are destroyed while a monitor can still poll.
 */
#include "system/NetworkMonitor.h"
#include "system/SystemMonitorImpl.h"

#include "TestSupport.h"
#include "win32/Routes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

namespace {

using namespace ZvfSystemMonitor;
using namespace systemmonitor_test;

// Waiting for a few polls then takes tens of milliseconds instead of several default intervals of
// 5000.
constexpr int kFastPollMs = 10;

// Stands in for the kernel: answers the address set by the test and counts who asks.
class FakeLookup {
public:
    // Called from the test's thread and the timer's thread, hence the mutex around the answer and
    // the counts.
    std::string operator()(const std::string& host) {
        std::lock_guard<std::mutex> guard(m_);
        hosts_.push_back(host);
        // The thread tells the two sources apart: monitorAddress looks up on its caller's thread,
        // the poll chain on the timer's.
        if (std::this_thread::get_id() == caller_)
            ++callerCalls_;
        else
            ++pollCalls_;
        return answer_;
    }
    void answer(const std::string& address) {
        std::lock_guard<std::mutex> guard(m_);
        answer_ = address;
    }
    int pollCalls() {
        std::lock_guard<std::mutex> guard(m_);
        return pollCalls_;
    }
    int callerCalls() {
        std::lock_guard<std::mutex> guard(m_);
        return callerCalls_;
    }
    std::string lastHost() {
        std::lock_guard<std::mutex> guard(m_);
        return hosts_.empty() ? std::string() : hosts_.back();
    }
    // Waits until the chain has polled at least n more times, so that a change
    // would have been seen.
    bool waitPolls(int n) {
        // The target is relative to the polls already made, so earlier ones do not count.
        int target = pollCalls() + n;
        return waitFor([&] { return pollCalls() >= target; });
    }

private:
    std::mutex m_;
    std::string answer_;
    std::vector<std::string> hosts_;
    // Taken at construction, so the object must be created on the thread that calls
    // monitorAddress.
    const std::thread::id caller_ = std::this_thread::get_id();
    int pollCalls_ = 0;
    int callerCalls_ = 0;
};

// Declaration order matters: the monitor's initialiser copies lookup, so lookup must be built
// before it.
struct Watched {
    std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
    std::shared_ptr<NetworkMonitor> monitor;
    NetworkRecorder recorder;

    // The lambda holds its own share of the look-up, so a poll still running can use it after this
    // struct is gone.
    explicit Watched(int pollMs = kFastPollMs)
        : monitor(std::make_shared<NetworkMonitor>(pollMs, [l = lookup](const std::string& h) { return (*l)(h); })),
          recorder([this] { return monitor->getLocalIpAddress(); }) {
        monitor->addNetworkObserver(&recorder);
    }
    ~Watched() {
        // Members are destroyed in reverse order, the recorder before the monitor, so the recorder
        // must leave the observer set while both still exist.
        if (monitor) monitor->removeNetworkObserver(&recorder);
    }
};

TEST(NetworkMonitor, EventsFollowTheAddressAsItComesChangesAndGoes) {
    Watched w;
    // The look-up still answers with an empty address, so this call only starts the chain and the
    // events below come from polls.
    w.monitor->monitorAddress("callserver");
    EXPECT_TRUE(w.recorder.seen().empty()) << "no address at first: nothing to tell";

    struct Step {
        const char* what;
        const char* address;
        std::vector<SeenEvent> expected;  // events this step adds
    } steps[] = {
        {"address appears", "10.0.0.5", {{Online, ""}, {AddressChanged, "10.0.0.5"}}},
        {"same address", "10.0.0.5", {}},
        {"address changes", "10.0.0.6", {{AddressChanged, "10.0.0.6"}}},
        {"address goes", "", {{Offline, ""}}},
        {"still gone", "", {}},
        {"the same address comes back", "10.0.0.6", {{Online, ""}, {AddressChanged, "10.0.0.6"}}},
    };
    // Grows over the steps, to 2, 2, 3, 4, 4 and 6 events, so each comparison also catches an
    // extra event left by an earlier step.
    std::vector<SeenEvent> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        w.lookup->answer(step.address);
        expected.insert(expected.end(), step.expected.begin(), step.expected.end());
        // With no event to wait for, polls are counted instead. A poll is counted during its
        // look-up, before its update, so a third one shows that the two before it have finished
        // theirs.
        if (step.expected.empty())
            ASSERT_TRUE(w.lookup->waitPolls(3));
        else
            ASSERT_TRUE(waitFor([&] { return w.recorder.count() >= expected.size(); }));
        EXPECT_EQ(w.recorder.seen(), expected);
        EXPECT_EQ(w.monitor->getLocalIpAddress(), step.address);
    }
    EXPECT_EQ(w.lookup->lastHost(), "callserver");
}

TEST(NetworkMonitor, AnAddressFoundAtOnceIsToldBeforeMonitorAddressReturns) {
    Watched w(60000);  // no poll will run during the test
    w.lookup->answer("192.168.1.20");
    w.monitor->monitorAddress("10.9.9.9");
    // Needs no waiting, because monitorAddress updates the address and calls the observers on this
    // thread.
    EXPECT_EQ(w.recorder.seen(), (std::vector<SeenEvent>{{Online, ""}, {AddressChanged, "192.168.1.20"}}));
    EXPECT_EQ(w.lookup->callerCalls(), 1);
    EXPECT_EQ(w.lookup->pollCalls(), 0);
}

TEST(NetworkMonitor, ANewHostWhileAnAddressIsKnownIsUsedByTheNextPoll) {
    Watched w;
    w.lookup->answer("10.0.0.5");
    w.monitor->monitorAddress("first");
    ASSERT_EQ(w.lookup->callerCalls(), 1);
    w.monitor->monitorAddress("second");
    EXPECT_EQ(w.lookup->callerCalls(), 1) << "no look-up on the caller's thread while an address is known";
    // Each poll reads the watched host anew, so the running chain changes over by itself.
    ASSERT_TRUE(waitFor([&] { return w.lookup->lastHost() == "second"; }));
    // Still only Online and AddressChanged from the first call: the second host gives the same
    // address, which raises no event.
    EXPECT_EQ(w.recorder.count(), 2u);
}

TEST(NetworkMonitor, OnePollChainHoweverOftenMonitorAddressRuns) {
    constexpr int kPollMs = 20;
    Watched w(kPollMs);
    // Offline, so every call computes at once and would start a chain of its own.
    for (int i = 0; i < 30; ++i) w.monitor->monitorAddress("callserver");
    // Lose and regain an address in between: still the one chain.
    w.lookup->answer("10.0.0.1");
    w.monitor->monitorAddress("callserver");
    w.lookup->answer("");
    // Three events: Online and AddressChanged for the address, then Offline for its loss.
    ASSERT_TRUE(waitFor([&] { return w.monitor->getLocalIpAddress().empty() && w.recorder.count() == 3; }));
    for (int i = 0; i < 30; ++i) w.monitor->monitorAddress("callserver");

    int before = w.lookup->pollCalls();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // In 400 ms at 20 ms per poll one chain makes about 20 polls and the limit is 22, while two
    // chains would make about 40. The measured time is used below because a sleep can overrun.
    int polls = w.lookup->pollCalls() - before;
    auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // One chain polls at most once per interval; a poll may be under way at each end.
    EXPECT_LE(polls, elapsedMs / kPollMs + 2);
    EXPECT_GE(polls, 1) << "the chain is still running";
}

TEST(NetworkMonitor, ObserverSetSemantics) {
    auto lookup = std::make_shared<FakeLookup>();
    auto monitor = std::make_shared<NetworkMonitor>(kFastPollMs, [lookup](const std::string& h) { return (*lookup)(h); });
    NetworkRecorder pair[2];
    NetworkRecorder never;
    for (NetworkRecorder& r : pair) {
        monitor->addNetworkObserver(&r);
        monitor->addNetworkObserver(&r);
    }
    // Removing an observer that was never added has no effect.
    monitor->removeNetworkObserver(&never);

    lookup->answer("10.0.0.1");
    monitor->monitorAddress("h");
    for (NetworkRecorder& r : pair) EXPECT_EQ(r.count(), 2u) << "held once, called once per event";

    monitor->removeNetworkObserver(&pair[0]);
    monitor->removeNetworkObserver(&pair[0]);
    lookup->answer("");
    ASSERT_TRUE(waitFor([&] { return pair[1].count() == 3; }));
    EXPECT_EQ(pair[1].seen().back().event, Offline);
    // Observers are called in ascending address order, so pair[0] would have had Offline before
    // pair[1]; no further wait is needed.
    EXPECT_EQ(pair[0].count(), 2u) << "one remove call takes it out";
    // The chain is still polling and the recorders are destroyed before the monitor, so the last
    // one is taken out here.
    monitor->removeNetworkObserver(&pair[1]);
}

// Notes each observer's call so that the order across observers shows.
struct OrderedObserver : NetworkEventObserver {
    std::vector<const void*>* order = nullptr;
    void onNetworkEvent(int) override { order->push_back(this); }
};

TEST(NetworkMonitor, ObserversAreCalledInAscendingAddressOrder) {
    auto lookup = std::make_shared<FakeLookup>();
    auto monitor = std::make_shared<NetworkMonitor>(60000, [lookup](const std::string& h) { return (*lookup)(h); });
    std::vector<const void*> order;
    OrderedObserver observers[3];
    // Registered from the highest address down, so calling in order of registration would give the
    // reverse result.
    for (int i = 2; i >= 0; --i) {
        observers[i].order = &order;
        monitor->addNetworkObserver(&observers[i]);
    }
    lookup->answer("10.0.0.1");
    monitor->monitorAddress("h");
    // Two events, Online and AddressChanged, for three observers; the first three entries belong
    // to Online.
    ASSERT_EQ(order.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(order[i], &observers[i]);
    for (OrderedObserver& o : observers) monitor->removeNetworkObserver(&o);
}

// Takes itself out, and a neighbour, from within its notification.
struct SelfRemovingObserver : NetworkEventObserver {
    NetworkMonitor* monitor = nullptr;
    NetworkEventObserver* neighbour = nullptr;
    int calls = 0;
    void onNetworkEvent(int) override {
        ++calls;
        monitor->removeNetworkObserver(this);
        if (neighbour) monitor->removeNetworkObserver(neighbour);
    }
};

TEST(NetworkMonitor, ObserversMayRemoveThemselvesAndOthersFromANotification) {
    auto lookup = std::make_shared<FakeLookup>();
    auto monitor = std::make_shared<NetworkMonitor>(60000, [lookup](const std::string& h) { return (*lookup)(h); });
    SelfRemovingObserver pair[2];
    // Whichever is called first takes out the other, which is then not called.
    for (int i = 0; i < 2; ++i) {
        pair[i].monitor = monitor.get();
        pair[i].neighbour = &pair[1 - i];
        monitor->addNetworkObserver(&pair[i]);
    }
    lookup->answer("10.0.0.1");
    monitor->monitorAddress("h");
    // The first one called empties the set during Online. The other is still in the copy being
    // walked but fails the membership check, and AddressChanged then finds nobody.
    EXPECT_EQ(pair[0].calls + pair[1].calls, 1);
}

TEST(NetworkMonitor, AMonitorNeverAskedNeverLooksUp) {
    auto lookup = std::make_shared<FakeLookup>();
    // Counted before the monitor exists, so that its timer's thread shows up as an increase.
    int threads = threadCount();
    {
        auto monitor =
            std::make_shared<NetworkMonitor>(kFastPollMs, [lookup](const std::string& h) { return (*lookup)(h); });
        // Long enough for about five polls, had construction started a chain.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * kFastPollMs));
    }
    EXPECT_EQ(lookup->pollCalls() + lookup->callerCalls(), 0);
    // A joined thread can linger in /proc for a moment.
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; }));
}

TEST(NetworkMonitor, DestructionEndsTheChain) {
    auto lookup = std::make_shared<FakeLookup>();
    auto monitor = std::make_shared<NetworkMonitor>(kFastPollMs, [lookup](const std::string& h) { return (*lookup)(h); });
    monitor->monitorAddress("h");
    ASSERT_TRUE(lookup->waitPolls(2));
    monitor.reset();
    int after = lookup->pollCalls();
    // Ten intervals, in which a surviving chain would poll about ten times.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kFastPollMs));
    EXPECT_LE(lookup->pollCalls(), after + 1) << "at most the poll already under way";
}

// Holds the only reference and lets it go from a notification, on the timer's thread.
struct LastOwner : NetworkEventObserver {
    std::shared_ptr<NetworkMonitor> monitor;
    std::atomic<bool> released{false};
    void onNetworkEvent(int) override {
        // Runs on the timer's thread. The poll holds a reference of its own during the
        // notification, so the monitor outlives the reset below.
        if (!monitor) return;
        // Must precede the reset, which leaves the pointer null. It also keeps the AddressChanged
        // of the same poll from arriving here.
        monitor->removeNetworkObserver(this);
        monitor.reset();  // the monitor ends when the running poll lets go of it
        released = true;
    }
};

TEST(NetworkMonitor, ReleasedFromItsOwnPollItEndsWithoutJoiningItself) {
    int threads = threadCount();
    auto lookup = std::make_shared<FakeLookup>();
    LastOwner owner;
    owner.monitor = std::make_shared<NetworkMonitor>(kFastPollMs, [lookup](const std::string& h) { return (*lookup)(h); });
    owner.monitor->addNetworkObserver(&owner);
    owner.monitor->monitorAddress("h");  // offline: the first event comes from a poll
    lookup->answer("10.0.0.1");
    ASSERT_TRUE(waitFor([&] { return owner.released.load(); }));
    int after = lookup->pollCalls();
    // Both the timer's thread and the helper thread that ends it must be gone before the count is
    // back.
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; })) << "the timer's thread ends";
    // A poll still queued cannot lock its weak reference, so it never obtains this look-up.
    EXPECT_EQ(lookup->pollCalls(), after);
}

class DefaultGatewayFromFixture : public ::testing::Test {
protected:
    void TearDown() override {
        win32::control::setRouteTableFile("");
        if (!path_.empty()) std::remove(path_.c_str());
    }
    // Writes the rows to a new temporary file below a header line in the layout of
    // /proc/net/route, and makes it the route table.
    void useTable(const std::string& rows) {
        char path[] = "/tmp/sysmon-routesXXXXXX";
        int fd = mkstemp(path);
        // A failed assertion leaves only this function, not the test that called it.
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = path;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before it is put to use.
        std::ofstream(path_) << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                             << rows;
        win32::control::setRouteTableFile(path_);
    }
    std::string path_;
};

// The first row with destination 0 decides, whatever its metric or mask: with two default routes
// the one with metric 600 wins over the later one with 100.
TEST_F(DefaultGatewayFromFixture, FirstDefaultRouteInTableOrderWins) {
    struct Case {
        const char* what;
        // Addresses are hexadecimal with the first octet in the lowest byte: FE00010A reads from
        // the right as 0A, 01, 00, FE, which is 10.1.0.254.
        const char* rows;
        const char* gateway;
    } cases[] = {
        {"no default route", "eth0\t0000010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
        {"default listed after other routes",
         "eth0\t0000010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "eth0\t0000020A\t0100010A\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
         "eth0\t00000000\tFE00010A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "10.1.0.254"},
        {"two default routes",
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0100010A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "192.168.1.1"},
        {"destination only, mask not looked at", "eth0\t00000000\t0200010A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n",
         "10.1.0.2"},
        {"empty table", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useTable(c.rows);
        EXPECT_EQ(NetworkMonitor::getDefaultGateway(), c.gateway);
        // Each round makes a new file and path_ remembers just the latest, so it is deleted here.
        // After the last round the table's path names a missing file, which the final check relies
        // on.
        std::remove(path_.c_str());
    }
    EXPECT_EQ(NetworkMonitor::getDefaultGateway(), "") << "an unreadable table has no default route";
}

}  // namespace
