// The accessory manager's side as the vendor plug-ins' tests play it: a host that
// hands out call-control and logger tables which record every call, with the
// answers a test can set. One host per test program.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fennick/AccessoryPluginAPI.h"

namespace plugintest {

// Stands in for the host during a test: getApi fills the plug-in's tables with the functions of
// detail, which append a line of text to the one shared Host and answer from the values set in it.
// A test sets those answers, drives the plug-in, then reads the outcome with hostHas, hostCalls
// and logHas. The mutex m guards the shared state, since a plug-in may call from threads of its
// own. It is not recursive, so code holding it must not call record, setting or a function that
// uses them.
struct Host {
    std::mutex m;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    std::vector<Accessory_CallInfo_v1_0_t> callList;  // what getAllCallInfo answers
    int microphoneMuted = 0;
    int answerResult = 0;
    int endResult = 0;
    int activeDeviceResult = 0;
    bool refuseLogger = false;
    // resetHost leaves this count and the callbacks pointer standing, so a test has to compare the
    // count with an earlier reading.
    int loggerRequests = 0;  // every request for the logger table, refused or not
    Accessory_Callbacks_v1_0_t* callbacks = nullptr;
};

// The static local is built on the first call, by one thread only, and source files that include
// the header share the same object.
inline Host& host() {
    static Host h;
    return h;
}

namespace detail {

inline void record(const std::string& s) {
    std::lock_guard<std::mutex> g(host().m);
    host().calls.push_back(s);
}
// Writes name and device as one line, so answerCall on "d1" becomes "answerCall d1"; a null device
// is spelled out, as a std::string cannot be built from null.
inline int16_t device(const char* what, const char* d, int result = 0) {
    record(std::string(what) + " " + (d ? d : "(null)"));
    return static_cast<int16_t>(result);
}
inline int setting(int Host::*which) {
    std::lock_guard<std::mutex> g(host().m);
    return host().*which;
}
inline int16_t answerCall(const char* d) { return device("answerCall", d, setting(&Host::answerResult)); }
inline int16_t endCall(const char* d) { return device("endCall", d, setting(&Host::endResult)); }
inline int16_t mute(const char* d) { return device("micAudioMute", d); }
inline int16_t unmute(const char* d) { return device("micAudioUnmute", d); }
inline int16_t hold(const char* d) { return device("hold", d); }
inline int16_t resume(const char* d) { return device("resume", d); }
inline int16_t rejectCall(const char* d) { return device("rejectCall", d); }
inline int16_t redial(const char* d) { return device("redial", d); }
inline int16_t activeDeviceChanged(const char* d) {
    record(std::string("activeDeviceChanged ") + (d ? d : "(null)"));
    return static_cast<int16_t>(setting(&Host::activeDeviceResult));
}
// Brackets keep an empty number visible, as in "makeCall d1 []". Both pointers must be non-null
// here.
inline int16_t makeCall(const char* d, const char* n) {
    record(std::string("makeCall ") + d + " [" + n + "]");
    return 0;
}
inline int16_t sendDigit(const char* d, int32_t c) {
    record(std::string("sendDigit ") + d + " " + std::to_string(c));
    return 0;
}
inline int16_t isMuted() { return static_cast<int16_t>(setting(&Host::microphoneMuted)); }
inline int16_t reserved() { return 0; }
// Copies at most n entries and skips null slots, yet returns the full length: with three calls
// listed and n at 2, two are copied and 3 comes back. With n at 0, out is not touched.
inline int16_t allCallInfo(Accessory_CallInfo_v1_0_t** out, int32_t n) {
    std::lock_guard<std::mutex> g(host().m);
    for (int32_t i = 0; i < n && i < static_cast<int32_t>(host().callList.size()); ++i)
        if (out[i]) *out[i] = host().callList[static_cast<size_t>(i)];
    return static_cast<int16_t>(host().callList.size());
}
inline int16_t registerCallbacks(Accessory_Callbacks_v1_0_t* t) {
    // record takes the lock itself, so it has to finish before the guard below is made.
    record("registerCallbacks");
    std::lock_guard<std::mutex> g(host().m);
    host().callbacks = t;
    return 0;
}
inline int16_t unregisterCallbacks(Accessory_Callbacks_v1_0_t* t) {
    record("unregisterCallbacks");
    std::lock_guard<std::mutex> g(host().m);
    // Only the table now registered is cleared; unregistering an older one leaves the newer in
    // place.
    if (host().callbacks == t) host().callbacks = nullptr;
    return 0;
}
inline int16_t getLogger(const char*, void** cell) {
    *cell = reinterpret_cast<void*>(0x1);
    return 0;
}
inline int32_t logMessage(void**, int32_t level, const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    // Formatting is done before the lock is taken; text beyond 2047 characters is cut. Level 3
    // with "ready" is kept as "3 ready".
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(host().m);
    host().logs.push_back(std::to_string(level) + " " + buf);
    return 0;
}

}  // namespace detail

// The host's getApi: every call-control entry and the logger, each recording.
inline int16_t getApi(Accessory_APIVersion_t v, void* table) {
    if (v.apiType == ACCESSORY_CALL_CONTROL) {
        // Entries not assigned below stay null, and the caller's whole table is overwritten with
        // the result.
        Accessory_CallControlAPI_v1_0_t t{};
        t.makeCall = detail::makeCall;
        t.getAllCallInfo = detail::allCallInfo;
        t.answerCall = detail::answerCall;
        t.endCall = detail::endCall;
        t.sendDigit = detail::sendDigit;
        t.micAudioMute = detail::mute;
        t.micAudioUnmute = detail::unmute;
        t.isMicrophoneMuted = detail::isMuted;
        t.hold = detail::hold;
        t.resume = detail::resume;
        t.redial = detail::redial;
        t.activeDeviceChanged = detail::activeDeviceChanged;
        t.reserved = detail::reserved;
        t.registerCallbacks = detail::registerCallbacks;
        t.unregisterCallbacks = detail::unregisterCallbacks;
        t.rejectCall = detail::rejectCall;
        *static_cast<Accessory_CallControlAPI_v1_0_t*>(table) = t;
        return 0;
    }
    if (v.apiType == ACCESSORY_LOGGER) {
        std::lock_guard<std::mutex> g(host().m);
        ++host().loggerRequests;
        if (host().refuseLogger) return -1;
        auto* t = static_cast<Accessory_LoggerAPI_v1_0_t*>(table);
        t->getLogger = detail::getLogger;
        t->logMessage = detail::logMessage;
        return 0;
    }
    return -1;
}

// Forgets the calls and log lines, keeping the answers set.
inline void clearHost() {
    std::lock_guard<std::mutex> g(host().m);
    host().calls.clear();
    host().logs.clear();
}

// Forgets everything: calls, log lines and the answers set.
inline void resetHost() {
    std::lock_guard<std::mutex> g(host().m);
    host().calls.clear();
    host().logs.clear();
    host().callList.clear();
    host().microphoneMuted = 0;
    host().answerResult = 0;
    host().endResult = 0;
    host().activeDeviceResult = 0;
    host().refuseLogger = false;
}

// Compares whole lines: "hold" does not find "hold d1".
inline bool hostHas(const std::string& call) {
    std::lock_guard<std::mutex> g(host().m);
    for (auto& c : host().calls)
        if (c == call) return true;
    return false;
}

inline std::vector<std::string> hostCalls() {
    std::lock_guard<std::mutex> g(host().m);
    return host().calls;
}

inline bool logHas(const std::string& part) {
    std::lock_guard<std::mutex> g(host().m);
    for (auto& l : host().logs)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace plugintest
