// The one WMI query the service makes: an adapter's DNS domain and suffix
// search order. Answered from systemd-resolved's link domains
// ($TOLQ_RESOLVED_NETIF_DIR, else /run/systemd/resolve/netif) or, when the
// link has none there, from the resolver file ($TOLQ_RESOLV_CONF, else
// /etc/resolv.conf). Tests make any step fail with an HRESULT of their choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win32 {
namespace wmi {

enum Step { CreateLocator = 0, ConnectServer = 1, ExecQuery = 2, Next = 3, Get = 4, StepCount = 5 };

// One Win32_NetworkAdapterConfiguration row, as far as the query asks for it.
struct AdapterDnsRow {
    bool hasDomain = false;  // DNSDomain holds a string
    std::string domain;
    int suffixDimensions = 0;  // 0: the order is not an array
    std::vector<std::string> suffixes;
};

// Runs the WQL text (only "... WHERE SettingID = \"NAME\"" is understood):
// S_OK (0) with found telling whether a row came back, or a failing HRESULT.
int32_t queryAdapterDns(const std::string& wql, AdapterDnsRow& row, bool& found);

// The search list and the domain line of resolver text; a bad line is skipped.
void parseResolvConf(const std::string& text, std::string& domain, bool& hasDomain,
                     std::vector<std::string>& search);

namespace control {
void failStep(Step step, int32_t hresult);
// The search order is given back as an array of that many dimensions.
void setSuffixDimensions(int dimensions);
void reset();
}  // namespace control

}  // namespace wmi
}  // namespace win32
