/*
 * Backs the call-control fakes, temporary files, plug-in access and callback notes the tests use.
 * Call operations such as hold, and both volume setters, go to FakeMrw::operation, which journals
 * their text and picks the scripted result. Readers get snapshots: call, line and device info copy
 * the state at the moment they are asked for. The calls, the device and the ringer hold a raw
 * pointer to their FakeMrw, which must outlive their use. Callback notes gather in one global list
 * until takeNotes empties it, so run drain first to let queued callbacks arrive.
 */
#include "Fixtures.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "AccessoriesManager.h"
#include "win32/Registry.h"

namespace fennicktest {

// ---- fake call-control objects ----

namespace {

// Works on its own copy of the state, so a later FakeCall::update does not show here; ask the call
// for a new info to see it. The plain ints of the state are cast to the mrw types without a range
// check, which lets a test script values outside the enums.
class FakeCallInfo : public mrw::CC_CallInfo {
public:
    explicit FakeCallInfo(FakeCallState s) : s_(std::move(s)) {}
    mrw::CC_CallState getCallState() const override { return static_cast<mrw::CC_CallState>(s_.state); }
    mrw::CC_CallDirection getCallDirection() const override {
        return static_cast<mrw::CC_CallDirection>(s_.direction);
    }
    int getCallType() const override { return 0; }
    bool hasCapability(int c) const override { return s_.capabilities.count(c) != 0; }
    std::vector<mrw::CC_CallCapability> getCapabilities() const override {
        std::vector<mrw::CC_CallCapability> out;
        for (int c : s_.capabilities) out.push_back(static_cast<mrw::CC_CallCapability>(c));
        return out;
    }
    int getCallInstance() const override { return s_.instance; }
    bool isConference() const override { return s_.conference; }
    std::vector<mrw::CC_RemoteParty> getRemoteParties() const override { return s_.parties; }
    mrw::CC_VideoDirection getVideoDirection() const override { return static_cast<mrw::CC_VideoDirection>(s_.video); }
    bool hasVideo() const override { return s_.video != 0; }
    bool getVideoFlag() const override { return false; }
    bool isAudioMuted() const override { return s_.muted; }
    bool isVideoMuted() const override { return false; }
    long getCallDuration() const override { return s_.duration; }
    int getVolume() const override { return s_.volume; }

private:
    FakeCallState s_;
};

class FakeLineInfo : public mrw::CC_LineInfo {
public:
    FakeLineInfo(std::string number, std::string label, bool reg)
        : number_(std::move(number)), label_(std::move(label)), reg_(reg) {}
    bool isRegistered() const override { return reg_; }
    std::string getLabel() const override { return label_; }
    std::string getName() const override { return number_; }
    std::string getNumber() const override { return number_; }
    bool hasVoicemailWaiting() const override { return false; }
    bool hasMessageWaiting() const override { return false; }
    int getLineId() const override { return 1; }

private:
    std::string number_, label_;
    bool reg_;
};

// Keeps the live registration flag, while getLineInfo copies it into a new FakeLineInfo on each
// request. The flag is atomic because getLineInfo reads it without the manager's mutex, which
// setLineRegistered holds while writing.
class FakeLine : public mrw::CC_Line {
public:
    FakeLine(std::string number, std::string label, bool reg) : number_(number), label_(label), reg_(reg) {}
    mrw::CC_LineInfoPtr getLineInfo() override { return std::make_shared<FakeLineInfo>(number_, label_, reg_); }
    std::string number_, label_;
    std::atomic<bool> reg_;
};

// The lists are fixed at construction, but their elements are shared: a call removed from the
// manager stays in this list, and an update to a listed call is visible through it.
class FakeDeviceInfo : public mrw::CC_DeviceInfo {
public:
    FakeDeviceInfo(std::vector<mrw::CC_CallPtr> calls, std::vector<mrw::CC_LinePtr> lines)
        : calls_(std::move(calls)), lines_(std::move(lines)) {}
    std::string getName() const override { return "SEPFAKE"; }
    int getServiceState() const override { return 1; }
    std::vector<mrw::CC_CallPtr> getCalls() const override { return calls_; }
    std::vector<mrw::CC_LinePtr> getLines() const override { return lines_; }

private:
    std::vector<mrw::CC_CallPtr> calls_;
    std::vector<mrw::CC_LinePtr> lines_;
};

class FakeDevice : public mrw::CC_Device {
public:
    // A raw pointer, because the manager owns this device through device_; a shared_ptr back would
    // form a cycle and neither would be freed.
    explicit FakeDevice(FakeMrw* owner) : owner_(owner) {}
    mrw::CC_DeviceInfoPtr getDeviceInfo() override {
        // The two lists are fetched under separate locks, so a change made on another thread
        // between them can appear in one and not in the other.
        return std::make_shared<FakeDeviceInfo>(owner_->calls(), owner_->lines());
    }
    mrw::CC_CallPtr createCall() override { return owner_->createdCall(owner_->newCallTemplate); }

private:
    FakeMrw* owner_;
};

class FakeRinger : public mrw::RingerControl {
public:
    explicit FakeRinger(FakeMrw* owner) : owner_(owner) {}
    int getVolume() const override { return owner_->ringerVolume_; }
    bool setVolume(int v) override {
        // The attempt is journaled before the result is known, so a refused change still leaves an
        // entry while the volume keeps its old value.
        if (!owner_->operation("ringer.setVolume(" + std::to_string(v) + ")")) return false;
        owner_->ringerVolume_ = v;
        return true;
    }

private:
    FakeMrw* owner_;
};

// Drops every entry equal to o, so an observer that was added twice is gone after one removal. An
// unknown pointer changes nothing.
template <typename T>
void eraseOne(std::vector<T*>& v, T* o) {
    v.erase(std::remove(v.begin(), v.end(), o), v.end());
}

}  // namespace

std::string FakeCall::getCallHandle() const {
    FakeCallState s = state();
    if (!s.handle.empty()) return s.handle;
    char buf[16];
    // The mask keeps the low 20 bits, so the result has exactly five hex digits: id 1 gives
    // "0x00001" and id 0x123456 gives "0x23456". Ids that differ only above those bits share a
    // handle.
    std::snprintf(buf, sizeof buf, "0x%05x", static_cast<unsigned>(s.id) & 0xFFFFFu);
    return buf;
}

mrw::CC_CallInfoPtr FakeCall::getCallInfo() {
    FakeCallState s = state();
    if (s.noInfo) return nullptr;
    return std::make_shared<FakeCallInfo>(s);
}

// Puts the call id in front, so hold(0) on call 7 is journaled as "7.hold(0)" and a test can
// script a result for one call alone. getCallId releases the call's mutex before operation takes
// the manager's, so the two are not held in the opposite order to removeCall and call.
bool FakeCall::op(const std::string& what) { return owner_->operation(getCallId() + "." + what); }

FakeMrw::FakeMrw() : device_(std::make_shared<FakeDevice>(this)) {}

// Returns the same object that is listed, so a test can keep it and change the call later with
// update.
std::shared_ptr<FakeCall> FakeMrw::addCall(FakeCallState s) {
    auto c = std::make_shared<FakeCall>(this, std::move(s));
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(c);
    return c;
}

// The call is not put in calls_, so calls() and call(id) do not find it unless a test adds one
// with that id. The journal is written directly and not through operation, so scripted results
// have no effect on creation.
std::shared_ptr<FakeCall> FakeMrw::createdCall(FakeCallState s) {
    {
        std::lock_guard<std::mutex> g(m_);
        journal_.push_back("createCall()");
    }
    return std::make_shared<FakeCall>(this, std::move(s));
}

void FakeMrw::removeCall(int id) {
    std::lock_guard<std::mutex> g(m_);
    // Reads the state under the call's own mutex while m_ is held. That fixes the lock order as
    // manager first, then call. Every call with this id goes, not just the first.
    calls_.erase(std::remove_if(calls_.begin(), calls_.end(), [&](const std::shared_ptr<FakeCall>& c) {
                     return c->state().id == id;
                 }),
                 calls_.end());
}

void FakeMrw::clearCalls() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
}

