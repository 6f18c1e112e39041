// Facts about the machine as the system's IP Helper and system-information
// calls give them: the adapter list, the processor's brand text, installed
// memory, the edition and file versions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace win32 {

// IF_OPER_STATUS values.
enum OperStatus {
    IfOperStatusUp = 1,
    IfOperStatusDown = 2,
    IfOperStatusTesting = 3,
    IfOperStatusUnknown = 4,
    IfOperStatusDormant = 5,
    IfOperStatusNotPresent = 6,
    IfOperStatusLowerLayerDown = 7,
};

// IANA interface types as IP Helper reports them.
constexpr uint32_t IF_TYPE_OTHER = 1;
constexpr uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
constexpr uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr uint32_t IF_TYPE_IEEE80211 = 71;
constexpr uint32_t IF_TYPE_TUNNEL = 131;

struct AdapterAddresses {
    uint32_t ifIndex = 0;
    std::string adapterName;  // kernel name, e.g. "eth0"
    std::string description;
    int operStatus = IfOperStatusUnknown;
    uint32_t ifType = IF_TYPE_OTHER;
    std::vector<uint8_t> physicalAddress;  // empty when the adapter has none
    std::vector<std::string> ipv4Addresses;
    std::string dhcpv4Server;  // empty when the address was not leased by DHCP
};

// The adapters in index order, with their IPv4 addresses. Operational state,
// type and hardware address come from /sys/class/net; the DHCP server from the
// lease files of the system's DHCP clients. Returns 0 or an error code.
long getAdaptersAddresses(std::vector<AdapterAddresses>& adapters);

// The 48-character brand text of CPUID leaves 0x80000002..4 up to its first zero;
// false when the highest extended leaf is below 0x80000004.
bool getProcessorBrand(std::string& brand);

// Installed physical memory in kilobytes (the memory blocks the kernel knows
// of); false when it cannot be told.
bool getPhysicallyInstalledSystemMemory(uint64_t& kilobytes);

// The suite mask of the extended version information (0x40: embedded). Linux has
// no such flag: 0 unless a test set one.
uint16_t getSuiteMask();

// Major and minor of a file's version resource; false when there is none, which
// is always so for the system library here.
bool getFileVersion(const std::string& path, uint16_t& major, uint16_t& minor);

namespace testing {
// Replaces the real adapter list (nullptr: back to the system's).
void setAdapterSource(std::function<long(std::vector<AdapterAddresses>&)> source);
// Replaces the processor brand query (nullptr: back to CPUID).
void setProcessorBrandSource(std::function<bool(std::string&)> source);
// Replaces the installed-memory query (nullptr: back to the system's).
void setMemorySource(std::function<bool(uint64_t&)> source);
void setSuiteMask(uint16_t mask);
}  // namespace testing

}  // namespace win32
