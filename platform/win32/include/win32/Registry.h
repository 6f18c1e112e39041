// The registry as files: one tree per hive and view under one root folder
// ($TOLQ_REGISTRY_ROOT, default "Norvel/registry" under the roaming application-
// data folder). A key is a folder; each value is one small file named after the
// value with its type as extension ("Version.sz" holds UTF-8 text, "Count.dword"
// a decimal number, "Blob.bin" raw bytes). Names compare without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

enum class Hive { LocalMachine, CurrentUser };
// Default is the 64-bit view, as for a 64-bit process.
enum class RegistryView { Default, View32, View64 };

// Results as the registry functions give them.
constexpr long kErrorSuccess = 0;
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorInvalidParameter = 87;
constexpr long kErrorMoreData = 234;
constexpr long kErrorInvalidData = 13;
constexpr long kErrorWriteFault = 29;

enum class ValueType { String, Dword, Binary };

std::string registryRoot();
// Points the registry at another root folder (empty: back to the default).
void setRegistryRoot(const std::string& folder);

// The folder of a key ("SOFTWARE\\Maker\\Product"), whether or not it exists.
std::string registryKeyFolder(Hive hive, const std::string& subKey, RegistryView view = RegistryView::Default);

bool regKeyExists(Hive hive, const std::string& subKey, RegistryView view = RegistryView::Default);
long regCreateKey(Hive hive, const std::string& subKey, RegistryView view = RegistryView::Default);
// Removes the key with its values and subkeys.
long regDeleteKey(Hive hive, const std::string& subKey, RegistryView view = RegistryView::Default);

// A string value as UTF-16 with its terminating zero, in the manner of
// RegQueryValueEx: *bytes holds the buffer size on entry and the data size on
// return; a buffer too small gives kErrorMoreData (and the needed size).
long regQueryStringValue(Hive hive, const std::string& subKey, const std::string& name, char16_t* buffer,
                         uint32_t* bytes, RegistryView view = RegistryView::Default);
long regGetString(Hive hive, const std::string& subKey, const std::string& name, std::string& utf8,
                  RegistryView view = RegistryView::Default);
long regGetDword(Hive hive, const std::string& subKey, const std::string& name, uint32_t& value,
                 RegistryView view = RegistryView::Default);
long regGetBinary(Hive hive, const std::string& subKey, const std::string& name, std::vector<uint8_t>& value,
                  RegistryView view = RegistryView::Default);

// Creates the key when needed.
long regSetString(Hive hive, const std::string& subKey, const std::string& name, const std::string& utf8,
                  RegistryView view = RegistryView::Default);
long regSetDword(Hive hive, const std::string& subKey, const std::string& name, uint32_t value,
                 RegistryView view = RegistryView::Default);
long regSetBinary(Hive hive, const std::string& subKey, const std::string& name, const std::vector<uint8_t>& value,
                  RegistryView view = RegistryView::Default);
long regDeleteValue(Hive hive, const std::string& subKey, const std::string& name,
                    RegistryView view = RegistryView::Default);

struct RegistryValueInfo {
    std::string name;
    ValueType type;
};
// Sorted by name; empty when the key is missing.
std::vector<std::string> regEnumSubKeys(Hive hive, const std::string& subKey, RegistryView view = RegistryView::Default);
std::vector<RegistryValueInfo> regEnumValues(Hive hive, const std::string& subKey,
                                             RegistryView view = RegistryView::Default);

}  // namespace win32