// With duplicate ids the call added first wins; an unknown id gives null.
std::shared_ptr<FakeCall> FakeMrw::call(int id) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& c : calls_)
        if (c->state().id == id) return c;
    return nullptr;
}

void FakeMrw::setDevicePresent(bool present) {
    std::lock_guard<std::mutex> g(m_);
    devicePresent_ = present;
}

void FakeMrw::setDeviceEntry(bool softphone, bool present) {
    std::lock_guard<std::mutex> g(m_);
    entryPresent_ = present;
    entrySoftphone_ = softphone;
}

void FakeMrw::addLine(const std::string& number, const std::string& label, bool registered) {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(std::make_shared<FakeLine>(number, label, registered));
}

void FakeMrw::setLineRegistered(std::size_t index, bool registered) {
    std::lock_guard<std::mutex> g(m_);
    // The cast holds because addLine is the one place that fills lines_, and it adds only FakeLine
    // objects. at() throws std::out_of_range for a bad index.
    static_cast<FakeLine*>(lines_.at(index).get())->reg_ = registered;
}

void FakeMrw::setRinger(bool present, int volume) {
    std::lock_guard<std::mutex> g(m_);
    ringerPresent_ = present;
    ringerVolume_ = volume;
}

void FakeMrw::setResult(const std::string& prefix, bool result) {
    std::lock_guard<std::mutex> g(m_);
    results_[prefix] = result;
}

