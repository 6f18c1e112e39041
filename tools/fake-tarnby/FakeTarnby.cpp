// A stand-in for the first headset vendor's runtime library: the session manager,
// session, call command and device objects of the interface header, steered by
// the control functions of faketarnby/Control.h and journalling what it is told.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "faketarnby/Control.h"
#include "tarnby/Tarnby.h"

// Implements the runtime's interfaces with static objects that record calls in a journal and
// return results preset by the control functions. Events go the other way: a fire function, called
// directly or through a line on the control FIFO, builds a record and hands it to deliverTo, which
// calls the registered target. One State, guarded by its mutex, holds the settings, journal and
// targets. Callbacks run without that mutex, and unregistering waits until deliveries on other
// threads have finished. InitTarnbyRuntime starts the FIFO thread and ShutDownTarnbyRuntime joins
// it.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Null gives an empty string, and each unit outside ASCII becomes "?", so the journal stays plain
// text.
std::string narrow(const char16_t* t) {
    std::string s;
    for (; t && *t; ++t) s.push_back(*t < 128 ? static_cast<char>(*t) : '?');
    return s;
}

// chars counts the terminator too and must be at least 1: with 4, "abcdef" is cut to "abc" plus
// the zero. The cast to unsigned char keeps bytes above 127 from being sign-extended.
void copyWide(const std::string& from, char16_t* to, int chars) {
    int i = 0;
    for (; i < chars - 1 && i < static_cast<int>(from.size()); ++i) to[i] = static_cast<unsigned char>(from[i]);
    to[i] = 0;
}

struct State {
    std::recursive_mutex m;
    std::string journal;
    std::vector<std::string> devices{"USB\\VID_2E4A&PID_A1C3&MI_00\\7&2A3B&0&0000"};
    // The path getActiveDevice hands out; empty means there is no active device. Initialised from
    // devices, so it must be declared after it.
    std::string active = devices.front();
    int selectResult = 0;
    bool display = false;
    // The one step that failFor currently makes fail, with failCode as its result; empty matches
    // none of the steps asked for.
    std::string failStep;
    int failCode = 0;
    tarnby::ICallEvents* callEvents = nullptr;
    tarnby::ISessionManagerEvents* managerEvents = nullptr;
    int pluginState = 0;
    // Events being delivered right now, on any thread: an unregister waits for them,
    // since its caller frees the target once it returns.
    int firing = 0;
    // The _any variant is needed because std::condition_variable works only with std::mutex, not
    // with a recursive one.
    std::condition_variable_any fired;
    // Time deliverTo waits between picking the target and calling it, which widens the window in
    // which another thread can unregister.
    int deliveryPauseMs = 0;
};

State& st() {
    static State s;  // freed when the library is unloaded; nothing calls in after that
    return s;
}

// Events this thread is delivering (an unregister from within a callback).
thread_local int t_firing = 0;

// Delivers one event to the registered target, if any; -1 without one.
template <class T, class F>
int deliverTo(T* State::*slot, F deliver) {
    T* target;
    int pause;
    {
        // Reading the target and raising firing under one lock leaves an unregister two outcomes:
        // it clears the slot first and nothing is delivered, or it sees the count and waits.
        std::lock_guard<std::recursive_mutex> g(st().m);
        target = st().*slot;
        if (!target) return -1;
        ++st().firing;
        pause = st().deliveryPauseMs;
    }
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    ++t_firing;
    // Called without the mutex, so the target may call back into the library and other threads are
    // not held up meanwhile.
    deliver(target);
    --t_firing;
    {
        std::lock_guard<std::recursive_mutex> g(st().m);
        --st().firing;
    }
    st().fired.notify_all();
    return 0;
}

// Clears the slot only if it still holds e, but waits in either case, and for deliveries to both
// kinds of target.
template <class T>
void unregisterTarget(T* State::*slot, T* e) {
    std::unique_lock<std::recursive_mutex> g(st().m);
    if (st().*slot == e) st().*slot = nullptr;
    // Deliveries on this thread are subtracted because they cannot finish until this returns. With
    // one here and one elsewhere, firing is 2 and t_firing 1, so it waits for the other; from
    // within the only delivery, 1 equals 1 and it returns at once.
    st().fired.wait(g, [] { return st().firing == t_firing; });
}

