// Test helpers: the SDK's end of the link inside the test process, a host that
// hands out recording tables, and a temporary registry and profile folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingHost.h"
#include "fennick/AccessoryPluginAPI.h"

namespace wexleytest {

// Waits until `cond` holds; the limit is a deadline for a fault only, far above any
// normal wait on a busy machine.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

struct Received {
    std::string name;
    std::string text;
};

class SdkPeer {
public:
    // Listens on a loopback port and writes it into the port file under `localAppData`.
    explicit SdkPeer(const std::string& localAppData, int sfid = 1234);
    ~SdkPeer();
    void send(const std::string& bytes);
    void sendEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields = {});
    static std::string event(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields);
    std::vector<Received> received();
    std::vector<std::string> names();
    bool waitName(const std::string& name, int times = 1);
    int count(const std::string& name);
    void clear();
    bool connected() const { return peer_.load() >= 0; }
    int port() const { return port_; }

private:
    void run();
    int listener_ = -1;
    std::atomic<int> peer_{-1};
    int port_ = 0;
    int sfid_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<Received> received_;
};

// ---- the host ----
using plugintest::getApi;
using plugintest::Host;
using plugintest::host;
using plugintest::hostCalls;
using plugintest::hostHas;
using plugintest::logHas;
using plugintest::resetHost;

Accessory_CallInfo_v1_0_t call(int id, int state, int direction, const char* number = "5001");

// A temporary folder holding the registry root and the local application data.
class Profile {
public:
    Profile();
    ~Profile();
    std::string root;
    std::string localAppData() const { return root + "/local"; }
    void setRelease(uint32_t release);
    void setNet35(uint32_t install, const std::string& version);
    void setSdkFolder(const std::string& folder);
};

}  // namespace wexleytest
