/*
 * Gives threads Windows-style windows, classes and message queues built on standard C++
 * primitives. A process-wide registry maps handles to windows, and each window points to the queue
 * of the thread that created it, so its procedure runs only on that thread. Posted messages wait
 * in the queue until getMessage returns them and dispatchMessage calls the procedure. Messages
 * sent from another thread are answered inside getMessage while the sender blocks on a shared
 * answer slot, so a thread that owns windows must keep calling getMessage. The registry mutex and
 * a queue mutex are never held together here, and no procedure is called under either.
 */
#include "win32/MessageWindow.h"

#include "SleepSignals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace win32 {

namespace {

// Answer slot of one sent message; the sender may give up waiting, the receiver
// still writes into it.
struct PendingSend {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
    LRESULT result = 0;

    void finish(bool ok, LRESULT value) {
        {
            std::lock_guard<std::mutex> guard(m);
            // The first outcome stands; a later call neither changes the answer nor wakes the
            // sender again.
            if (done) return;
            done = true;
            answered = ok;
            result = value;
        }
        cv.notify_all();
    }
};

struct SentEntry {
    MSG msg;
    std::shared_ptr<PendingSend> pending;
};

// State of one thread's message loop, guarded by m. It is held by shared_ptr because other threads
// may still use it after the owning thread has exited; ended then tells them to give up.
struct ThreadQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> posted;
    std::deque<SentEntry> sent;
    // A flag and not a posted entry, so that WM_QUIT comes after the posted messages that match
    // the caller's filter.
    bool quit = false;
    int quitCode = 0;
    bool ended = false;  // the owning thread has exited
};

struct Window {
    std::string className;
    std::string title;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    std::shared_ptr<ThreadQueue> owner;
};

struct WindowClass {
    WNDCLASSEX wc;
    std::string name;
    ATOM atom = 0;
};

// The mutex guards the maps and the two counters. The fault switches are atomic because they are
// read and set without it.
struct Registry {
    std::mutex m;
    std::map<std::uintptr_t, Window> windows;  // ordered by id, so by creation
    std::map<std::string, WindowClass> classes;
    std::uintptr_t nextId = 0x10010;
    ATOM nextAtom = 0xC000;
    std::atomic<bool> failModule{false};
    std::atomic<bool> failClass{false};
    std::atomic<bool> failWindow{false};
};

// Never destroyed: threads may still end after static destruction began.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void threadEnded(const std::shared_ptr<ThreadQueue>& q);

// Its destructor runs at thread exit and is what triggers threadEnded. A thread that never asked
// for a queue has nothing to clean up.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (queue) threadEnded(queue);
    }
};

thread_local QueueHolder t_queue;

// The queue is created on first use by the calling thread, so every thread can post, send or
// create windows without any setup.
const std::shared_ptr<ThreadQueue>& currentQueue() {
    if (!t_queue.queue) t_queue.queue = std::make_shared<ThreadQueue>();
    return t_queue.queue;
}

std::uintptr_t idOf(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
HWND handleOf(std::uintptr_t id) { return reinterpret_cast<HWND>(id); }

// A thread's windows die with it, and nobody is left to answer what was sent to it.
void threadEnded(const std::shared_ptr<ThreadQueue>& q) {
    {
        // Windows go first, so new lookups fail. A sender that had already looked up the owner is
        // stopped by the ended flag set below.
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.m);
        for (auto it = r.windows.begin(); it != r.windows.end();) {
            if (it->second.owner == q)
                it = r.windows.erase(it);
            else
                ++it;
        }
    }
    std::deque<SentEntry> unanswered;
    {
        std::lock_guard<std::mutex> guard(q->m);
        // Set under the same lock that takes the sent entries. A concurrent sender therefore
        // either got its entry in and is answered below, or sees ended and returns; none is left
        // waiting for ever.
        q->ended = true;
        unanswered.swap(q->sent);
        q->posted.clear();
    }
    for (SentEntry& e : unanswered) e.pending->finish(false, 0);
}

// Copies the procedure and owner out under the lock, so callers can run the procedure with the
// registry unlocked. Either output may be null, and both stay untouched when the handle is
// unknown.
bool lookup(HWND hwnd, WNDPROC* proc, std::shared_ptr<ThreadQueue>* owner) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.m);
    auto it = r.windows.find(idOf(hwnd));
    if (it == r.windows.end()) return false;
    if (proc) *proc = it->second.proc;
    if (owner) *owner = it->second.owner;
    return true;
}