// Adds the line to the journal in memory and, if the variable is set, to a file. Both happen under
// the lock, so the two have the same order.
void note(const std::string& line) {
    State& s = st();
    std::lock_guard<std::recursive_mutex> g(s.m);
    s.journal += line + "\n";
    if (const char* file = std::getenv("FAKE_TARNBY_JOURNAL")) {
        if (FILE* f = std::fopen(file, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

// Returns the preset code if step is the one chosen to fail, otherwise 0. Only one step can be set
// at a time.
int failFor(const char* step) {
    State& s = st();
    std::lock_guard<std::recursive_mutex> g(s.m);
    return s.failStep == step ? s.failCode : 0;
}

// Gives for example "call=7 flag=1"; a null call is written out instead of being dereferenced.
std::string callText(tarnby::ICall* c) {
    return c ? "call=" + std::to_string(c->getId()) + " flag=" + (c->getFlag() ? "1" : "0") : "call=null";
}
std::string contactText(tarnby::IContact* c) {
    if (!c) return " contact=null";
    return " name=" + narrow(c->getText1()) + " number=" + narrow(c->getText4()) + " id=" + std::to_string(c->getNumber());
}

class HostCommand : public tarnby::IHostCommand {
public:
    bool query(int32_t what) override {
        std::lock_guard<std::recursive_mutex> g(st().m);
        return what == tarnby::kQueryDisplayDevice && st().display;
    }
} gHostCommand;

// Created on the heap by Enumerator::next; whoever receives it must call release, which deletes
// it.
class Device final : public tarnby::IDevice {
public:
    explicit Device(std::string p) : path_(std::move(p)) {}
    void release() override { delete this; }
    void getPath(char16_t* buffer, int32_t chars) override { copyWide(path_, buffer, chars); }

private:
    std::string path_;
};

// A new object for each getActiveDevice call, freed by release. The release is journalled, so a
// missing one shows up there.
class ActiveDevice final : public tarnby::IActiveDevice {
public:
    explicit ActiveDevice(std::string p) : path_(std::move(p)) {}
    void release() override {
        note("releaseActiveDevice");
        delete this;
    }
    void getPath(char16_t* buffer, int32_t chars) override { copyWide(path_, buffer, chars); }
    int32_t getHostCommand(tarnby::IHostCommand** out) override {
        *out = &gHostCommand;
        return 0;
    }

private:
    std::string path_;
};

// Works on its own copy of the device list, so a later fakeTarnbySetDevices does not disturb an
// enumeration under way.
class Enumerator final : public tarnby::IDeviceEnumerator {
public:
    explicit Enumerator(std::vector<std::string> d) : devices_(std::move(d)) {}
    void release() override { delete this; }
    tarnby::IDevice* next() override { return i_ < devices_.size() ? new Device(devices_[i_++]) : nullptr; }
    bool hasMore() override { return i_ < devices_.size(); }

private:
    std::vector<std::string> devices_;
    size_t i_ = 0;
};

class CallCommand : public tarnby::ICallCommand {
public:
    // The object is static and shared, so release leaves a journal line and frees nothing.
    void release() override { note("releaseCallCommand"); }
    int32_t incoming(tarnby::ICall* c, tarnby::IContact* k, int32_t, int32_t) override {
        return done("incoming " + callText(c) + contactText(k));
    }
    int32_t outgoing(tarnby::ICall* c, tarnby::IContact* k, int32_t) override {
        return done("outgoing " + callText(c) + contactText(k));
    }
    int32_t terminate(tarnby::ICall* c) override { return done("terminate " + callText(c)); }
    int32_t answered(tarnby::ICall* c) override { return done("answered " + callText(c)); }
    int32_t hold(tarnby::ICall* c) override { return done("hold " + callText(c)); }
    int32_t resume(tarnby::ICall* c) override { return done("resume " + callText(c)); }
    int32_t insert(tarnby::ICall* c, tarnby::IContact* k) override {
        return done("insert " + callText(c) + contactText(k));
    }
    int32_t mute(bool on) override { return done(std::string("mute ") + (on ? "true" : "false")); }

private:
    // Journals before asking for the preset failure, so a command that is made to fail is recorded
    // as well. The single step name "command" covers all the call commands.
    int32_t done(const std::string& line) {
        note(line);
        return failFor("command");
    }
} gCallCommand;

class Session : public tarnby::ISession {
public:
    void release() override { note("releaseSession"); }
    void getPluginId(int32_t* id) override { *id = 77; }
    int32_t registerCallEvents(tarnby::ICallEvents* e) override {
        note("registerCallEvents");
        // A preset failure returns before the slot is written, so no target is registered.
        // Otherwise the new target replaces whichever was there.
        if (int r = failFor("registerCallEvents")) return r;
        std::lock_guard<std::recursive_mutex> g(st().m);
        st().callEvents = e;
        return 0;
    }
    void unregisterCallEvents(tarnby::ICallEvents* e) override {
        note("unregisterCallEvents");
        unregisterTarget(&State::callEvents, e);
    }
    int32_t getCallCommand(tarnby::ICallCommand** out) override {
        note("getCallCommand");
        if (int r = failFor("getCallCommand")) return r;
        *out = &gCallCommand;
        return 0;
    }
    int32_t getActiveDevice(tarnby::IActiveDevice** out) override {
        note("getActiveDevice");
        if (int r = failFor("getActiveDevice")) return r;
        std::lock_guard<std::recursive_mutex> g(st().m);
        // No active device is an error in its own right, apart from the preset failure above, and
        // leaves out untouched.
        if (st().active.empty()) return 5;
        *out = new ActiveDevice(st().active);
        return 0;
    }
} gSession;

class DefaultHandler : public tarnby::IDefaultHandler {
public:
    void setDefault(int32_t v) override { note("setDefault " + std::to_string(v)); }
} gDefaultHandler;

class SessionManager : public tarnby::ISessionManager {
public:
    // Every successful registration hands out the same static session; on a preset failure out is
    // not written.
    int32_t registerSession(const char16_t* name, tarnby::ISession** out) override {
        note("registerSession " + narrow(name));
        if (int r = failFor("registerSession")) return r;
        *out = &gSession;
        return 0;
    }
    void unregisterSession(tarnby::ISession*) override { note("unregisterSession"); }
    int32_t setPluginState(int32_t id, int32_t state) override {
        note("setPluginState " + std::to_string(id) + " " + std::to_string(state));
        if (int r = failFor("setPluginState")) return r;
        std::lock_guard<std::recursive_mutex> g(st().m);
        st().pluginState = state;
        return 0;
    }
    int32_t registerEvents(tarnby::ISessionManagerEvents* e) override {
        note("registerEvents");
        if (int r = failFor("registerEvents")) return r;
        std::lock_guard<std::recursive_mutex> g(st().m);
        st().managerEvents = e;
        return 0;
    }
    void unregisterEvents(tarnby::ISessionManagerEvents* e) override {
        note("unregisterEvents");
        unregisterTarget(&State::managerEvents, e);
    }
    int32_t getDefaultHandler(tarnby::IDefaultHandler** out) override {
        *out = &gDefaultHandler;
        return 0;
    }
} gSessionManager;

// Handed to the plug-in by getLogFunction, so its log lines land in the same journal, in order
// with its calls. Null texts are written as empty.
void runtimeLog(int32_t level, const char* text, const char* function, const char* extra) {
    note("log " + std::to_string(level) + " " + (function ? function : "") + " " + (text ? text : "") + " " +
         (extra ? extra : ""));
}

class SessionManagerExt : public tarnby::ISessionManagerExt {
public:
    void getDeviceEnumerator(tarnby::IDeviceEnumerator** out) override {
        std::lock_guard<std::recursive_mutex> g(st().m);
        *out = new Enumerator(st().devices);
    }
    void setSwitch(int32_t v) override { note("switch " + std::to_string(v)); }
    // Only journals the path and returns the preset result; the active device stays as the control
    // functions set it.
    int32_t selectActiveDevice(const char16_t* path) override {
        note("select " + narrow(path));
        std::lock_guard<std::recursive_mutex> g(st().m);
        return st().selectResult;
    }
    tarnby::LogFunction getLogFunction() override { return runtimeLog; }
} gSessionManagerExt;

// ---- the control FIFO ----
std::atomic<bool> gControlStop{false};
// Owned through a pointer, since a static std::thread destroyed while still running would
// terminate the process. Null means that no control thread exists.
std::thread* gControlThread = nullptr;

void handleControl(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    // Copied under the lock because the events below are fired without it and the setting may
    // change meanwhile.
    std::string active;
    {
        std::lock_guard<std::recursive_mutex> g(st().m);
        active = st().active;
    }
    if (verb == "press") {
        int code = 0, call = -1;
        std::string device;
        in >> code >> call >> device;
        // Missing words keep their defaults: "press 3" fires code 3 with call -1 on the active
        // device, "press 3 7" the same for call 7.
        fakeTarnbyFireCallState(code, call, device.empty() ? active.c_str() : device.c_str(), "", "");
    } else if (verb == "key") {
        int call = -1;
        std::string text;
        in >> call >> text;
        // "key 2 5" reaches the target as call 2 with "key" as firstKey and "5" as secondKey.
        fakeTarnbyFireCallState(tarnby::kDtmfKey, call, active.c_str(), "key", text.c_str());
    } else if (verb == "manager") {
        int code = 0;
        std::string device;
        in >> code >> device;
        fakeTarnbyFireManagerEvent(code, device.empty() ? active.c_str() : device.c_str());
    } else if (verb == "attach") {
        int s = 0;
        in >> s;
        fakeTarnbyFireAttachment(s);
    } else if (verb == "dial") {
        std::string a, b;
        in >> a >> b;
        fakeTarnbyFireDial(a.c_str(), b.c_str());
    } else if (!verb.empty()) {
        note("control: unknown command " + verb);
    }
}

void controlLoop(std::string path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // read-write: no EOF between writers
    if (fd < 0) {
        note("control: cannot open " + path);
        return;
    }
    std::string pending;
    while (!gControlStop.load()) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 100 ms at a time, so that a stop request is noticed even when nobody
        // writes.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A read may end in the middle of a line; the unfinished part stays in pending until its
        // newline arrives.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            handleControl(line);
        }
    }
    ::close(fd);
}

}  // namespace

// ---- the runtime's exports ----

EXPORT int32_t getSessionManagerInt(tarnby::ISessionManagerExt** out) {
    // Any non-zero code set for "noExt" makes this return 1, without a journal line.
    if (failFor("noExt")) return 1;
    *out = &gSessionManagerExt;
    return 0;
}

EXPORT int32_t getSessionManager(tarnby::ISessionManager** out) {
    note("getSessionManager");
    if (int r = failFor("getSessionManager")) return r;
    *out = &gSessionManager;
    return 0;
}

EXPORT void InitTarnbyRuntime(void) {
    note("init");
    const char* control = std::getenv("FAKE_TARNBY_CONTROL");
    // A second call while the thread exists starts no other one.
    if (control && *control && !gControlThread) {
        // A previous shutdown left the flag set; without this the new thread would end at once.
        gControlStop = false;
        gControlThread = new std::thread(controlLoop, std::string(control));
    }
}

EXPORT void ShutDownTarnbyRuntime(void) {
    note("shutdown");
    if (gControlThread) {
        gControlStop = true;
        // Waits for a command in progress, including the callback it delivers, before the thread
        // object is deleted.
        gControlThread->join();
        delete gControlThread;
        gControlThread = nullptr;
    }
}

// ---- control ----

EXPORT void fakeTarnbyReset(void) {
    State& s = st();
    std::lock_guard<std::recursive_mutex> g(s.m);
    s.journal.clear();
    s.devices = {"USB\\VID_2E4A&PID_A1C3&MI_00\\7&2A3B&0&0000"};
    s.active = s.devices.front();
    s.selectResult = 0;
    s.display = false;
    s.failStep.clear();
    s.failCode = 0;
    s.deliveryPauseMs = 0;
}

EXPORT void fakeTarnbySetDeliveryPause(int ms) {
    std::lock_guard<std::recursive_mutex> g(st().m);
    st().deliveryPauseMs = ms;
}

// Takes one path per line, skips empty lines and makes the first the active device. Null or empty
// text leaves no devices, and getActiveDevice then returns 5.
EXPORT void fakeTarnbySetDevices(const char* paths) {
    State& s = st();
    std::lock_guard<std::recursive_mutex> g(s.m);
    s.devices.clear();
    std::istringstream in(paths ? paths : "");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) s.devices.push_back(line);
    s.active = s.devices.empty() ? "" : s.devices.front();
}

