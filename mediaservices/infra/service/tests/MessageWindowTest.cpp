/*
 * Drives message windows, power notifications and the infra globals through the win32 layer and
 * records what arrives. A broadcast has reached its windows by the time broadcastMessage returns,
 * so those tests check at once. A posted message waits in the queue of the thread that made the
 * window, so the test must pump getMessage and dispatchMessage itself before the callback runs.
 * The last test checks that the locator hands out the same objects as the free getter functions.
 */
#include "qmx/service/MessageWindow.h"
#include "qmx/service/WindowsService.h"

#include "qmx/service/Network.h"
#include "win32/MessageWindow.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

struct Recorder {
    std::vector<std::tuple<unsigned, unsigned, long>> got;
    void onMessage(unsigned m, unsigned w, long l) { got.emplace_back(m, w, l); }
};

struct Power : qmx::PowerStateNotifier::Handler {
    int resumes = 0, suspends = 0;
    void onResume() override { ++resumes; }
    void onSuspend() override { ++suspends; }
};

void broadcastPower(win32::WPARAM event) {
    win32::control::broadcastMessage(win32::WM_POWERBROADCAST, event, 0, 1000);
}

TEST(MessageWindowTest, OnlyBroadcastWindowsHearBroadcasts) {
    Recorder quiet, loud;
    qmx::MessageWindowCreateParams p;
    p.setCallback(&quiet, &Recorder::onMessage);
    std::unique_ptr<qmx::MessageWindow> messageOnly(qmx::getMessageWindowFactory().create(p));
    qmx::MessageWindowCreateParams b;
    // Broadcast support is the one difference between the two windows, so it alone decides who
    // hears the suspend.
    b.enableBroadcastSupport(true).setCallback(&loud, &Recorder::onMessage);
    std::unique_ptr<qmx::MessageWindow> top(qmx::getMessageWindowFactory().create(b));
    broadcastPower(win32::PBT_APMSUSPEND);
    EXPECT_TRUE(quiet.got.empty());
    ASSERT_EQ(loud.got.size(), 1u);
    // The raw numbers are the Windows values of WM_POWERBROADCAST (0x218) and PBT_APMSUSPEND (4),
    // which pins the win32 constants as well.
    EXPECT_EQ(loud.got[0], std::make_tuple(0x218u, 4u, 0L));
}

TEST(MessageWindowTest, PostIsForTheOwningThreadAndArrivesOnDispatch) {
    Recorder r;
    qmx::MessageWindowCreateParams p;
    p.setCallback(&r, &Recorder::onMessage);
    std::unique_ptr<qmx::MessageWindow> w(qmx::getMessageWindowFactory().create(p));
    std::string error;
    std::thread other([&] {
        // Caught inside the thread, because an exception leaving a thread function ends the
        // process. The join below makes it safe to read error.
        try {
            w->post(win32::WM_USER, 1, 2);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    other.join();
    EXPECT_EQ(error, "current thread does not own the target window");
    w->post(win32::WM_USER + 1, 7, -3);
    EXPECT_TRUE(r.got.empty());
    win32::MSG msg;
    // getMessage gives 0 for a quit message and -1 on failure, so only a positive result means msg
    // was filled.
    ASSERT_GT(win32::getMessage(&msg, nullptr, 0, 0), 0);
    win32::dispatchMessage(&msg);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0], std::make_tuple(win32::WM_USER + 1, 7u, -3L));

    // The window outlives its callback: the next message is still queued and dispatched, but the
    // count stays at 1.
    w->clearCallback();
    w->post(win32::WM_USER + 2, 0, 0);
    ASSERT_GT(win32::getMessage(&msg, nullptr, 0, 0), 0);
    win32::dispatchMessage(&msg);
    EXPECT_EQ(r.got.size(), 1u);
}

TEST(PowerStateNotifierTest, SuspendResumeAndBlocking) {
    Power h;
    qmx::PowerStateNotifier n(h, qmx::getInfraGlobalsLocator());
    broadcastPower(win32::PBT_APMSUSPEND);
    // Windows can report one wake with both resume events, so the pair must reach the handler as a
    // single onResume.
    broadcastPower(win32::PBT_APMRESUMEAUTOMATIC);
    broadcastPower(win32::PBT_APMRESUMESUSPEND);
    EXPECT_EQ(h.suspends, 1);
    EXPECT_EQ(h.resumes, 1);
    n.blockNotifications();
    broadcastPower(win32::PBT_APMSUSPEND);
    broadcastPower(win32::PBT_APMRESUMEAUTOMATIC);
    EXPECT_EQ(h.suspends, 1);
    EXPECT_EQ(h.resumes, 1);
}

TEST(InfraGlobalsTest, LocatorHoldsTheFactoryAndRefusesDuplicates) {
    qmx::GlobalsLocator& l = qmx::getInfraGlobalsLocator();
    EXPECT_EQ(&l, &qmx::getInfraGlobalsLocator());
    EXPECT_EQ(&l.getGlobal<qmx::MessageWindowFactory>(), &qmx::getMessageWindowFactory());
    EXPECT_EQ(&l.getGlobal<qmx::WinIpHelper>(), qmx::getWinIpHelper());
    EXPECT_EQ(&l.getGlobal<qmx::WindowsServiceManager>(), &qmx::getWindowsServiceManager());
    try {
        l.registerGlobal<qmx::MessageWindowFactory>(qmx::getMessageWindowFactory);
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 is a starts-with test, which leaves the spelling of the type name
        // open.
        EXPECT_TRUE(std::string(e.what()).rfind("a global instance for type \"", 0) == 0) << e.what();
    }
    qmx::GlobalsLocator empty;
    Power h;
    EXPECT_THROW(qmx::PowerStateNotifier(h, empty), std::runtime_error);
}

}  // namespace
