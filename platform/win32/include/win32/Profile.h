// INI access in the manner of GetPrivateProfileString.
#pragma once

#include <cstddef>
#include <string>

namespace win32 {

// Reads key in section of the INI file at path (section and key names compare
// without regard to case; the value loses surrounding blanks and one pair of
// surrounding quotes). Copies at most size-1 characters and a terminating zero into
// buffer; returns the number of characters copied. A missing file, section or key
// copies the default.
size_t getPrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& defaultValue, char* buffer, size_t size,
                               const std::string& path);

}  // namespace win32
