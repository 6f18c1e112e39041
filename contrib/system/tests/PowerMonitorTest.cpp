/*
 * Checks how window messages about power and session end become observer events, and how the
 * window and its thread start and finish. A test typically adds a recorder to a SystemMonitorImpl,
 * waits until the power window can be found, and sends messages through
 * win32::control::broadcastMessage. Results are read from the window's answers, the recorded
 * events and the captured log. The window is made on a thread of its own, so a test must wait for
 * it before sending anything.
 */
#include "system/PowerMonitor.h"
#include "system/SystemMonitorImpl.h"

#include "TestSupport.h"
#include "cantlow/Capture.h"
#include "win32/MessageWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using namespace ZvfSystemMonitor;
using namespace systemmonitor_test;
namespace capture = Zvf::cantlow::testing;

// Collects events under a mutex, because they arrive on the window's thread while the test reads
// them on its own.
class PowerRecorder : public PowerEventObserver {
public:
    void onPowerEvent(int event) override {
        std::lock_guard<std::mutex> guard(m_);
        events_.push_back(event);
    }
    std::vector<int> take() {
        std::lock_guard<std::mutex> guard(m_);
        std::vector<int> out;
        // Swapping hands the events over and leaves the list empty, so each call returns only what
        // came since the previous one.
        out.swap(events_);
        return out;
    }

private:
    std::mutex m_;
    std::vector<int> events_;
};

win32::HWND powerWindow() { return win32::findWindow(PowerMonitor::kWindowClassName, ""); }

bool waitForPowerWindow() {
    return waitFor([] { return powerWindow() != nullptr; });
}

class PowerMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { capture::startCapture(); }
    void TearDown() override {
        capture::stopCapture();
        // The monitors are locals of the test bodies and are already destroyed here, so any window
        // still found was left behind.
        EXPECT_TRUE(waitFor([] { return powerWindow() == nullptr; })) << "a power window outlived its monitor";
    }
};

// Runs first in this binary: nothing registers the class or makes a window
// until an observer is added.
TEST_F(PowerMonitorTest, AMonitorWithoutObserversMakesNoWindow) {
    // The state is compared before and after instead of being expected false, so the check also
    // holds if the class was registered earlier.
    bool registeredBefore = win32::getClassInfoEx(nullptr, PowerMonitor::kWindowClassName, nullptr);
    int threads = threadCount();
    {
        SystemMonitorImpl monitor;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(powerWindow(), nullptr);
    }
    EXPECT_EQ(win32::getClassInfoEx(nullptr, PowerMonitor::kWindowClassName, nullptr), registeredBefore);
    EXPECT_FALSE(capture::captured("windows_thread started"));
    // A joined thread can linger in /proc for a moment.
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; }));
}

