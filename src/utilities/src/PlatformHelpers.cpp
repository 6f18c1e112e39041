/*
 * Gathers facts about the host, such as adapter address, registry versions, memory and system
 * type, and resolves host names and paths. No results are kept between calls. Failures come back
 * as empty strings, zeros or a fallback value, with details in the log where one is written. The
 * registry readers share one helper, so its length limit and narrowing apply to all of them.
 */
#include "utilities/PlatformHelpers.h"

#include "cantlow/ZvfLogger.h"
#include "win32/Environment.h"
#include "win32/Registry.h"
#include "win32/SystemInfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc");
const char* const kSource = "src\\utilities\\windows\\PlatformHelpers";
const char* const kProductKey = "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq";
const char* const kWindowsKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char* const kThinPcKey = "SOFTWARE\\Microsoft\\ThinPC";
constexpr uint32_t kValueBufferBytes = 510;
constexpr uint16_t kSuiteEmbedded = 0x40;

// A string value read into a 510-byte buffer, taken up to its first zero and
// narrowed to the low byte of each unit; "" when missing or too long.
std::string readRegistryText(const char* key, const char* name) {
    char16_t buffer[kValueBufferBytes / 2];
    uint32_t bytes = kValueBufferBytes;
    if (win32::regQueryStringValue(win32::Hive::LocalMachine, key, name, buffer, &bytes) != win32::kErrorSuccess)
        return std::string();
    std::string text;
    // Two bytes make one unit, so 12 bytes give at most 6 characters. The count is tested first to
    // keep the loop inside the buffer when no terminating zero is present. A unit of 0x0142 would
    // come out as 0x42, 'B'.
    for (uint32_t i = 0; i < bytes / 2 && buffer[i] != 0; ++i) text += static_cast<char>(buffer[i] & 0xFF);
    return text;
}

std::string hexByte(uint8_t b) {
    // Room for two digits and the terminating zero. %02x keeps a leading zero, so 0x0a gives "0a"
    // and each byte takes the same width.
    char text[3];
    std::snprintf(text, sizeof text, "%02x", b);
    return text;
}

// Returns the address of the first listed adapter that passes every test below; later ones are not
// looked at. An empty string stands both for a failed query and for no match, and only the log
// tells them apart.
std::string getMACAddressWindows() {
    constexpr const char* kFunction = "getMACAddressWindows";
    std::vector<win32::AdapterAddresses> adapters;
    long result = win32::getAdaptersAddresses(adapters);
    if (result != 0) {
        ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction, "Some system error" << result);
        return std::string();
    }
    for (const auto& a : adapters) {
        ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction,
                   "pCurrAddresses->Description ( " << a.description << " )");
        if (a.operStatus != win32::IfOperStatusUp) {
            ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction,
                       " IfOperStatusUp != pCurrAddresses->OperStatus ( " << a.operStatus << " )");
            ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction, " pCurrAddresses->IfType = " << a.ifType << "; ");
            continue;
        }
        if (a.ifType != win32::IF_TYPE_ETHERNET_CSMACD && a.ifType != win32::IF_TYPE_IEEE80211) {
            ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction,
                       " [ LAN, WLAN ] != pCurrAddresses->IfType ( " << a.ifType << " ) ");
            continue;
        }
        if (a.physicalAddress.empty()) {
            ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction, " 0 == pCurrAddresses->PhysicalAddressLength ");
            continue;
        }
        // Being up is not enough: an adapter with no DHCPv4 server reported is passed over, even
        // if it has a hardware address.
        if (a.dhcpv4Server.empty()) {
            ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction, " 0 == pCurrAddresses->Dhcpv4Server.lpSockaddr ");
            continue;
        }
        std::string text;
        // At most six bytes are used, in lower-case hex without separators: 00 1A 2B 3C 4D 5E
        // becomes "001a2b3c4d5e".
        for (size_t i = 0; i < a.physicalAddress.size() && i < 6; ++i) text += hexByte(a.physicalAddress[i]);
        ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction, "Winner is " << text);
        return text;
    }
    ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, kFunction, "No Adapters of interests detected ");
    return std::string();
}
}  // namespace

namespace tolq {
namespace utilities {

// Returns the numeric text of the first address found. A failed lookup gives "-1", while an empty
// host, or an address that cannot be turned into text, gives an empty string, so callers have to
// test for both.
std::string resolveHostName(const std::string& host) {
    static ZvfLogger* utilities = ZvfLogger_getLogger("zvf.qzc.utilities");
    constexpr const char* kFunction = "resolveHostName";
    if (host.empty()) {
        ZVF_LOG_AT(utilities, ZVF_LOG_ERROR, kSource, kFunction, "The hostname value that was passed, was empty!");
        return std::string();
    }
    ZVF_LOG_AT(utilities, ZVF_LOG_DEBUG, kSource, kFunction, "Going to resolve hostname: " << host);
    addrinfo hints{};
    // Either family is accepted, so the first answer can be IPv6 and callers must cope with text
    // such as "::1".
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* answers = nullptr;
    int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &answers);
    if (error != 0) {
        ZVF_LOG_AT(utilities, ZVF_LOG_ERROR, kSource, kFunction, "getaddrinfo failed with error: " << error);
        return "-1";
    }
    std::string result;
    if (answers && answers->ai_addr) {
        char text[100] = {};
        if (answers->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(answers->ai_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
                result = text;
            else
                ZVF_LOG_AT(utilities, ZVF_LOG_ERROR, kSource, kFunction, "Error, inet_ntoa returned NULL.");
        } else if (answers->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(answers->ai_addr);
            if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text))
                result = text;
            else
                ZVF_LOG_AT(utilities, ZVF_LOG_ERROR, kSource, kFunction, "WSAAddressToString failed with:" << errno);
        }
    }
    ::freeaddrinfo(answers);
    ZVF_LOG_AT(utilities, ZVF_LOG_DEBUG, kSource, kFunction, "Hostname was resolved to: " << result);
    return result;
}

