// A firewall in the manner of the Windows Firewall objects: inbound rules by
// name (advanced-security API) and globally open ports per profile (older API).
// Process-wide and in memory. The control interface lets tests and the tools
// switch the advanced API off and make a named call fail with an HRESULT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win32 {
namespace fw {

typedef int32_t HRESULT;
constexpr HRESULT S_OK_ = 0;
constexpr HRESULT E_ACCESSDENIED_ = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_FAIL_ = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT HRESULT_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT REGDB_E_CLASSNOTREG_ = static_cast<HRESULT>(0x80040154u);

constexpr int PROFILE_DOMAIN = 0;
constexpr int PROFILE_STANDARD = 1;
constexpr int PROTOCOL_TCP = 6;

struct Rule {
    std::string name;
    std::string description;
    int protocol = 256;  // any
    std::string localPorts;
    int profiles = 0;
    int action = 0;
    int direction = 0;
    bool enabled = false;
};

struct OpenPort {
    int port = 0;
    int protocol = PROTOCOL_TCP;
    std::u16string name;
    bool enabled = true;
};

// Advanced-security policy: REGDB_E_CLASSNOTREG when the API is switched off.
HRESULT createPolicy2();
HRESULT getRules();
HRESULT ruleItem(const std::string& name, Rule* out);  // HRESULT_FILE_NOT_FOUND when absent
HRESULT createRule();
HRESULT addRule(const Rule& rule);
HRESULT removeRule(const std::string& name);  // HRESULT_FILE_NOT_FOUND when absent
HRESULT setRuleEnabled(const std::string& name, bool enabled);

// Older API: the manager, its local policy, the profiles and their open ports.
HRESULT createManager();
HRESULT getLocalPolicy();
HRESULT getProfile(int type);
HRESULT getOpenPorts(int profile);
HRESULT openPortItem(int profile, int port, int protocol, OpenPort* out);  // HRESULT_FILE_NOT_FOUND when absent
HRESULT getOpenPortName(int profile, int port, int protocol, std::u16string* name);
HRESULT createOpenPort();
HRESULT setOpenPortNumber();
HRESULT setOpenPortProtocol();
HRESULT setOpenPortName();
HRESULT addOpenPort(int profile, const OpenPort& entry);
HRESULT setOpenPortEnabled(int profile, int port, int protocol, bool enabled);

namespace control {
void reset();
void setAdvancedApiPresent(bool present);
// Every later call of that name (the function's name above) returns hr; S_OK_ clears.
void failCall(const std::string& call, HRESULT hr);
std::vector<Rule> rules();
std::vector<OpenPort> openPorts(int profile);
}  // namespace control

}  // namespace fw
}  // namespace win32
