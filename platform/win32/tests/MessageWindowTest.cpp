/*
 * Exercises window classes, message queues and window threads from the outside: sending and
 * posting across threads, queue filters, broadcast and switched-on faults. The windows created
 * here share one procedure, testProc, which logs each message it gets into a common list, so a
 * test can compare what arrived and in which order. WindowThread supplies windows owned by another
 * thread, either one that pumps its queue or one that stays deaf. The fixture registers the shared
 * class and empties the log before each test, since both outlive a single test.
 */
#include "win32/MessageWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win32;

// What the test procedure saw, in order.
std::mutex g_seenMutex;
// Appended by whichever thread runs testProc and read by the test's own thread, so every access
// holds g_seenMutex.
std::vector<UINT> g_seen;

// Hands out a copy made under the lock, so that a test can compare it while window threads go on
// logging.
std::vector<UINT> seen() {
    std::lock_guard<std::mutex> guard(g_seenMutex);
    return g_seen;
}

// Logs first, then answers. WM_USER returns twice wParam, which tells a real answer from a default
// one (21 gives 42). WM_DESTROY ends the owning thread's loop with code 7, the value the tests
// look for in WM_QUIT.
LRESULT testProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    {
        // The lock covers the append alone. On WM_CLOSE the default procedure destroys the window,
        // which brings WM_DESTROY back into this function; a lock still held there would block the
        // thread on itself.
        std::lock_guard<std::mutex> guard(g_seenMutex);
        g_seen.push_back(msg);
    }
    if (msg == WM_USER) return static_cast<LRESULT>(wParam * 2);
    if (msg == WM_DESTROY) {
        postQuitMessage(7);
        return 0;
    }
    return defWindowProc(hwnd, msg, wParam, lParam);
}

const char kClass[] = "TestWindowClass";

// Classes live as long as the process: a fresh name per use keeps repeated runs apart.
std::string freshClassName(const char* stem) {
    // Atomic, and raised before use, so that each call gets its own number: the first name for
    // "OnceOnlyClass" ends in 1.
    static std::atomic<int> n{0};
    return std::string(stem) + std::to_string(++n);
}

void registerTestClass() {
    WNDCLASSEX wc;
    wc.lpfnWndProc = testProc;
    wc.lpszClassName = kClass;
    registerClassEx(&wc);  // once per process; later calls fail harmlessly
}

// A thread that owns one window and, when pumping, runs its message loop until
// WM_QUIT; otherwise it waits for release() and ends without reading its queue.
class WindowThread {
public:
    // Returns only after the new thread has tried to create its window, so hwnd_ is set once and
    // needs no lock. A failed creation shows as a null hwnd(). The title pointer is used only
    // before that moment, so it need not outlive the constructor call.
    explicit WindowThread(bool pump, const char* title = "") {
        std::future<HWND> handle = made_.get_future();
        thread_ = std::thread([this, pump, title] {
            // Created on this thread and not in the constructor, because a window belongs to the
            // thread that creates it and its messages go to that thread's queue.
            HWND hwnd = createWindowEx(0, kClass, title, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
            made_.set_value(hwnd);
            if (pump) {
                MSG msg;
                while (getMessage(&msg, nullptr, 0, 0) > 0) dispatchMessage(&msg);
                // The loop ended on WM_QUIT, whose wParam holds the code given to postQuitMessage.
                // A deaf thread never gets here and keeps -1.
                quitCode_ = static_cast<int>(msg.wParam);
            } else {
                release_.get_future().wait();
            }
        });
        hwnd_ = handle.get();
    }
    // release() frees only a deaf thread. A pumping one ends when its loop reads WM_QUIT, so its
    // window must be closed before this runs, or the join keeps waiting. The joinable() test
    // covers a thread already joined through join().
    ~WindowThread() {
        release();
        if (thread_.joinable()) thread_.join();
    }
    void release() {
        // Only the first call sets the promise; a second set_value would throw, and the destructor
        // calls release() again after an explicit one.
        if (!released_.exchange(true)) release_.set_value();
    }
    void join() { thread_.join(); }
    HWND hwnd() const { return hwnd_; }
    int quitCode() const { return quitCode_; }

private:
    std::promise<HWND> made_;
    std::thread thread_;
    HWND hwnd_ = nullptr;
    std::promise<void> release_;
    std::atomic<bool> released_{false};
    std::atomic<int> quitCode_{-1};
};

class MessageWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestClass();
        std::lock_guard<std::mutex> guard(g_seenMutex);
        g_seen.clear();
    }
};

