/*
 * Models the Windows firewall interfaces in memory: rules and per-profile open ports live in one
 * shared state, and no real firewall is touched. Each API call takes the lock and first looks for
 * an injected error, so a caller's handling of a failure at any step can be exercised. The control
 * functions set up and inspect that state and cannot themselves be made to fail.
 */
#include "win32/Firewall.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace win32 {
namespace fw {

namespace {

// The lock covers all members. Rules are unique by name without regard to case, and ports by
// number and protocol within a profile; addRule and addOpenPort keep this by replacing matches.
struct State {
    std::mutex lock;
    bool advanced = true;
    std::vector<Rule> rules;
    std::map<int, std::vector<OpenPort>> ports;
    std::map<std::string, HRESULT> failing;
};

State& state() {
    static State s;
    return s;
}

HRESULT injected(State& s, const char* call) {
    const auto it = s.failing.find(call);
    return it == s.failing.end() ? S_OK_ : it->second;
}

// Compares byte by byte. The unsigned char casts are needed because tolower is undefined for
// negative values other than EOF.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<Rule>::iterator findRule(State& s, const std::string& name) {
    return std::find_if(s.rules.begin(), s.rules.end(), [&](const Rule& r) { return sameName(r.name, name); });
}

// The indexing adds an empty list for a profile not seen before. The pointer is valid only under
// the lock and until that list changes.
OpenPort* findPort(State& s, int profile, int port, int protocol) {
    for (OpenPort& p : s.ports[profile])
        if (p.port == port && p.protocol == protocol) return &p;
    return nullptr;
}

// Declares s and guard in the calling function, so the lock is held until it returns. Use it once,
// as the first statement: an injected error then returns before any state changes.
#define FW_CALL(name)                                  \
    State& s = state();                                \
    std::lock_guard<std::mutex> guard(s.lock);         \
    if (HRESULT hr = injected(s, name); hr != S_OK_) return hr

}  // namespace

HRESULT createPolicy2() {
    FW_CALL("createPolicy2");
    // An injected error takes precedence over this flag. Only this call looks at it; the rule
    // functions work either way.
    return s.advanced ? S_OK_ : REGDB_E_CLASSNOTREG_;
}

// Like the other calls with no further work, it exists as a step that failCall can make fail.
HRESULT getRules() {
    FW_CALL("getRules");
    return S_OK_;
}

HRESULT ruleItem(const std::string& name, Rule* out) {
    FW_CALL("ruleItem");
    const auto it = findRule(s, name);
    if (it == s.rules.end()) return HRESULT_FILE_NOT_FOUND;
    // A null out turns the call into a test for existence.
    if (out) *out = *it;
    return S_OK_;
}

HRESULT createRule() {
    FW_CALL("createRule");
    return S_OK_;
}

// A match is replaced whole, including its spelling: adding "Web" and then "WEB" leaves one rule
// named "WEB".
HRESULT addRule(const Rule& rule) {
    FW_CALL("addRule");
    const auto it = findRule(s, rule.name);
    if (it != s.rules.end())
        *it = rule;
    else
        s.rules.push_back(rule);
    return S_OK_;
}

HRESULT removeRule(const std::string& name) {
    FW_CALL("removeRule");
    const auto it = findRule(s, name);
    if (it == s.rules.end()) return HRESULT_FILE_NOT_FOUND;
    s.rules.erase(it);
    return S_OK_;
}

HRESULT setRuleEnabled(const std::string& name, bool enabled) {
    FW_CALL("setRuleEnabled");
    const auto it = findRule(s, name);
    if (it == s.rules.end()) return HRESULT_FILE_NOT_FOUND;
    it->enabled = enabled;
    return S_OK_;
}

HRESULT createManager() {
    FW_CALL("createManager");
    return S_OK_;
}

HRESULT getLocalPolicy() {
    FW_CALL("getLocalPolicy");
    return S_OK_;
}

// The profile number is ignored, so unknown profiles succeed too.
HRESULT getProfile(int) {
    FW_CALL("getProfile");
    return S_OK_;
}

HRESULT getOpenPorts(int) {
    FW_CALL("getOpenPorts");
    return S_OK_;
}

HRESULT openPortItem(int profile, int port, int protocol, OpenPort* out) {
    FW_CALL("openPortItem");
    OpenPort* p = findPort(s, profile, port, protocol);
    if (!p) return HRESULT_FILE_NOT_FOUND;
    if (out) *out = *p;
    return S_OK_;
}

HRESULT getOpenPortName(int profile, int port, int protocol, std::u16string* name) {
    FW_CALL("getOpenPortName");
    OpenPort* p = findPort(s, profile, port, protocol);
    if (!p) return HRESULT_FILE_NOT_FOUND;
    if (name) *name = p->name;
    return S_OK_;
}

HRESULT createOpenPort() {
    FW_CALL("createOpenPort");
    return S_OK_;
}

HRESULT setOpenPortNumber() {
    FW_CALL("setOpenPortNumber");
    return S_OK_;
}

HRESULT setOpenPortProtocol() {
    FW_CALL("setOpenPortProtocol");
    return S_OK_;
}

HRESULT setOpenPortName() {
    FW_CALL("setOpenPortName");
    return S_OK_;
}

// The same port under another protocol is a separate entry, so both can exist in one profile.
HRESULT addOpenPort(int profile, const OpenPort& entry) {
    FW_CALL("addOpenPort");
    if (OpenPort* p = findPort(s, profile, entry.port, entry.protocol))
        *p = entry;
    else
        s.ports[profile].push_back(entry);
    return S_OK_;
}

HRESULT setOpenPortEnabled(int profile, int port, int protocol, bool enabled) {
    FW_CALL("setOpenPortEnabled");
    OpenPort* p = findPort(s, profile, port, protocol);
    if (!p) return HRESULT_FILE_NOT_FOUND;
    p->enabled = enabled;
    return S_OK_;
}

namespace control {

// Restores the starting state, including injected errors, which would otherwise carry over to the
// next use.
void reset() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.advanced = true;
    s.rules.clear();
    s.ports.clear();
    s.failing.clear();
}

void setAdvancedApiPresent(bool present) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.advanced = present;
}

// The name must equal the string given to FW_CALL, such as "addRule"; others are stored without
// effect. The error repeats on each call until it is set to S_OK_ or reset runs.
void failCall(const std::string& call, HRESULT hr) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (hr == S_OK_)
        s.failing.erase(call);
    else
        s.failing[call] = hr;
}

// Returns a copy, so the result stays valid while other threads change the rules.
std::vector<Rule> rules() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.rules;
}

std::vector<OpenPort> openPorts(int profile) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.ports[profile];
}

}  // namespace control

}  // namespace fw
}  // namespace win32