// Looks the window up again at delivery time, because it may have been destroyed since the message
// was queued. A window of another thread counts as not found, which keeps procedures on their own
// thread.
LRESULT callProcedure(const MSG& msg, bool* found) {
    WNDPROC proc = nullptr;
    std::shared_ptr<ThreadQueue> owner;
    if (!lookup(msg.hwnd, &proc, &owner) || owner != currentQueue()) {
        if (found) *found = false;
        return 0;
    }
    if (found) *found = true;
    return proc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

DWORD tickCount() {
    using namespace std::chrono;
    // The cast to DWORD drops the high bits, so the stamp wraps around; compare two stamps by
    // their difference, not by size.
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

MSG makeMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = tickCount();
    return msg;
}

bool matches(const MSG& msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    // Thread messages carry a null window, so they match only when the caller asks for no
    // particular window.
    if (hwnd && msg.hwnd != hwnd) return false;
    // Two zeros mean no filter. Otherwise both ends are included: a range of 5 to 9 accepts 5 and
    // 9 but not 10.
    if (filterMin == 0 && filterMax == 0) return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

// Shared by sendMessage and sendMessageTimeout; timeoutMs < 0 waits for ever.
bool send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, long timeoutMs, LRESULT* result) {
    WNDPROC proc = nullptr;
    std::shared_ptr<ThreadQueue> owner;
    if (!lookup(hwnd, &proc, &owner)) return false;
    // A window of the calling thread is called directly. Queuing would block this thread on an
    // answer that only its own getMessage could give.
    if (owner == currentQueue()) {
        LRESULT r = proc(hwnd, message, wParam, lParam);
        if (result) *result = r;
        return true;
    }
    auto pending = std::make_shared<PendingSend>();
    {
        std::lock_guard<std::mutex> guard(owner->m);
        // Checked under the queue mutex, since the owner may have exited between the lookup and
        // this point.
        if (owner->ended) return false;
        owner->sent.push_back({makeMessage(hwnd, message, wParam, lParam), pending});
    }
    owner->cv.notify_all();
    std::unique_lock<std::mutex> lock(pending->m);
    if (timeoutMs < 0)
        pending->cv.wait(lock, [&] { return pending->done; });
    else if (!pending->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pending->done; }))
        return false;
    // Done without an answer means the window was gone when its turn came, or its thread ended
    // first.
    if (!pending->answered) return false;
    if (result) *result = pending->result;
    return true;
}

}  // namespace

HINSTANCE getModuleHandle(const char* moduleName) {
    // Only the program itself has a handle here; any module name gives null.
    if (moduleName || registry().failModule) return nullptr;
    // The address of this byte serves as a unique, non-null handle that is the same on every call.
    static char self;
    return reinterpret_cast<HINSTANCE>(&self);
}

ATOM registerClassEx(const WNDCLASSEX* wc) {
    Registry& r = registry();
    if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc || r.failClass) return 0;
    std::lock_guard<std::mutex> guard(r.m);
    std::string name = wc->lpszClassName;
    // Registering a name twice fails and leaves the first registration unchanged.
    if (r.classes.count(name)) return 0;
    WindowClass& c = r.classes[name];
    c.wc = *wc;
    c.name = name;
    // The stored copy must point at its own name, not at the caller's buffer. Map nodes do not
    // move and classes are not removed, so the pointer handed out by getClassInfoEx stays valid.
    c.wc.lpszClassName = c.name.c_str();
    c.wc.lpszMenuName = nullptr;
    c.atom = r.nextAtom++;
    return c.atom;
}

bool getClassInfoEx(HINSTANCE instance, const char* className, WNDCLASSEX* out) {
    if (!className) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.m);
    auto it = r.classes.find(className);
    if (it == r.classes.end()) return false;
    if (out) *out = it->second.wc;
    return true;
}

HWND createWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, void* menu, HINSTANCE instance, void* param) {
    Registry& r = registry();
    if (!className || r.failWindow) return nullptr;
    const std::shared_ptr<ThreadQueue>& owner = currentQueue();
    std::lock_guard<std::mutex> guard(r.m);
    auto cls = r.classes.find(className);
    if (cls == r.classes.end()) return nullptr;
    // HWND_MESSAGE is accepted without a lookup because it is a marker and not a registered
    // window. Being non-null, it also keeps the new window out of findWindow and topLevelWindows.
    if (parent && parent != HWND_MESSAGE && !r.windows.count(idOf(parent))) return nullptr;
    Window w;
    w.className = className;
    w.title = windowName ? windowName : "";
    w.proc = cls->second.wc.lpfnWndProc;
    w.style = style;
    w.exStyle = exStyle;
    w.parent = parent;
    w.owner = owner;
    std::uintptr_t id = r.nextId;
    // Ids grow by 4 and are not handed out again, as in 0x10010, 0x10014, 0x10018, so a handle to
    // a destroyed window does not come to mean a newer one.
    r.nextId += 4;
    r.windows.emplace(id, std::move(w));
    // Only top-level windows hear the system's broadcasts.
    if (!parent) detail::startSleepSignals();
    return handleOf(id);
}

bool destroyWindow(HWND hwnd) {
    WNDPROC proc = nullptr;
    std::shared_ptr<ThreadQueue> owner;
    if (!lookup(hwnd, &proc, &owner) || owner != currentQueue()) return false;
    // The procedure runs while the handle is still registered, so it can use its window during
    // WM_DESTROY. The registry is unlocked here because the procedure may call functions that lock
    // it.
    proc(hwnd, WM_DESTROY, 0, 0);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.m);
    r.windows.erase(idOf(hwnd));
    return true;
}

bool isWindow(HWND hwnd) { return lookup(hwnd, nullptr, nullptr); }

