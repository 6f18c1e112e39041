/*
 * Answers Windows-style environment, path and folder queries from POSIX calls. A few Windows
 * variable names fall back to XDG or temp locations when unset, and the folder getters and the %
 * expansion both go through that one lookup. Path functions turn backslashes into slashes before
 * they touch the file system.
 */
#include "win32/Environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace win32 {

namespace {
// A variable that is set but empty counts as unset here, unlike the direct lookup in
// getEnvironmentVariable, which returns it as found.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}
std::string home() { return envOr("HOME", "/tmp"); }
}  // namespace

// A real variable of the given name wins over the mapping. With APPDATA and XDG_CONFIG_HOME unset
// and HOME=/home/u, APPDATA gives /home/u/.config and found is true. Names are case-sensitive.
std::string getEnvironmentVariable(const std::string& name, bool* found) {
    if (const char* v = std::getenv(name.c_str())) {
        if (found) *found = true;
        return v;
    }
    std::string fallback;
    if (name == "LOCALAPPDATA")
        fallback = envOr("XDG_DATA_HOME", home() + "/.local/share");
    else if (name == "APPDATA")
        fallback = envOr("XDG_CONFIG_HOME", home() + "/.config");
    else if (name == "TEMP" || name == "TMP")
        fallback = envOr("TMPDIR", "/tmp");
    else {
        if (found) *found = false;
        return std::string();
    }
    if (found) *found = true;
    return fallback;
}

std::string localAppDataFolder() { return getEnvironmentVariable("LOCALAPPDATA"); }
std::string roamingAppDataFolder() { return getEnvironmentVariable("APPDATA"); }
std::string tempFolder() { return getEnvironmentVariable("TEMP"); }

std::string toNativePath(const std::string& windowsPath) {
    std::string out = windowsPath;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Inserted values are not scanned again. With TEMP and TMPDIR unset, "%TEMP%/a" becomes "/tmp/a",
// and "%NOPE%TEMP%" becomes "%NOPE/tmp" if NOPE is unknown. On false, out is unchanged.
bool expandEnvironmentStrings(const std::string& in, std::string& out, size_t maxChars) {
    std::string result;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t open = in.find('%', pos);
        if (open == std::string::npos) {
            result.append(in, pos, std::string::npos);
            break;
        }
        size_t close = in.find('%', open + 1);
        // A lone % has no partner, so the rest is copied literally.
        if (close == std::string::npos) {
            result.append(in, pos, std::string::npos);
            break;
        }
        result.append(in, pos, open - pos);
        std::string name = in.substr(open + 1, close - open - 1);
        bool found = false;
        // An empty name leaves found false, so "%%" comes out as "%%".
        std::string value = name.empty() ? std::string() : getEnvironmentVariable(name, &found);
        if (found) {
            result += value;
            pos = close + 1;
        } else {
            // Unknown references stay as written; the closing % may open the next one.
            result.append(in, open, close - open);
            pos = close;
        }
    }
    if (result.size() > maxChars) return false;
    out = result;
    return true;
}

// Makes a path absolute by prefixing the current directory: "logs\a.txt" in /srv gives
// /srv/logs/a.txt. Dot segments are not resolved, and the file need not exist.
bool getFullPathName(const std::string& in, std::string& out, size_t maxChars) {
    std::string path = toNativePath(in);
    if (path.empty() || path[0] != '/') {
        std::string cwd = currentDirectory();
        if (cwd.empty()) return false;
        path = path.empty() ? cwd : cwd + "/" + path;
    }
    if (path.size() > maxChars) return false;
    out = path;
    return true;
}

// Creates one level only, and returns false if the directory already exists.
bool createDirectory(const std::string& path) { return ::mkdir(toNativePath(path).c_str(), 0755) == 0; }

bool directoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(toNativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty result means failure; getFullPathName depends on that.
std::string currentDirectory() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace win32