std::vector<std::string> FakeMrw::journal() {
    std::lock_guard<std::mutex> g(m_);
    return journal_;
}

void FakeMrw::clearJournal() {
    std::lock_guard<std::mutex> g(m_);
    journal_.clear();
}

bool FakeMrw::operation(const std::string& what) {
    std::lock_guard<std::mutex> g(m_);
    journal_.push_back(what);
    // Keys are searched anywhere in the text, not just at its start, and the map yields them in
    // sorted order, so the first match in that order decides. With "1.hold" set to true and "hold"
    // to false, "1.hold(0)" returns true and "2.hold(0)" returns false. An empty key would match
    // everything and come first.
    for (const auto& r : results_)
        if (what.find(r.first) != std::string::npos) return r.second;
    return result_;
}

std::vector<mrw::CC_CallPtr> FakeMrw::calls() {
    std::lock_guard<std::mutex> g(m_);
    // Copies the pointers into the interface type, so callers can walk the list without holding
    // m_.
    return std::vector<mrw::CC_CallPtr>(calls_.begin(), calls_.end());
}

std::vector<mrw::CC_LinePtr> FakeMrw::lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
}

void FakeMrw::removeCCObserver(mrw::CC_Observer* o) { eraseOne(ccObservers, o); }
void FakeMrw::removeMrwObserver(mrw::Mrw_Observer* o) { eraseOne(mrwObservers, o); }
void FakeMrw::removeConnectionStatusObserver(mrw::ConnectionStatusObserver* o) { eraseOne(statusObservers, o); }

mrw::RingerControlPtr FakeMrw::getRingerControl() {
    std::lock_guard<std::mutex> g(m_);
    // Each request makes a new control, but the volume lives in the manager and so carries over
    // from one control to the next.
    return ringerPresent_ ? std::make_shared<FakeRinger>(this) : nullptr;
}

mrw::CC_DevicePtr FakeMrw::getActiveDevice() {
    std::lock_guard<std::mutex> g(m_);
    return devicePresent_ ? device_ : nullptr;
}

mrw::DeviceEntryPtr FakeMrw::getDeviceByName(const std::string& name) {
    std::lock_guard<std::mutex> g(m_);
    // Echoes whatever name was asked for; the fake entry does not depend on it.
    return entryPresent_ ? std::make_shared<mrw::DeviceEntry>(name, entrySoftphone_) : nullptr;
}

bool FakeMrw::setDefaultVolume(int v) {
    // m_ must not be held here, since operation locks it and std::mutex is not recursive.
    if (!operation("setDefaultVolume(" + std::to_string(v) + ")")) return false;
    defaultVolume_ = v;
    return true;
}

// ---- files ----

std::string makeTempDir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fennick-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