EXPORT void fakeTarnbySetSelectResult(int result) {
    std::lock_guard<std::recursive_mutex> g(st().m);
    st().selectResult = result;
}

EXPORT void fakeTarnbySetDisplayDevice(int yes) {
    std::lock_guard<std::recursive_mutex> g(st().m);
    st().display = yes != 0;
}

// Replaces any earlier choice; a null step or a code of 0 switches the failure off.
EXPORT void fakeTarnbyFailStep(const char* step, int code) {
    std::lock_guard<std::recursive_mutex> g(st().m);
    st().failStep = step ? step : "";
    st().failCode = code;
}

// Returns -1 if no target is registered, else 0 after the callback has returned. The record is
// freed then, so a target must copy what it wants to keep.
EXPORT int fakeTarnbyFireCallState(int code, int callNumber, const char* device, const char* firstKey,
                                   const char* secondKey) {
    auto rec = std::make_unique<tarnby::CallStateRecord>();
    // Zeroes the whole record, so fields not set below, and the text behind each terminator, have
    // defined contents.
    std::memset(rec.get(), 0, sizeof *rec);
    rec->code = code;
    rec->callNumber = callNumber;
    std::snprintf(rec->firstKey, sizeof rec->firstKey, "%s", firstKey ? firstKey : "");
    std::snprintf(rec->secondKey, sizeof rec->secondKey, "%s", secondKey ? secondKey : "");
    copyWide(device ? device : "", rec->devicePath, tarnby::kPathChars);
    return deliverTo(&State::callEvents, [&](tarnby::ICallEvents* target) { target->OnCallStateChanged(rec.get()); });
}