TEST_F(MessageWindowTest, ClassRegistrationRules) {
    WNDCLASSEX wc;
    wc.lpfnWndProc = testProc;
    std::string name = freshClassName("OnceOnlyClass");
    wc.lpszClassName = name.c_str();
    ATOM atom = registerClassEx(&wc);
    EXPECT_NE(atom, 0);
    EXPECT_EQ(registerClassEx(&wc), 0) << "a class is registered once";
    WNDCLASSEX out;
    ASSERT_TRUE(getClassInfoEx(nullptr, name.c_str(), &out));
    EXPECT_EQ(out.lpfnWndProc, &testProc);
    EXPECT_FALSE(getClassInfoEx(nullptr, "NeverRegistered", &out));

    // Each of the next two descriptors lacks one required part, first the class name's procedure,
    // then the name itself; both are refused with atom 0.
    WNDCLASSEX noProc;
    noProc.lpszClassName = "NoProcedure";
    EXPECT_EQ(registerClassEx(&noProc), 0);
    WNDCLASSEX noName;
    noName.lpfnWndProc = testProc;
    EXPECT_EQ(registerClassEx(&noName), 0);
    EXPECT_EQ(createWindowEx(0, "NeverRegistered", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(MessageWindowTest, SentMessagesRunOnTheOwningThreadAndReturnTheAnswer) {
    WindowThread owner(true, "sent");
    ASSERT_NE(owner.hwnd(), nullptr);
    EXPECT_EQ(findWindow(kClass, "sent"), owner.hwnd());
    LRESULT answer = 0;
    // The five-second limit turns a loop that does not answer into a failed test instead of a
    // hang.
    ASSERT_TRUE(sendMessageTimeout(owner.hwnd(), WM_USER, 21, 0, 5000, &answer));
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(sendMessage(owner.hwnd(), WM_USER, 5, 0), 10);

    // Posted: WM_CLOSE reaches the default procedure, which destroys the window;
    // WM_DESTROY quits the loop with the code the procedure gave.
    EXPECT_TRUE(postMessage(owner.hwnd(), WM_CLOSE, 0, 0));
    // After the join the quit code is stored, the window is gone and the log is complete, so the
    // checks below race with nothing.
    owner.join();
    EXPECT_EQ(owner.quitCode(), 7);
    EXPECT_FALSE(isWindow(owner.hwnd()));
    EXPECT_EQ(findWindow(kClass, "sent"), nullptr);
    std::vector<UINT> expected = {WM_USER, WM_USER, WM_CLOSE, WM_DESTROY};
    EXPECT_EQ(seen(), expected);
    EXPECT_FALSE(postMessage(owner.hwnd(), WM_CLOSE, 0, 0)) << "a stale handle is unknown";
}

TEST_F(MessageWindowTest, AThreadThatDoesNotReadItsQueueTimesOutAndItsWindowsDieWithIt) {
    auto owner = std::make_unique<WindowThread>(false);
    HWND hwnd = owner->hwnd();
    // A marker value: still finding 99 afterwards shows that a timed-out send leaves the answer
    // alone.
    LRESULT answer = 99;
    EXPECT_FALSE(sendMessageTimeout(hwnd, WM_USER, 1, 0, 50, &answer));
    EXPECT_EQ(answer, 99);
    EXPECT_FALSE(destroyWindow(hwnd)) << "only the owner destroys its window";

    // A sender waiting when the owner ends is released without an answer.
    std::future<bool> waiting =
        std::async(std::launch::async, [hwnd] { return sendMessageTimeout(hwnd, WM_USER, 1, 0, 60000, nullptr); });
    // Releases and joins the deaf thread. The send may wait 60 seconds but the check below only
    // 10, so a pass means that the thread's end freed the sender and not its own timeout.
    owner.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(isWindow(hwnd));
    EXPECT_TRUE(seen().empty());
}

TEST_F(MessageWindowTest, OwnQueueFiltersAndQuit) {
    HWND hwnd = createWindowEx(0, kClass, "mine", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(sendMessage(hwnd, WM_USER, 4, 0), 8) << "sent by the owner: called at once";

    // A null window addresses the calling thread's own queue. The three messages are then read in
    // the reverse of their posting order: by message range, by window, and last without a filter.
    postMessage(nullptr, WM_USER + 5, 1, 0);
    postMessage(hwnd, WM_USER + 1, 2, 0);
    postMessage(hwnd, WM_USER + 2, 3, 0);
    MSG msg;
    ASSERT_EQ(getMessage(&msg, nullptr, WM_USER + 2, WM_USER + 2), 1);
    EXPECT_EQ(msg.wParam, 3u);
    ASSERT_EQ(getMessage(&msg, hwnd, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_USER + 1);
    ASSERT_EQ(getMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_USER + 5);
    EXPECT_EQ(msg.hwnd, nullptr);

    EXPECT_TRUE(destroyWindow(hwnd));  // WM_DESTROY posts the quit
    EXPECT_EQ(getMessage(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(getMessage(&msg, hwnd, 0, 0), -1) << "filter on a destroyed window";
}

TEST_F(MessageWindowTest, BroadcastAnswersInCreationOrderAndSkipsDeafWindows) {
    WindowThread first(true, "first");
    WindowThread deaf(false, "deaf");
    WindowThread last(true, "last");
    std::vector<HWND> windows = control::topLevelWindows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0], first.hwnd());
    EXPECT_EQ(windows[2], last.hwnd());

    // Three windows give two answers, each 3 * 2 = 6: the deaf one uses up its 100 ms and is left
    // out, with no placeholder in the list.
    std::vector<LRESULT> answers = control::broadcastMessage(WM_USER, 3, 0, 100);
    EXPECT_EQ(answers, (std::vector<LRESULT>{6, 6}));
    answers = control::broadcastMessage(WM_QUERYENDSESSION, 0, 0, 100);
    EXPECT_EQ(answers, (std::vector<LRESULT>{1, 1})) << "the default procedure lets the session end";

    // Both pumping threads must see WM_QUIT before the destructors join them; the deaf one is
    // freed by its own destructor.
    postMessage(first.hwnd(), WM_CLOSE, 0, 0);
    postMessage(last.hwnd(), WM_CLOSE, 0, 0);
}

TEST_F(MessageWindowTest, FaultsMakeTheCallsFail) {
    control::setFault(control::Fault::ModuleHandle, true);
    EXPECT_EQ(getModuleHandle(nullptr), nullptr);
    control::setFault(control::Fault::ModuleHandle, false);
    EXPECT_NE(getModuleHandle(nullptr), nullptr);
    EXPECT_EQ(getModuleHandle("other.dll"), nullptr);

    WNDCLASSEX wc;
    wc.lpfnWndProc = testProc;
    std::string name = freshClassName("FaultyClass");
    wc.lpszClassName = name.c_str();
    control::setFault(control::Fault::ClassRegistration, true);
    EXPECT_EQ(registerClassEx(&wc), 0);
    control::setFault(control::Fault::ClassRegistration, false);
    // The same descriptor now succeeds, so the refused attempt did not use up the class name.
    EXPECT_NE(registerClassEx(&wc), 0);

    control::setFault(control::Fault::WindowCreation, true);
    EXPECT_EQ(createWindowEx(0, kClass, "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    control::setFault(control::Fault::WindowCreation, false);
    EXPECT_TRUE(control::topLevelWindows().empty());
}

}  // namespace
