// The application above hqfsm: starts the runtime with the full species
// configuration (hqfsm included), posts HQFSM_ signals from the caller's
// thread and records every callback as one "sip|name|arguments" line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fsm/fsm.h"

class SipController {
public:
    SipController();
    ~SipController();
    SipController(const SipController&) = delete;
    SipController& operator=(const SipController&) = delete;

    // Starts the runtime and hands hqfsm the callbacks and the call-agent handle.
    bool start(uint32_t handle = 1);
    // Stops the runtime (whatever is still running is torn down).
    void stop();

    // Posts one signal to hqfsm (sys_sendFarMsg); false when it could not be sent.
    bool post(uint32_t signal, const void* body, uint32_t size);
    template <typename T>
    bool post(uint32_t signal, const T& body) {
        return post(signal, &body, sizeof body);
    }
    bool postText(uint32_t signal, const std::string& text) {
        return post(signal, text.c_str(), uint32_t(text.size() + 1));
    }

    // Waits for the next callback line (after those already taken by a
    // wait) whose name is one of names; the line, or empty after ms.
    std::string waitFor(const std::vector<std::string>& names, int ms);
    std::vector<std::string> lines() const;
    // Waits until some line, taken or not, has that name; takes nothing.
    bool seen(const std::string& name, int ms);

    // Every line as it is recorded (on the state-machine thread).
    std::function<void(const std::string&)> onLine;

    // Called by the callbacks.
    void record(const std::string& line);

private:
    mutable std::mutex lock_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
    size_t taken_ = 0;
    bool running_ = false;
    std::vector<FsmSpecCfg> rows_;
};
