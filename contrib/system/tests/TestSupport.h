// Helpers shared by the system monitor tests.
#pragma once

#include "system/SystemMonitor.h"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace systemmonitor_test {

// Polls a condition for up to several seconds; robust on a loaded machine.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// One network event as an observer saw it, with the address the monitor reported
// at that moment.
struct SeenEvent {
    int event;
    std::string address;
    bool operator==(const SeenEvent& o) const { return event == o.event && address == o.address; }
};

inline std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
    static const char* names[] = {"AddressChanged", "Offline", "Online"};
    return os << (e.event >= 0 && e.event <= 2 ? names[e.event] : "?") << "(" << e.address << ")";
}

class NetworkRecorder : public ZvfSystemMonitor::NetworkEventObserver {
public:
    explicit NetworkRecorder(std::function<std::string()> currentAddress = {}) : current_(std::move(currentAddress)) {}
    void onNetworkEvent(int event) override {
        std::string address = current_ ? current_() : std::string();
        std::lock_guard<std::mutex> guard(m_);
        seen_.push_back({event, address});
    }
    std::vector<SeenEvent> seen() {
        std::lock_guard<std::mutex> guard(m_);
        return seen_;
    }
    size_t count() { return seen().size(); }

private:
    std::function<std::string()> current_;
    std::mutex m_;
    std::vector<SeenEvent> seen_;
};

}  // namespace systemmonitor_test