// Reads the first line of a file found relative to the current working directory, so the answer
// depends on where the process runs. The fallback applies only when the file cannot be opened; an
// empty file gives an empty version.
std::string getBuildVersion() {
    std::ifstream in("./build.norvel");
    if (!in) return "11.0.0";
    std::string line;
    std::getline(in, line);
    return line;
}

std::string getProductVersion() { return readRegistryText(kProductKey, "Version"); }

std::string getInstallationId() { return readRegistryText(kProductKey, "InstallationID"); }

void readProcessorAndMemory(PlatformInfo& info) {
    std::string brand;
    info.CPU = win32::getProcessorBrand(brand) ? brand : std::string();
    uint64_t kilobytes = 0;
    // The amount arrives in kilobytes and 1048576 of them make a gigabyte, so 16777216 gives 16.
    // Integer division drops the rest: 12582911 gives 11.
    info.PhysicalMemory = win32::getPhysicallyInstalledSystemMemory(kilobytes)
                              ? static_cast<int32_t>(kilobytes / 1048576)
                              : 0;
}

void readProductInfo(ProductInfo& info) {
    info.Version = getProductVersion();
    info.InstallationID = getInstallationId();
}

void readOperatingSystemInfo(OperatingSystemInfo& info) {
    info.Type = "Windows";
    info.Name = readRegistryText(kWindowsKey, "ProductName");
    // The ThinPC key is tested first and wins over the embedded suite bit. That bit is masked out
    // because others may be set with it: 0x140 & 0x40 is 0x40, which counts as embedded.
    if (win32::regKeyExists(win32::Hive::LocalMachine, kThinPcKey))
        info.Distribution = "ThinPC";
    else if (win32::getSuiteMask() & kSuiteEmbedded)
        info.Distribution = "Embedded";
    else
        info.Distribution = "Standard";
    uint16_t major = 0, minor = 0;
    // The version is that of the kernel32.dll file: major 10 and minor 0 give "10.0". On failure
    // the field is cleared so that it does not keep an older value.
    if (win32::getFileVersion("C:\\Windows\\System32\\kernel32.dll", major, minor))
        info.Version = std::to_string(major) + "." + std::to_string(minor);
    else
        info.Version.clear();
}

}  // namespace utilities
}  // namespace tolq

namespace QZCC_Utilities {
std::string getMACAddress(const std::string& hint) {
    ZVF_LOG_AT(logger, ZVF_LOG_DEBUG, kSource, "QZCC_Utilities::getMACAddress",
               "entering inside getMACAddress( -|" << hint << "|- )");
    return getMACAddressWindows();
}
}  // namespace QZCC_Utilities

void KillProcessByName(const std::string&) {
    ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, "KillProcessByName", "NOT IMPLEMENTED");
}

bool DeleteFilesByMask(const std::string&) {
    ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, "DeleteFilesByMask", "NOT IMPLEMENTED");
    return false;
}

// Expands environment variables before making the path absolute, as a variable may itself supply
// the root. A failing step returns what the step before it had, so callers cannot see from the
// result that something failed.
std::string ResolveExpandPath(const std::string& path) {
    constexpr const char* kFunction = "ResolveExpandPath";
    ZVF_LOG_AT(logger, ZVF_LOG_TRACE, kSource, kFunction, "ResolveExpandPath(" << path << ")");
    std::string expanded;
    // No fixed limit here: the buffer grows to what is needed.
    if (!win32::expandEnvironmentStrings(path, expanded)) {
        ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, kFunction,
                   "  ... error resolving '" << path << "' error #" << std::hex << 0xCE);
        return path;
    }
    ZVF_LOG_AT(logger, ZVF_LOG_TRACE, kSource, kFunction, "  ... resolved: '" << expanded << "'");
    std::string absolute;
    if (!win32::getFullPathName(expanded, absolute, 32767)) {
        ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, kFunction,
                   "  ... error expanding '" << expanded << "' error #" << std::hex << 0xCE);
        return expanded;
    }
    ZVF_LOG_AT(logger, ZVF_LOG_DEBUG, kSource, kFunction, "  ... return: '" << absolute << "'");
    return absolute;
}
