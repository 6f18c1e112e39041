/*
 * Answers questions about the machine's network adapters, processor name and installed memory from
 * Linux interfaces: getifaddrs, /sys, DHCP lease files and the cpuid instruction. Each of those
 * three public queries first looks for a replacement source set through the testing functions and
 * falls back to the system reader if there is none. The replacements and the suite mask are shared
 * state guarded by g_lock. For adapters, the addresses are gathered per interface first, and the
 * remaining properties are then looked up by name or index.
 */
#include "win32/SystemInfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace win32 {

namespace {
std::mutex g_lock;
// An empty function here, as in the two below, selects the real system reader.
std::function<long(std::vector<AdapterAddresses>&)> g_adapterSource;
std::function<bool(std::string&)> g_brandSource;
std::function<bool(uint64_t&)> g_memorySource;
uint16_t g_suiteMask = 0;

// Gives an empty string if the file cannot be opened, which callers treat as an unknown value.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int operStatusOf(const std::string& state) {
    if (state == "up") return IfOperStatusUp;
    if (state == "down") return IfOperStatusDown;
    if (state == "testing") return IfOperStatusTesting;
    if (state == "dormant") return IfOperStatusDormant;
    if (state == "notpresent") return IfOperStatusNotPresent;
    if (state == "lowerlayerdown") return IfOperStatusLowerLayerDown;
    return IfOperStatusUnknown;
}

uint32_t ifTypeOf(const std::string& name) {
    const std::string base = "/sys/class/net/" + name;
    // Tested before the type number because wireless cards commonly report the Ethernet number 1
    // as well.
    if (exists(base + "/wireless") || exists(base + "/phy80211")) return IF_TYPE_IEEE80211;
    // An unreadable file gives 0, which ends in IF_TYPE_OTHER.
    int arp = std::atoi(readLine(base + "/type").c_str());
    switch (arp) {
    case 1: return IF_TYPE_ETHERNET_CSMACD;  // ARPHRD_ETHER
    case 772: return IF_TYPE_SOFTWARE_LOOPBACK;
    case 768: case 769: case 776: case 778: case 823: case 65534: return IF_TYPE_TUNNEL;
    default: return IF_TYPE_OTHER;
    }
}

std::vector<uint8_t> hardwareAddressOf(const std::string& name) {
    std::vector<uint8_t> bytes;
    std::string text = readLine("/sys/class/net/" + name + "/address");
    std::stringstream in(text);
    std::string part;
    // Each part is hexadecimal: "00:1a:2b" becomes the bytes 0, 26, 43.
    while (std::getline(in, part, ':')) {
        if (part.empty()) continue;
        bytes.push_back(static_cast<uint8_t>(std::strtoul(part.c_str(), nullptr, 16)));
    }
    // An address of zeros alone, as the loopback interface reports, is returned as no address.
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) bytes.clear();
    return bytes;
}

// systemd-networkd keeps "SERVER_ADDRESS=" in a lease file named by index;
// dhclient keeps "option dhcp-server-identifier" in lease blocks naming the interface.
std::string dhcpServerOf(const std::string& name, uint32_t index) {
    std::ifstream networkd("/run/systemd/netif/leases/" + std::to_string(index));
    for (std::string line; std::getline(networkd, line);)
        if (line.rfind("SERVER_ADDRESS=", 0) == 0) return line.substr(15);
    std::string server;
    for (const char* folder : {"/var/lib/dhcp", "/var/lib/dhclient"}) {
        DIR* dir = ::opendir(folder);
        if (!dir) continue;
        while (dirent* e = ::readdir(dir)) {
            std::string file = e->d_name;
            if (file.find(".lease") == std::string::npos) continue;
            std::ifstream in(std::string(folder) + "/" + file);
            // True while the current block is known to belong to this interface. A new "lease {"
            // resets it, so the interface line has to come before the server line within a block.
            bool ours = false;
            for (std::string line; std::getline(in, line);) {
                if (line.find("interface \"" + name + "\"") != std::string::npos) ours = true;
                if (line.find("lease {") != std::string::npos) ours = false;
                size_t at = line.find("dhcp-server-identifier ");
                if (ours && at != std::string::npos) {
                    server = line.substr(at + 23);
                    server.erase(std::remove(server.begin(), server.end(), ';'), server.end());
                }
            }
        }
        ::closedir(dir);
    }
    return server;
}

