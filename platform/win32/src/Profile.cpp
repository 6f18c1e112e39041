/*
 * Reads single values from INI files. Each call opens and scans the file anew, so nothing is
 * cached and edits show up at the next call. A missing file, section or key leads to the caller's
 * default.
 */
#include "win32/Profile.h"

#include "win32/Environment.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

namespace win32 {

namespace {
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}
bool sameName(const std::string& a, const std::string& b) {
    // The size test must come first, because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
bool findValue(const std::string& section, const std::string& key, const std::string& path, std::string& value) {
    std::ifstream in(toNativePath(path), std::ios::binary);
    if (!in) return false;
    std::string line;
    // Keys above the first section header are ignored.
    bool inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // Both the header text and the name inside are trimmed, so [ Main ] opens main. A
            // header without a closing bracket ends the current section and opens none.
            inSection = close != std::string::npos && sameName(trim(t.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (!sameName(trim(t.substr(0, eq)), key)) continue;
        value = trim(t.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The first match wins, even when the section or key occurs again further down.
        return true;
    }
    return false;
}
}  // namespace

size_t getPrivateProfileString(const std::string& section, const std::string& key, const std::string& defaultValue,
                               char* buffer, size_t size, const std::string& path) {
    if (!buffer || size == 0) return 0;
    std::string value;
    if (!findValue(section, key, path, value)) value = trim(defaultValue);
    // Leaves room for the terminator: hello in a buffer of 4 becomes hel and returns 3. A result
    // of size - 1 may therefore mean a cut value.
    size_t n = std::min(value.size(), size - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return n;
}

}  // namespace win32