// Returns the oldest matching top-level window. A null argument matches anything, and both names
// are compared with regard to case.
HWND findWindow(const char* className, const char* windowName) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.m);
    for (const auto& entry : r.windows) {
        const Window& w = entry.second;
        if (w.parent) continue;
        if (className && w.className != className) continue;
        if (windowName && w.title != windowName) continue;
        return handleOf(entry.first);
    }
    return nullptr;
}

// Returns 1 for a message, 0 for WM_QUIT and -1 for a null msg or unknown window. Sent messages
// are handled in here and do not show up in the caller's loop; they ignore the window and range
// filters.
int getMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg) return -1;
    if (hwnd && !isWindow(hwnd)) return -1;
    const std::shared_ptr<ThreadQueue>& q = currentQueue();
    std::unique_lock<std::mutex> lock(q->m);
    for (;;) {
        if (!q->sent.empty()) {
            SentEntry e = std::move(q->sent.front());
            q->sent.pop_front();
            // The procedure may post to this same queue, which would deadlock on the mutex if it
            // were still held. The scan starts afresh afterwards because the queue may have
            // changed meanwhile.
            lock.unlock();
            bool found = false;
            LRESULT r = callProcedure(e.msg, &found);
            e.pending->finish(found, r);
            lock.lock();
            continue;
        }
        for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
            if (!matches(*it, hwnd, filterMin, filterMax)) continue;
            *msg = *it;
            q->posted.erase(it);
            return msg->message == WM_QUIT ? 0 : 1;
        }
        if (q->quit) {
            // Cleared so that one request gives one WM_QUIT. Several calls to postQuitMessage
            // before this point merge into one carrying the last exit code.
            q->quit = false;
            *msg = makeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0);
            return 0;
        }
        // No predicate is needed: the loop checks every source again after a wake-up, so a
        // spurious one does no harm.
        q->cv.wait(lock);
    }
}

bool translateMessage(const MSG*) { return false; }

LRESULT dispatchMessage(const MSG* msg) {
    // Thread messages have no procedure to run, so the loop that receives them must act on them
    // itself.
    if (!msg || !msg->hwnd) return 0;
    return callProcedure(*msg, nullptr);
}

bool postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> owner;
    // A null window posts to the calling thread's own queue.
    if (!hwnd)
        owner = currentQueue();
    else if (!lookup(hwnd, nullptr, &owner))
        return false;
    {
        std::lock_guard<std::mutex> guard(owner->m);
        if (owner->ended) return false;
        owner->posted.push_back(makeMessage(hwnd, message, wParam, lParam));
    }
    owner->cv.notify_all();
    return true;
}

// Needs no notify: only the calling thread waits on this queue, and it is busy here. It finds the
// flag at its next getMessage.
void postQuitMessage(int exitCode) {
    const std::shared_ptr<ThreadQueue>& q = currentQueue();
    std::lock_guard<std::mutex> guard(q->m);
    q->quit = true;
    q->quitCode = exitCode;
}

// Waits without limit. A return of 0 may be the procedure's answer or a failed delivery;
// sendMessageTimeout tells the two apart.
LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    send(hwnd, message, wParam, lParam, -1, &result);
    return result;
}

// The limit covers only windows of other threads. A window of the calling thread is called
// directly and may take any time.
bool sendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs, LRESULT* result) {
    return send(hwnd, message, wParam, lParam, static_cast<long>(timeoutMs), result);
}

LRESULT defWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            destroyWindow(hwnd);
            return 0;
        case WM_QUERYENDSESSION:
            // Agrees to the end of the session, so a window that does not handle the question does
            // not hold it up.
            return 1;
        default:
            return 0;
    }
}

namespace control {

std::vector<HWND> topLevelWindows() {
    std::vector<HWND> out;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.m);
    for (const auto& entry : r.windows)
        if (!entry.second.parent) out.push_back(handleOf(entry.first));
    return out;
}

// Asks the windows one after another, so the waits add up: three silent windows at 500 ms each
// take 1500 ms. A window that fails to answer leaves no entry, so positions in the result need not
// match those of topLevelWindows.
std::vector<LRESULT> broadcastMessage(UINT msg, WPARAM wParam, LPARAM lParam, UINT timeoutMs) {
    std::vector<LRESULT> answers;
    // Walks a snapshot, since sending locks the registry itself and windows may come and go
    // between two sends.
    for (HWND hwnd : topLevelWindows()) {
        LRESULT r = 0;
        if (sendMessageTimeout(hwnd, msg, wParam, lParam, timeoutMs, &r)) answers.push_back(r);
    }
    return answers;
}

// A switched-on fault makes the matching call fail until it is switched off again; windows and
// classes that already exist are not affected.
void setFault(Fault fault, bool on) {
    Registry& r = registry();
    switch (fault) {
        case Fault::ModuleHandle:
            r.failModule = on;
            break;
        case Fault::ClassRegistration:
            r.failClass = on;
            break;
        case Fault::WindowCreation:
            r.failWindow = on;
            break;
    }
}

}  // namespace control

}  // namespace win32