EXPORT int fakeTarnbyFireManagerEvent(int code, const char* device) {
    auto rec = std::make_unique<tarnby::CallStateRecord>();
    std::memset(rec.get(), 0, sizeof *rec);
    rec->code = code;
    // Manager events concern no particular call, so the number is fixed at -1.
    rec->callNumber = -1;
    copyWide(device ? device : "", rec->devicePath, tarnby::kPathChars);
    return deliverTo(&State::managerEvents,
                     [&](tarnby::ISessionManagerEvents* target) { target->OnCallStateChanged(rec.get()); });
}

EXPORT int fakeTarnbyFireAttachment(int state) {
    tarnby::AttachmentRecord rec{state};
    return deliverTo(&State::managerEvents,
                     [&](tarnby::ISessionManagerEvents* target) { target->onAttachmentChanged(&rec); });
}

// Delivered to the call event target, unlike attachments, which go to the manager's. Null numbers
// become empty strings, and each is cut to 513 characters plus the terminator.
EXPORT int fakeTarnbyFireDial(const char* first, const char* second) {
    auto rec = std::make_unique<tarnby::DialRecord>();
    std::memset(rec.get(), 0, sizeof *rec);
    copyWide(first ? first : "", rec->firstNumber, 514);
    copyWide(second ? second : "", rec->secondNumber, 514);
    return deliverTo(&State::callEvents, [&](tarnby::ICallEvents* target) { target->onDialRequest(rec.get()); });
}

// Returns the full length whatever was copied, so a caller can ask with a null buffer first and
// then pass one of that length plus 1. With 10 bytes in the journal and a size of 4, 3 bytes and a
// zero are written and 10 is returned.
EXPORT size_t fakeTarnbyJournal(char* buffer, size_t size) {
    std::lock_guard<std::recursive_mutex> g(st().m);
    const std::string& j = st().journal;
    if (buffer && size) {
        size_t n = std::min(size - 1, j.size());
        std::memcpy(buffer, j.data(), n);
        buffer[n] = 0;
    }
    return j.size();
}

// Empties only the copy in memory; lines already appended to the journal file remain.
EXPORT void fakeTarnbyClearJournal(void) {
    std::lock_guard<std::recursive_mutex> g(st().m);
    st().journal.clear();
}
