// Handle-based registry calls over the file registry of Registry.h: keys opened
// with an access mask, volatile keys that live under the run folder (gone after
// a restart of the machine), and REG_EXPAND_SZ values ("Name.expand_sz").
#pragma once

#include "win32/Registry.h"

#include <cstdint>
#include <string>

namespace win32 {

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

constexpr uint32_t KEY_QUERY_VALUE = 0x1;
constexpr uint32_t KEY_SET_VALUE = 0x2;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x4;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x8;
constexpr uint32_t DELETE_ACCESS = 0x10000;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_OPTION_VOLATILE = 1;
constexpr long kErrorAccessDenied = 5;
constexpr long kErrorChildMustBeVolatile = 1021;

struct RegKey;
typedef RegKey* HKEY;
// The predefined root of the local machine.
HKEY localMachineKey();

// Volatile keys live here ($TOLQ_REGISTRY_RUN_ROOT, else $XDG_RUNTIME_DIR/tolq-registry,
// else /run/tolq-registry); tests point it elsewhere.
std::string volatileRoot();
void setVolatileRoot(const std::string& folder);

long RegOpenKeyExA(HKEY parent, const char* subKey, uint32_t options, uint32_t access, HKEY* result);
long RegCreateKeyExA(HKEY parent, const char* subKey, uint32_t reserved, const char* keyClass, uint32_t options,
                     uint32_t access, const void* security, HKEY* result, uint32_t* disposition);
long RegCloseKey(HKEY key);
long SHDeleteKeyA(HKEY parent, const char* subKey);
// As on Windows: with a null `data` only the type and size are given; a short buffer gives 234.
long RegQueryValueExA(HKEY key, const char* name, uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* size);
long RegSetValueExA(HKEY key, const char* name, uint32_t reserved, uint32_t type, const uint8_t* data, uint32_t size);
// The access the key was opened with.
uint32_t regKeyAccess(HKEY key);

// %NAME% replaced by the environment's value; unknown names stay. Returns the
// characters needed with the terminating zero; 0 on failure.
uint32_t ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, uint32_t size);

}  // namespace win32
