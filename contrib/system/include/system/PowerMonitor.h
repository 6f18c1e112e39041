// Turns the system's power-broadcast and session-end messages, received by a hidden
// window on a thread of its own, into power events. Always held by a shared pointer.
#pragma once

#include "system/SystemMonitor.h"

#include "tesk/Tesk.h"
#include "win32/MessageWindow.h"

#include <memory>
#include <mutex>
#include <set>

namespace ZvfSystemMonitor {

class PowerMonitor : public std::enable_shared_from_this<PowerMonitor> {
public:
    PowerMonitor();
    // Closes the window and joins the thread; when the last owner lets go on the
    // window's own thread (from a notification), that thread is left to finish alone.
    ~PowerMonitor();
    PowerMonitor(const PowerMonitor&) = delete;
    PowerMonitor& operator=(const PowerMonitor&) = delete;

    // The first observer starts the window's thread. Observers are called with the
    // monitor's mutex held: they must not add or remove power observers.
    void addPowerObserver(PowerEventObserver* observer);
    void removePowerObserver(PowerEventObserver* observer);
    void firePowerEvent(int event);

    std::weak_ptr<PowerMonitor> weakSelf() { return weak_from_this(); }

    static win32::HWND init_power_event_handling();
    static win32::LRESULT WndProc(win32::HWND hwnd, win32::UINT msg, win32::WPARAM wParam, win32::LPARAM lParam);

    static constexpr const char* kWindowClassName = "ZvfUnifiedPowerMonitorWindow";

private:
    class PollPowerEventItem;

    // The window the work item made, shared with the item so that handing it over
    // needs no reference to the monitor.
    struct WindowSlot {
        std::mutex mutex;
        win32::HWND hwnd = nullptr;
        bool closing = false;
        // Takes the window; false when stop came first.
        bool adopt(win32::HWND window);
    };

    void start();
    void stop();

    tesk::Mutex mutex_;
    std::set<PowerEventObserver*> observers_;
    bool started_ = false;
    std::unique_ptr<tesk::WorkerThread> worker_;

    std::shared_ptr<WindowSlot> window_;
};

}  // namespace ZvfSystemMonitor