void removeTree(const std::string& path) {
    // Guards the rm -rf below: the path must start with "/tmp/" and have at least one more
    // character. This also makes the empty result of a failed makeTempDir a no-op.
    if (path.size() < 6 || path.compare(0, 5, "/tmp/") != 0) return;
    const std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

TempRegistry::TempRegistry() : root(makeTempDir()) { win32::setRegistryRoot(root); }
TempRegistry::~TempRegistry() {
    // The registry is pointed away from the directory before the directory is deleted.
    win32::setRegistryRoot("");
    removeTree(root);
}

std::string pluginPath(const std::string& name) {
    return std::string(FENNICK_TEST_PLUGIN_DIR) + "/libaccplug_" + name + ".so";
}

PluginTrace::PluginTrace() {
    char tmpl[] = "/tmp/fennick-trace-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // Only the file's name is needed, since the plug-ins open it themselves; mkstemp is used
    // because it creates a unique file.
    if (fd >= 0) ::close(fd);
    path = tmpl;
    ::setenv("FENNICK_TEST_PLUGIN_TRACE", path.c_str(), 1);
}

PluginTrace::~PluginTrace() {
    ::unsetenv("FENNICK_TEST_PLUGIN_TRACE");
    ::unlink(path.c_str());
}

std::vector<std::string> PluginTrace::lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

namespace {
// RTLD_NOLOAD yields a handle only if the plug-in is already loaded, so looking does not load it.
// A handle obtained this way still adds a reference, so each caller must dlclose it or the
// recorder could not be unloaded.
void* recorderHandle() { return ::dlopen(pluginPath("recorder").c_str(), RTLD_NOW | RTLD_NOLOAD); }
}  // namespace

bool RecorderView::loaded() {
    void* h = recorderHandle();
    if (!h) return false;
    ::dlclose(h);
    return true;
}

std::vector<std::string> RecorderView::journal() {
    std::vector<std::string> out;
    void* h = recorderHandle();
    if (!h) return out;
    typedef char* (*JournalFn)();
    JournalFn fn = reinterpret_cast<JournalFn>(::dlsym(h, "recorder_journal"));
    if (fn) {
        // The text is released with std::free below, so recorder_journal has to return malloc
        // memory. Null is accepted and gives an empty journal.
        char* text = fn();
        std::istringstream in(text ? text : "");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::free(text);
    }
    ::dlclose(h);
    return out;
}

void RecorderView::clear() {
    void* h = recorderHandle();
    if (!h) return;
    typedef void (*ClearFn)();
    if (ClearFn fn = reinterpret_cast<ClearFn>(::dlsym(h, "recorder_clear"))) fn();
    ::dlclose(h);
}

const Accessory_CallControlAPI_v1_0_t* RecorderView::callControl() {
    void* h = recorderHandle();
    if (!h) return nullptr;
    typedef const Accessory_CallControlAPI_v1_0_t* (*ApiFn)();
    ApiFn fn = reinterpret_cast<ApiFn>(::dlsym(h, "recorder_call_control"));
    // The reference taken above is dropped before returning, so holding this pointer does not keep
    // the recorder loaded.
    const Accessory_CallControlAPI_v1_0_t* api = fn ? fn() : nullptr;
    ::dlclose(h);
    return api;
}

// ---- notes ----

namespace {
std::mutex g_notesMutex;
std::vector<std::string> g_notes;
}  // namespace

void addNote(const std::string& note) {
    std::lock_guard<std::mutex> g(g_notesMutex);
    g_notes.push_back(note);
}

std::vector<std::string> takeNotes() {
    std::lock_guard<std::mutex> g(g_notesMutex);
    std::vector<std::string> out;
    // Swapping under the lock hands over the notes and empties the list in one step, so a note
    // added meanwhile lands either in this result or in the next one.
    out.swap(g_notes);
    return out;
}

std::string describeCall(const Accessory_CallInfo_v1_0_t* c, Accessory_CallInfo_v1_0_t** all, int32_t n) {
    // Call 7 in state 3, listed with call 9 in state 2, reads "7:3 calls=2 [7:3,9:2]". A null call
    // is written as "-", so no calls at all gives "- calls=0 []". The entries of the list are not
    // checked for null.
    std::string text = c ? std::to_string(c->callId) + ":" + std::to_string(c->callState) : "-";
    text += " calls=" + std::to_string(n) + " [";
    for (int32_t i = 0; i < n; ++i)
        text += (i ? "," : "") + std::to_string(all[i]->callId) + ":" + std::to_string(all[i]->callState);
    return text + "]";
}

void drain(const std::shared_ptr<zvf::accessory::AccessoryProvider>& provider) {
    // The cast is unchecked: provider must be non-null and really be an AccessoriesManager.
    static_cast<zvf::accessory::AccessoriesManager*>(provider.get())->drainDispatcher();
}

}  // namespace fennicktest