// Returns 0 or an errno value; on failure out keeps its old content.
long systemAdapters(std::vector<AdapterAddresses>& out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errno;
    // getifaddrs gives one entry per address, so entries are merged by index: an interface with
    // two IPv4 addresses becomes one adapter holding both. The map also puts the result in
    // ascending index order.
    std::map<uint32_t, AdapterAddresses> byIndex;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        uint32_t index = ::if_nametoindex(a->ifa_name);
        // Zero means the name no longer resolves, for instance when the interface vanished after
        // the listing.
        if (index == 0) continue;
        AdapterAddresses& adapter = byIndex[index];
        if (adapter.adapterName.empty()) {
            adapter.ifIndex = index;
            adapter.adapterName = a->ifa_name;
            adapter.description = a->ifa_name;
        }
        // ifa_addr can be null for an interface without an address; such an adapter is still
        // listed.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) adapter.ipv4Addresses.push_back(text);
        }
    }
    ::freeifaddrs(list);
    out.clear();
    for (auto& entry : byIndex) {
        AdapterAddresses& adapter = entry.second;
        adapter.operStatus = operStatusOf(readLine("/sys/class/net/" + adapter.adapterName + "/operstate"));
        adapter.ifType = ifTypeOf(adapter.adapterName);
        adapter.physicalAddress = hardwareAddressOf(adapter.adapterName);
        adapter.dhcpv4Server = dhcpServerOf(adapter.adapterName, adapter.ifIndex);
        out.push_back(std::move(adapter));
    }
    return 0;
}

bool cpuidBrand(std::string& brand) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0x80000000u, a, b, c, d);
    // Leaf 0x80000000 reports the highest extended leaf, and the brand text needs those up to
    // 0x80000004.
    if (a < 0x80000004u) return false;
    // Three leaves of 16 bytes fill 48 bytes; the 49th stays zero and ends the string.
    char text[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        __cpuid(0x80000002u + leaf, a, b, c, d);
        std::memcpy(text + leaf * 16 + 0, &a, 4);
        std::memcpy(text + leaf * 16 + 4, &b, 4);
        std::memcpy(text + leaf * 16 + 8, &c, 4);
        std::memcpy(text + leaf * 16 + 12, &d, 4);
    }
    brand = text;
    return true;
#else
    return false;
#endif
}

bool memoryBlocks(uint64_t& kilobytes) {
    const std::string base = "/sys/devices/system/memory";
    std::string sizeText = readLine(base + "/block_size_bytes");
    if (sizeText.empty()) return false;
    // The file holds hexadecimal without a prefix: "8000000" is 134217728 bytes, so 64 blocks give
    // 8388608 kilobytes, or 8 GiB.
    uint64_t blockSize = std::strtoull(sizeText.c_str(), nullptr, 16);
    DIR* dir = ::opendir(base.c_str());
    if (!dir || blockSize == 0) {
        if (dir) ::closedir(dir);
        return false;
    }
    uint64_t blocks = 0;
    // Counts entries named "memory" plus a digit, such as memory0, and so passes over the other
    // names in the folder.
    while (dirent* e = ::readdir(dir))
        if (std::strncmp(e->d_name, "memory", 6) == 0 && std::isdigit(static_cast<unsigned char>(e->d_name[6])))
            ++blocks;
    ::closedir(dir);
    if (blocks == 0) return false;
    kilobytes = blocks * blockSize / 1024;
    return true;
}
}  // namespace

long getAdaptersAddresses(std::vector<AdapterAddresses>& adapters) {
    std::function<long(std::vector<AdapterAddresses>&)> source;
    {
        // The source is copied under the lock and called after it is released, so it may use the
        // testing setters without deadlock and slow system reads hold up nobody.
        std::lock_guard<std::mutex> guard(g_lock);
        source = g_adapterSource;
    }
    return source ? source(adapters) : systemAdapters(adapters);
}

bool getProcessorBrand(std::string& brand) {
    std::function<bool(std::string&)> source;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        source = g_brandSource;
    }
    // The built-in reader returns false on processors other than x86.
    return source ? source(brand) : cpuidBrand(brand);
}

bool getPhysicallyInstalledSystemMemory(uint64_t& kilobytes) {
    std::function<bool(uint64_t&)> source;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        source = g_memorySource;
    }
    return source ? source(kilobytes) : memoryBlocks(kilobytes);
}

uint16_t getSuiteMask() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_suiteMask;
}

// Reports no version for any path and leaves both numbers unchanged.
bool getFileVersion(const std::string&, uint16_t&, uint16_t&) { return false; }

namespace testing {
// Passing an empty function brings the system reader back.
void setAdapterSource(std::function<long(std::vector<AdapterAddresses>&)> source) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_adapterSource = std::move(source);
}
void setProcessorBrandSource(std::function<bool(std::string&)> source) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_brandSource = std::move(source);
}
void setMemorySource(std::function<bool(uint64_t&)> source) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_memorySource = std::move(source);
}
void setSuiteMask(uint16_t mask) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_suiteMask = mask;
}
}  // namespace testing

}  // namespace win32
