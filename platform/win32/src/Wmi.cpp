/*
 * Answers one fixed WMI query, the DNS domain and suffix list of a network adapter, from Linux
 * resolver files. queryAdapterDns passes through the steps of a WMI call in order, and each can be
 * made to fail with a code set through failStep. It takes the adapter name out of the query text,
 * prefers the per-link domains of systemd-resolved and otherwise parses resolv.conf. The failure
 * codes and the dimension count are shared under g_mutex.
 */
#include "win32/Wmi.h"

#include <net/if.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace win32 {
namespace wmi {

namespace {

std::mutex g_mutex;
// Zero lets a step succeed; another value is returned as that step's result.
int32_t g_fail[StepCount] = {};
int g_dimensions = 1;

constexpr int32_t kInvalidQuery = static_cast<int32_t>(0x80041017u);  // WBEM_E_INVALID_QUERY

int32_t failure(Step s) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_fail[s];
}

std::string readFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str().substr(0, 1 << 20);  // far above any real resolver file
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Accepts 1 to 253 characters of printable ASCII without spaces.
bool saneName(const std::string& n) {
    if (n.empty() || n.size() > 253) return false;
    for (unsigned char c : n)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// Link domains systemd-resolved keeps per link; "~name" are routing-only and not searched.
bool linkDomains(unsigned index, std::vector<std::string>& out) {
    const char* dir = std::getenv("TOLQ_RESOLVED_NETIF_DIR");
    const std::string path = std::string(dir && *dir ? dir : "/run/systemd/resolve/netif") + "/" + std::to_string(index);
    bool ok = false;
    const std::string text = readFile(path, ok);
    if (!ok) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "DOMAINS=") != 0) continue;
        for (const std::string& d : words(line.substr(8)))
            if (d[0] != '~' && saneName(d)) out.push_back(d);
    }
    // A link file with no usable domain counts as a miss, so the caller goes on to resolv.conf.
    return !out.empty();
}

}  // namespace

// Outputs keep their earlier values where no valid line sets them. "domain a.example" followed by
// "search b.example c.example" leaves the domain a.example and the search list b.example,
// c.example.
void parseResolvConf(const std::string& text, std::string& domain, bool& hasDomain, std::vector<std::string>& search) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t comment = line.find_first_of("#;");
        if (comment != std::string::npos) line.erase(comment);
        const std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        // As the resolver does: the last "domain" or "search" line wins over the other.
        if (w[0] == "domain") {
            if (w.size() != 2 || !saneName(w[1])) continue;
            domain = w[1];
            hasDomain = true;
            search.assign(1, w[1]);
        } else if (w[0] == "search") {
            std::vector<std::string> list;
            // Takes at most 64 names and skips malformed ones without giving up the line.
            for (size_t i = 1; i < w.size() && list.size() < 64; ++i)
                if (saneName(w[i])) list.push_back(w[i]);
            if (list.empty()) continue;
            search = list;
        }
    }
}

int32_t queryAdapterDns(const std::string& wql, AdapterDnsRow& row, bool& found) {
    found = false;
    row = AdapterDnsRow();
    for (Step s : {CreateLocator, ConnectServer})
        if (int32_t hr = failure(s)) return hr;
    const std::string head = "SELECT DNSDomain, DNSDomainSuffixSearchOrder FROM Win32_NetworkAdapterConfiguration "
                             "WHERE SettingID = \"";
    // The text must match to the letter. The length test matters because head itself ends in a
    // quote, which would otherwise pass as the closing one.
    if (wql.compare(0, head.size(), head) != 0 || wql.size() < head.size() + 1 || wql.back() != '"')
        return kInvalidQuery;
    if (int32_t hr = failure(ExecQuery)) return hr;
    const std::string name = wql.substr(head.size(), wql.size() - head.size() - 1);
    // IF_NAMESIZE includes the final zero, so a name of that length or more cannot exist and is
    // treated as no adapter.
    const unsigned index = name.empty() || name.size() >= IF_NAMESIZE ? 0 : if_nametoindex(name.c_str());
    if (int32_t hr = failure(Next)) return hr;
    if (index == 0) return 0;  // no such adapter: no row
    // Set before the Get step, so a failure there still reports that a row was found.
    found = true;
    if (int32_t hr = failure(Get)) return hr;
    std::vector<std::string> suffixes;
    if (linkDomains(index, suffixes)) {
        row.hasDomain = true;
        // The first suffix of the link also serves as its domain.
        row.domain = suffixes.front();
    } else {
        const char* path = std::getenv("TOLQ_RESOLV_CONF");
        bool ok = false;
        const std::string text = readFile(path && *path ? path : "/etc/resolv.conf", ok);
        if (ok) parseResolvConf(text, row.domain, row.hasDomain, suffixes);
        if (!row.hasDomain) row.hasDomain = true;  // an empty DNSDomain, as an adapter without one has
    }
    // Taken this late because failure locks the same non-recursive mutex. An empty suffix list
    // always reports 0 dimensions, whatever g_dimensions holds.
    std::lock_guard<std::mutex> lock(g_mutex);
    row.suffixDimensions = suffixes.empty() ? 0 : g_dimensions;
    row.suffixes = suffixes;
    return 0;
}

namespace control {

void failStep(Step step, int32_t hresult) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A step outside the table is ignored.
    if (step >= 0 && step < StepCount) g_fail[step] = hresult;
}

void setSuffixDimensions(int dimensions) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dimensions = dimensions;
}

// Restores the starting state: no step fails and the suffix list has one dimension.
void reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int32_t& f : g_fail) f = 0;
    g_dimensions = 1;
}

}  // namespace control

}  // namespace wmi
}  // namespace win32
