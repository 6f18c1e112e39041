/*
 * Receives power and session messages in a window that is never shown and hands them to observers
 * as power events. The first addPowerObserver queues a work item that creates the window and then
 * runs its message loop. A message goes from WndProc through report to the monitor registered
 * last, whose firePowerEvent calls the observers on the window's thread. Stopping posts WM_CLOSE,
 * which leads by way of WM_DESTROY to WM_QUIT and so ends the loop. Where the two locks nest, the
 * monitor's mutex_ is taken before instanceMutex().
 */
#include "system/PowerMonitor.h"

#include "cantlow/ZvfLogger.h"

#include <thread>
#include <vector>

namespace ZvfSystemMonitor {

namespace {

ZvfLogger* const logger = ZvfLogger_getLogger("zvf.provider.system");

// One power window per process: the window procedure reports to this monitor.
std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
}
// Weak, so that the registration keeps no monitor alive; read and written under instanceMutex().
std::weak_ptr<PowerMonitor>& instance() {
    static std::weak_ptr<PowerMonitor> w;
    return w;
}

bool g_classRegistered = false;  // guarded by instanceMutex()
win32::ATOM g_classAtom = 0;

// Delivery happens after instanceMutex() is released: addPowerObserver takes mutex_ and then
// instanceMutex(), so calling firePowerEvent with instanceMutex() held would lock the two in the
// opposite order and could deadlock.
void report(int event) {
    std::shared_ptr<PowerMonitor> monitor;
    {
        std::lock_guard<std::mutex> guard(instanceMutex());
        monitor = instance().lock();
    }
    // The strong reference keeps the monitor alive for the whole delivery.
    if (monitor) monitor->firePowerEvent(event);
}

}  // namespace

class PowerMonitor::PollPowerEventItem : public tesk::WorkItem {
public:
    PollPowerEventItem(std::weak_ptr<PowerMonitor> monitor, std::shared_ptr<WindowSlot> window)
        : monitor_(std::move(monitor)), window_(std::move(window)) {}

    void run() override {
        ZVF_LOG(logger, ZVF_LOG_INFO, "PowerMonitor windows_thread started");
        // The window must be made on the thread that runs the loop, because getMessage reads only
        // the calling thread's queue.
        win32::HWND hwnd = init_power_event_handling();
        if (hwnd) {
            // The monitor began to stop before the window existed: close it at once,
            // which ends the loop below.
            if (!window_->adopt(hwnd)) win32::destroyWindow(hwnd);
            win32::MSG msg;
            // WM_QUIT gives 0 and an error gives a negative value; both end the loop.
            while (win32::getMessage(&msg, nullptr, 0, 0) > 0) {
                win32::translateMessage(&msg);
                win32::dispatchMessage(&msg);
            }
        } else {
            ZVF_LOG(logger, ZVF_LOG_ERROR, "Could not create Window to handle power events ");
        }
        ZVF_LOG(logger, ZVF_LOG_INFO, "SystemProviderImpl windows_thread ended");
    }

private:
    std::weak_ptr<PowerMonitor> monitor_;  // kept, never locked here
    std::shared_ptr<WindowSlot> window_;
};

PowerMonitor::PowerMonitor()
    : worker_(new tesk::WorkerThread("PowerMonitor::m_thread")), window_(std::make_shared<WindowSlot>()) {}

PowerMonitor::~PowerMonitor() {
    // Must come before the worker goes: a running loop stays in getMessage until the close has led
    // to WM_QUIT.
    stop();
    if (worker_->isCurrentThread()) {
        // The last owner let go from a notification on the window's own thread: it
        // cannot join itself, so another thread waits for the loop to end.
        std::thread([worker = std::move(worker_)]() mutable { worker.reset(); }).detach();
    } else {
        worker_.reset();
    }
}

