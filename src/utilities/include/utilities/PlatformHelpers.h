// Small operating-system services of qzc: host names, the adapter that names the
// device, versions and the platform facts that telemetry reports. Every
// operation reports failure through its result (mostly an empty text) and a log
// entry; none throws.
#pragma once

#include <cstdint>
#include <string>

namespace tolq {
namespace utilities {

// Records the telemetry collectors fill; fields carry the telemetry field names.
struct PlatformInfo {
    std::string CPU;             // processor brand text, empty when unknown
    int32_t PhysicalMemory = 0;  // installed memory in whole GiB, 0 when unknown
};

struct ProductInfo {
    std::string Version;
    std::string InstallationID;
};

struct OperatingSystemInfo {
    std::string Type;          // "Windows"
    std::string Name;          // product name
    std::string Distribution;  // "ThinPC", "Embedded" or "Standard"
    std::string Version;       // major.minor, empty when unknown
};

// Address text of the first answer; "" for an empty host or an unusable answer,
// "-1" when the look-up fails.
std::string resolveHostName(const std::string& host);
// First line of "./build.norvel", or "11.0.0" when it cannot be opened.
std::string getBuildVersion();
// Registry values of the product; "" when missing.
std::string getProductVersion();
std::string getInstallationId();

void readProcessorAndMemory(PlatformInfo& info);
void readProductInfo(ProductInfo& info);
void readOperatingSystemInfo(OperatingSystemInfo& info);

}  // namespace utilities
}  // namespace tolq

namespace QZCC_Utilities {
// Twelve lower-case hex digits of the adapter that names the device, or "".
// The hint only appears in the log.
std::string getMACAddress(const std::string& hint);
}  // namespace QZCC_Utilities

// Not available on this platform: each logs "NOT IMPLEMENTED".
void KillProcessByName(const std::string& name);
bool DeleteFilesByMask(const std::string& mask);

// Environment references expanded, then made absolute.
std::string ResolveExpandPath(const std::string& path);