TEST_F(PowerMonitorTest, MessageTable) {
    SystemMonitorImpl monitor;
    PowerRecorder recorder;
    monitor.addPowerObserver(&recorder);
    ASSERT_TRUE(waitForPowerWindow());

    // One row per message: the window's answer, the events it causes and a text the log must
    // contain. The number ending each text is wParam in decimal, for example 18 for
    // PBT_APMRESUMEAUTOMATIC (0x12). WM_ENDSESSION counts as an end only with a nonzero wParam,
    // and the WM_USER row stands for messages that concern no observer.
    struct Case {
        win32::UINT msg;
        win32::WPARAM wParam;
        win32::LRESULT answer;
        std::vector<int> events;
        const char* logged;
    } cases[] = {
        {win32::WM_POWERBROADCAST, win32::PBT_APMQUERYSUSPEND, 1, {}, "Query Suspend0"},
        {win32::WM_POWERBROADCAST, win32::PBT_APMSUSPEND, 0, {Suspend}, "SuspendEvent4"},
        {win32::WM_POWERBROADCAST, win32::PBT_APMRESUMECRITICAL, 0, {Resume}, "ResumeEvent6"},
        // A resume announced both as automatic and from suspend is told twice.
        {win32::WM_POWERBROADCAST, win32::PBT_APMRESUMEAUTOMATIC, 0, {Resume}, "ResumeEvent18"},
        {win32::WM_POWERBROADCAST, win32::PBT_APMRESUMESUSPEND, 0, {Resume}, "ResumeEvent7"},
        {win32::WM_POWERBROADCAST, win32::PBT_APMPOWERSTATUSCHANGE, 0, {}, "WM_POWERBROADCAST Event10"},
        {win32::WM_QUERYENDSESSION, 0, 1, {EndSession}, "WM_QUERYENDSESSION Event0"},
        {win32::WM_ENDSESSION, 1, 1, {EndSession}, "WM_ENDSESSION Event1"},
        {win32::WM_ENDSESSION, 0, 1, {}, "WM_ENDSESSION Event0"},
        {win32::WM_USER, 0, 0, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "message " << c.msg << " wParam " << c.wParam);
        capture::startCapture();
        std::vector<win32::LRESULT> answers = win32::control::broadcastMessage(c.msg, c.wParam, 0, 10000);
        // Comparing with a one-element vector also proves that exactly one window answered.
        EXPECT_EQ(answers, std::vector<win32::LRESULT>{c.answer});
        // The window reports before it answers, so the events are in already.
        EXPECT_EQ(recorder.take(), c.events);
        if (c.logged) { EXPECT_TRUE(capture::captured(c.logged)); }
    }

    // Posted rather than sent: the loop dispatches it and the event follows.
    ASSERT_TRUE(win32::postMessage(powerWindow(), win32::WM_POWERBROADCAST, win32::PBT_APMRESUMEAUTOMATIC, 0));
    // take() empties the recorder on each poll, so the events are gathered outside the lambda;
    // otherwise the poll that finds them would also lose them.
    std::vector<int> events;
    EXPECT_TRUE(waitFor([&] {
        for (int e : recorder.take()) events.push_back(e);
        return !events.empty();
    }));
    EXPECT_EQ(events, std::vector<int>{Resume});
    monitor.removePowerObserver(&recorder);
}

TEST_F(PowerMonitorTest, OneWindowForManyObserversAndItOutlivesThem) {
    auto monitor = std::make_unique<SystemMonitorImpl>();
    PowerRecorder a, b, never;
    monitor->addPowerObserver(&a);
    // Added twice on purpose: the single Suspend expected below shows that a duplicate
    // registration does not double the delivery.
    monitor->addPowerObserver(&a);
    monitor->addPowerObserver(&b);
    ASSERT_TRUE(waitForPowerWindow());
    win32::HWND window = powerWindow();
    EXPECT_EQ(win32::control::topLevelWindows().size(), 1u);

    win32::control::broadcastMessage(win32::WM_POWERBROADCAST, win32::PBT_APMSUSPEND, 0, 10000);
    EXPECT_EQ(a.take(), std::vector<int>{Suspend});
    EXPECT_EQ(b.take(), std::vector<int>{Suspend});

    monitor->removePowerObserver(&a);
    // Removing an observer that was never added must leave the others registered, as the delivery
    // to b shows.
    monitor->removePowerObserver(&never);
    win32::control::broadcastMessage(win32::WM_POWERBROADCAST, win32::PBT_APMSUSPEND, 0, 10000);
    EXPECT_TRUE(a.take().empty());
    EXPECT_EQ(b.take(), std::vector<int>{Suspend});

    monitor->removePowerObserver(&b);
    EXPECT_TRUE(win32::isWindow(window)) << "the window stays while the monitor lives";
    // With no observers left, the window still answers 1 to the session query.
    EXPECT_EQ(win32::control::broadcastMessage(win32::WM_QUERYENDSESSION, 0, 0, 10000),
              std::vector<win32::LRESULT>{1});

    monitor.reset();  // closes the window and joins its thread
    // No waiting is needed from here on: reset() has joined the thread, so the window is gone and
    // its last log lines are written.
    EXPECT_FALSE(win32::isWindow(window));
    EXPECT_TRUE(capture::captured("WM_CLOSE Event"));
    EXPECT_TRUE(capture::captured("WM_DESTROY Event"));
    EXPECT_TRUE(capture::captured("SystemProviderImpl windows_thread ended"));
    std::vector<Zvf::cantlow::testing::Entry> entries = capture::capturedEntries();
    int started = 0;
    // Counts the exact start line to prove that three registrations shared one thread.
    for (const auto& e : entries)
        if (e.text == "PowerMonitor windows_thread started") {
            ++started;
            EXPECT_EQ(e.logger, "zvf.provider.system");
        }
    EXPECT_EQ(started, 1);
}