void PowerMonitor::addPowerObserver(PowerEventObserver* observer) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Adding power listener");
    std::lock_guard<tesk::Mutex> guard(mutex_);
    start();
    // A null observer still starts the thread but is not held.
    if (observer) observers_.insert(observer);
}

void PowerMonitor::removePowerObserver(PowerEventObserver* observer) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Removing power listener");
    std::lock_guard<tesk::Mutex> guard(mutex_);
    // Waits while another thread is delivering an event; a pointer that is not registered changes
    // nothing.
    observers_.erase(observer);
}

void PowerMonitor::firePowerEvent(int event) {
    if (ZvfLog_isDebugEnabled(logger)) ZVF_LOG(logger, ZVF_LOG_DEBUG, "Notify new power event : " << event);
    std::lock_guard<tesk::Mutex> guard(mutex_);
    // The mutex is re-entrant: iterate a copy so that an observer breaking the rule
    // and changing the set cannot invalidate the walk.
    std::vector<PowerEventObserver*> snapshot(observers_.begin(), observers_.end());
    for (PowerEventObserver* observer : snapshot)
        if (observers_.count(observer)) observer->onPowerEvent(event);
}

// Called with mutex_ held, which guards started_. Each call renews the registration, even on a
// started monitor, so among several monitors the one that last added an observer gets the events.
void PowerMonitor::start() {
    {
        std::lock_guard<std::mutex> guard(instanceMutex());
        instance() = weak_from_this();
    }
    if (started_) return;
    started_ = true;
    worker_->enqueue(new PollPowerEventItem(weak_from_this(), window_));
}

bool PowerMonitor::WindowSlot::adopt(win32::HWND window) {
    std::lock_guard<std::mutex> guard(mutex);
    if (closing) return false;
    hwnd = window;
    return true;
}

void PowerMonitor::stop() {
    {
        // Only this monitor's own registration is withdrawn.
        std::lock_guard<std::mutex> guard(instanceMutex());
        // In the destructor this weak reference has expired, so lock() could not identify the
        // monitor. Ownership order still works: when neither comes before the other, both belong
        // to the same object.
        std::weak_ptr<PowerMonitor> self = weak_from_this();
        if (!instance().owner_before(self) && !self.owner_before(instance())) instance().reset();
    }
    bool wasStarted;
    {
        std::lock_guard<tesk::Mutex> guard(mutex_);
        wasStarted = started_;
        started_ = false;
    }
    if (!wasStarted) return;
    win32::HWND hwnd;
    {
        std::lock_guard<std::mutex> guard(window_->mutex);
        // The slot's mutex settles who closes the window. If adopt came first, hwnd is set and
        // WM_CLOSE is posted below; if this came first, adopt returns false and the work item
        // destroys its window.
        window_->closing = true;
        hwnd = window_->hwnd;
        window_->hwnd = nullptr;
    }
    // Without a window yet, the work item sees closing and ends its loop itself.
    if (hwnd) win32::postMessage(hwnd, win32::WM_CLOSE, 0, 0);
    // No mutex is held while joining, since the window's thread may still need instanceMutex() to
    // register the class or the slot's mutex to adopt the window.
    if (!worker_->isCurrentThread()) worker_->join();
}

