// Data protection in the manner of CryptProtectData / CryptUnprotectData with
// current-user scope: AES-256-GCM under a random per-user key kept in a file that
// only its owner can read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace win32 {

// The key file: $TOLQ_PROTECTION_KEY_FILE, or "Norvel/Tolq/protection.key" under the
// roaming application-data folder. Created (mode 0600) on first use.
std::string dataProtectionKeyFile();
// Points the layer at another key file (empty: back to the default) and forgets
// the key in memory. For tests and for tools that act for another user.
void setDataProtectionKeyFile(const std::string& path);

// Both return false on any failure and leave their output untouched then.
bool protectData(const void* data, size_t length, std::vector<char>& blob);
// A tampered blob, or one made under another key, fails.
bool unprotectData(const void* blob, size_t length, std::vector<char>& plain);

// Overwrites memory in a way the compiler keeps.
void secureZero(void* data, size_t length);

}  // namespace win32