TEST_F(PowerMonitorTest, WithoutAWindowNothingIsHeardAndDestructionStillCompletes) {
    struct Case {
        win32::control::Fault fault;
        const char* logged;
    } cases[] = {
        {win32::control::Fault::ModuleHandle, "GetModuleHandle returned NULL"},
        {win32::control::Fault::WindowCreation, "PowerEvent Handling Window Registration Failed "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        capture::startCapture();
        // Set before the monitor exists, so that the window's thread meets the fault when the
        // first observer starts it.
        win32::control::setFault(c.fault, true);
        {
            SystemMonitorImpl monitor;
            PowerRecorder recorder;
            monitor.addPowerObserver(&recorder);
            // Only this message is waited for. The specific cause must already be in the log when
            // it appears.
            EXPECT_TRUE(waitFor([] { return capture::captured("Could not create Window to handle power events "); }));
            EXPECT_TRUE(capture::captured(c.logged));
            EXPECT_EQ(powerWindow(), nullptr);
            monitor.removePowerObserver(&recorder);
        }
        // The fault is cleared after the monitor is destroyed, so destruction is tested without a
        // window and the next round starts normally.
        win32::control::setFault(c.fault, false);
    }
}

TEST_F(PowerMonitorTest, DestroyedRightAfterStartingItWaitsForItsThreadWithoutHanging) {
    // The window may not exist yet when the monitor stops; the thread must end anyway,
    // and before the destructor returns.
    int threads = threadCount();
    for (int i = 0; i < 20; ++i) {
        PowerRecorder recorder;
        {
            SystemMonitorImpl monitor;
            monitor.addPowerObserver(&recorder);
            // Odd rounds stop a monitor whose window is up; even rounds stop it at once, possibly
            // before the window exists.
            if (i % 2) waitForPowerWindow();
            monitor.removePowerObserver(&recorder);
        }
        // Checked without waiting, because the destructor may not return while the window is still
        // there.
        EXPECT_EQ(powerWindow(), nullptr);
        // A joined thread can linger in /proc for a moment.
        EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; }));
    }
}

// Holds the only reference to the monitor and lets it go from a notification, on
// the window's own thread.
struct LastOwner : PowerEventObserver {
    std::shared_ptr<PowerMonitor> monitor;
    // Atomic because the window's thread counts and the test's thread reads.
    std::atomic<int> calls{0};
    void onPowerEvent(int) override {
        ++calls;
        monitor.reset();  // the window procedure still holds it until the delivery ends
    }
};

TEST_F(PowerMonitorTest, ReleasedFromItsOwnWindowThreadItDetachesInsteadOfJoiningItself) {
    // Taken before the monitor exists, as the baseline for noticing that its thread has ended.
    int threads = threadCount();
    LastOwner owner;
    // A PowerMonitor is made directly, so that this pointer is the one reference the test holds
    // and the callback can drop it.
    owner.monitor = std::make_shared<PowerMonitor>();
    owner.monitor->addPowerObserver(&owner);
    ASSERT_TRUE(waitForPowerWindow());
    // The one answer shows that the message is completed although the owner lets the monitor go
    // during its delivery.
    EXPECT_EQ(win32::control::broadcastMessage(win32::WM_POWERBROADCAST, win32::PBT_APMSUSPEND, 0, 10000).size(), 1u);
    EXPECT_EQ(owner.calls.load(), 1);
    // This has to wait: a thread cannot join itself, so it was detached and finishes in its own
    // time.
    EXPECT_TRUE(waitFor([] { return capture::captured("SystemProviderImpl windows_thread ended"); }));
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; })) << "the window's thread ends on its own";
    // An empty result means that no window is left to answer.
    EXPECT_TRUE(win32::control::broadcastMessage(win32::WM_POWERBROADCAST, win32::PBT_APMSUSPEND, 0, 100).empty());
}

}  // namespace