win32::HWND PowerMonitor::init_power_event_handling() {
    win32::HINSTANCE module = win32::getModuleHandle(nullptr);
    if (!module) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "GetModuleHandle returned NULL");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(instanceMutex());
        // A class name can be registered only once per process and module, so later windows reuse
        // it. A failed registration leaves the flag false, and the next call tries again.
        if (!g_classRegistered) {
            win32::WNDCLASSEX wc;
            wc.cbSize = sizeof wc;
            wc.style = 0;
            wc.lpfnWndProc = &PowerMonitor::WndProc;
            wc.cbClsExtra = 0;
            wc.cbWndExtra = 0;
            wc.hInstance = module;
            // Win32 expects a system colour here as its index plus one, which keeps index 0
            // distinct from no brush.
            wc.hbrBackground = reinterpret_cast<win32::HBRUSH>(static_cast<std::uintptr_t>(win32::COLOR_WINDOW + 1));
            wc.lpszMenuName = nullptr;
            wc.lpszClassName = kWindowClassName;
            g_classAtom = win32::registerClassEx(&wc);
            if (!g_classAtom) {
                ZVF_LOG(logger, ZVF_LOG_INFO, "PowerEvent Handling Window Registration Failed ");
                return nullptr;
            }
            g_classRegistered = true;
        }
    }
    // A top-level window without a parent, because broadcasts do not reach message-only windows.
    // Without WS_VISIBLE it stays hidden.
    win32::HWND hwnd = win32::createWindowEx(win32::WS_EX_CLIENTEDGE, kWindowClassName, "", win32::WS_OVERLAPPEDWINDOW,
                                             win32::CW_USEDEFAULT, win32::CW_USEDEFAULT, 240, 120, nullptr, nullptr,
                                             module, nullptr);
    if (!hwnd) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "PowerEvent Handling Window Registration Failed ");
        return nullptr;
    }
    return hwnd;
}

win32::LRESULT PowerMonitor::WndProc(win32::HWND hwnd, win32::UINT msg, win32::WPARAM wParam, win32::LPARAM lParam) {
    switch (msg) {
        case win32::WM_CLOSE:
            ZVF_LOG(logger, ZVF_LOG_INFO, "WM_CLOSE Event");
            // Sends WM_DESTROY to this procedure before it returns, and that case posts the quit
            // message.
            win32::destroyWindow(hwnd);
            return 0;
        case win32::WM_DESTROY:
            ZVF_LOG(logger, ZVF_LOG_INFO, "WM_DESTROY Event");
            ZVF_LOG(logger, ZVF_LOG_INFO, "Send WM_QUIT to end message loop thread");
            win32::postQuitMessage(0);
            return 0;
        case win32::WM_QUERYENDSESSION:
            ZVF_LOG(logger, ZVF_LOG_INFO, "WM_QUERYENDSESSION Event" << wParam);
            report(EndSession);
            // Agrees to the session's end; 0 would object to it.
            return 1;
        case win32::WM_ENDSESSION:
            ZVF_LOG(logger, ZVF_LOG_INFO, "WM_ENDSESSION Event" << wParam);
            // wParam is 0 when the session end was called off. One that goes ahead gives observers
            // EndSession twice, from the query and from here.
            if (wParam == 1) report(EndSession);
            return 1;
        case win32::WM_POWERBROADCAST:
            ZVF_LOG(logger, ZVF_LOG_INFO, "WM_POWERBROADCAST Event" << wParam);
            switch (wParam) {
                case win32::PBT_APMQUERYSUSPEND:
                    ZVF_LOG(logger, ZVF_LOG_INFO, "Query Suspend" << wParam);
                    return 1;
                case win32::PBT_APMSUSPEND:
                    // Observers run inside this call, before the message is answered, so a slow
                    // one holds up the window's thread.
                    report(Suspend);
                    ZVF_LOG(logger, ZVF_LOG_INFO, "SuspendEvent" << wParam);
                    break;
                case win32::PBT_APMRESUMECRITICAL:
                case win32::PBT_APMRESUMESUSPEND:
                case win32::PBT_APMRESUMEAUTOMATIC:
                    // One wake-up can bring more than one of these messages, and each is reported,
                    // so observers may see Resume repeated.
                    report(Resume);
                    ZVF_LOG(logger, ZVF_LOG_INFO, "ResumeEvent" << wParam);
                    break;
                default:
                    break;
            }
            return win32::defWindowProc(hwnd, msg, wParam, lParam);
        default:
            return win32::defWindowProc(hwnd, msg, wParam, lParam);
    }
}

}  // namespace ZvfSystemMonitor
