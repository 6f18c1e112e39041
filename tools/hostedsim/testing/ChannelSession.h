// A live channel for tests and benchmarks: hostedsim (the hosted desktop, with its
// agent) and vdihost loading the real libTavrel.so, joined over loopback. The
// plug-in's agent binds the bus's fixed ports: use it in a network namespace only.
#pragma once

#include "ChildProcess.h"
#include "brimlet/IStream.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hosted_test {

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Keeps the plug-in's log and trigger files in a folder of their own, removed at the end.
class AppDataFolder {
public:
    AppDataFolder() {
        char tmpl[] = "/tmp/hostedsim-test-XXXXXX";
        if (mkdtemp(tmpl)) {
            path_ = tmpl;
            setenv("LOCALAPPDATA", path_.c_str(), 1);
        }
    }
    ~AppDataFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ChannelSession {
public:
    // Extra arguments go to hostedsim (e.g. "--ca", file).
    explicit ChannelSession(std::vector<std::string> simArgs = {}) : simArgs_(std::move(simArgs)) {}
    ~ChannelSession() { Stop(); }

    // active: the host reports the channel active at once; otherwise the test
    // sends "active 1" itself (HostSays) and the agents connect then.
    bool Start(int type = 1, bool active = true) {
        std::vector<std::string> argv{HOSTEDSIM_PATH, "--agent", "--packet-size", type == 1 ? "4992" : "1000"};
        argv.insert(argv.end(), simArgs_.begin(), simArgs_.end());
        sim = std::make_unique<ChildProcess>(argv);
        const std::string listening = sim->Expect("LISTENING");
        if (listening.size() <= 10) return Fail("hostedsim did not listen");
        std::vector<std::string> hostArgv{
            VDIHOST_PATH, "--lib", TAVREL_PATH, "--type", std::to_string(type), "--port", listening.substr(10)};
        if (!active) hostArgv.push_back("--no-active");
        host = std::make_unique<ChildProcess>(hostArgv);
        if (host->Expect("READY", 15000) != "READY") return Fail("vdihost did not start");
        if (active && sim->Expect("AGENT connected", 20000).empty()) return Fail("the agents did not connect");
        return true;
    }

    void Stop() {
        if (host) host->Send("quit");
        host.reset();
        if (sim) sim->Send("quit");
        sim.reset();
    }

    // Sends a command and waits for the line that begins with the answer.
    std::string SimSays(const std::string& command, const std::string& answer, int ms = 15000) {
        sim->Send(command);
        return sim->Expect(answer, ms);
    }
    std::string HostSays(const std::string& command, const std::string& answer, int ms = 15000) {
        host->Send(command);
        return host->Expect(answer, ms);
    }

    AppDataFolder appData;
    std::unique_ptr<ChildProcess> sim, host;
    std::string failure;

private:
    bool Fail(const std::string& why) {
        failure = why;
        return false;
    }
    std::vector<std::string> simArgs_;
};

// Records what a stream tells its observer.
class StreamRecorder : public QzcCommunication::IStreamObserver {
public:
    void OnStreamStateChange(QzcCommunication::IStream*, bool available) override {
        std::lock_guard<std::mutex> lock(mutex_);
        states_.push_back(available ? 1 : 0);
        changed_.notify_all();
    }
    void OnStreamMessageReceived(QzcCommunication::IStream*, const char* data, int size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(data, static_cast<size_t>(size));
        changed_.notify_all();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<int> States() {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    // -1 before the first report.
    int LastState() {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_.empty() ? -1 : states_.back();
    }
    // Waits until more than `count` messages have arrived.
    bool WaitBeyond(size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return messages_.size() > count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    std::vector<int> states_;
};

}  // namespace hosted_test
