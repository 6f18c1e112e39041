/*
 * Emulates registry calls for the local-machine hive with plain folders and files: a key is a
 * folder, and a value is a file in it whose extension carries the type. Lasting keys live where
 * registryKeyFolder points, volatile ones under volatileRoot() + "/HKLM". A handle holds just a
 * path, flags and rights, so the value calls work out the folder anew each time. Lookups try the
 * lasting tree first, then the volatile one. Handles from open and create are heap objects that
 * the caller gives back through RegCloseKey. Expansion of %NAME% strings stands apart and uses the
 * process environment.
 */
#include "win32/RegistryKeys.h"

#include "SaveFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <codecvt>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>
#include <vector>

namespace win32 {

struct RegKey {
    std::string path;  // "SYSTEM\\CurrentControlSet\\..."; empty for the root
    // Tells which of the two trees keyFolder() resolves the path in.
    bool isVolatile;
    // Stored as asked for at open or create time; later calls test its bits.
    uint32_t access;
    // Set for the static root object alone: access checks let it pass and RegCloseKey must not
    // delete it.
    bool predefined;
};

namespace {

// Guards g_volatileRoot and is not recursive, so volatileRoot() must not be called while holding
// it.
std::mutex g_lock;
std::string g_volatileRoot;
RegKey g_localMachine{std::string(), false, KEY_ALL_ACCESS, true};

// Value files use the naming of Registry.cpp, so values written either way are seen.
std::string escapeName(const std::string& name) {
    // The unnamed value gets "@". A value really named "@" is escaped to "%40", so the two can't
    // collide.
    if (name.empty()) return "@";
    std::string out;
    for (char c : name) {
        // Escaping the dot keeps the one before the type extension unambiguous: "a.b" of type
        // REG_SZ becomes "a%2Eb.sz". Escaping the percent sign keeps a literal "%2E" in a name
        // distinct from an escaped dot.
        if (c == '/' || c == '%' || c == '@' || c == '.' || c == '\0') {
            // Exactly room for "%2E" and its zero; the unsigned cast below keeps bytes above 0x7F
            // to two digits.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 0x7F may be,
               // hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns bare names, either the subfolders or everything else, in whatever order readdir gives. A
// folder that can't be opened looks the same as an empty one.
std::vector<std::string> listFolder(const std::string& folder, bool folders) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that can't be examined, for instance because it was removed meanwhile, is left
        // out.
        if (::stat((folder + "/" + name).c_str(), &st) != 0) continue;
        if (folders == S_ISDIR(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Path components turn into folder names, so "..", "." and a slash would lead out of the registry
// tree. Empty components pass here; volatileFolder() skips them.
bool validPath(const std::string& path) {
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '\\'))
        if (part == "." || part == ".." || part.find('/') != std::string::npos) return false;
    return true;
}

// Builds the path from the hive root. Outer backslashes are dropped, so "SOFTWARE" with "\A\B\"
// gives "SOFTWARE\A\B"; a null or empty sub names the parent itself.
std::string join(const std::string& parent, const char* sub) {
    std::string s = sub ? sub : "";
    while (!s.empty() && s.front() == '\\') s.erase(0, 1);
    while (!s.empty() && s.back() == '\\') s.pop_back();
    if (parent.empty()) return s;
    return s.empty() ? parent : parent + "\\" + s;
}

// The volatile folder of a key, components matched without regard to case.
std::string volatileFolder(const std::string& path, bool* exists) {
    std::string folder = volatileRoot() + "/HKLM";
    bool found = ::access(folder.c_str(), F_OK) == 0;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '\\')) {
        if (part.empty()) continue;
        std::string match = part;
        // After the first component that isn't there, found stays false and the rest is appended
        // as spelled. With only "SOFTWARE" present, "Software\New\Sub" yields
        // ".../HKLM/SOFTWARE/New/Sub" and exists = false, which is the path a create then makes.
        if (found) {
            found = false;
            for (const std::string& name : listFolder(folder, true))
                if (sameName(name, part)) {
                    match = name;
                    found = true;
                    break;
                }
        }
        folder += "/" + match;
    }
    if (exists) *exists = found;
    return folder;
}

// Results for the parents are ignored since they usually exist already; a real failure there shows
// up in the last mkdir. The search starts at 1 so that the leading slash doesn't produce an empty
// path.
bool makeFolders(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0700);
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string keyFolder(const RegKey& key) {
    return key.isVolatile ? volatileFolder(key.path, nullptr) : registryKeyFolder(Hive::LocalMachine, key.path);
}

const char* extensionOf(uint32_t type) {
    switch (type) {
    case REG_SZ: return ".sz";
    case REG_EXPAND_SZ: return ".expand_sz";
    case REG_DWORD: return ".dword";
    default: return ".bin";
    }
}

// The type isn't stored in the file but read off its extension. Should several files match one
// name, the order of types in the loop decides. Without a match the result is empty and *type
// stays as it was.
std::string findValue(const std::string& folder, const std::string& name, uint32_t* type) {
    const std::string base = escapeName(name);
    const std::vector<std::string> files = listFolder(folder, false);
    for (uint32_t t : {REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY}) {
        const std::string wanted = base + extensionOf(t);
        for (const std::string& f : files)
            if (sameName(f, wanted)) {
                *type = t;
                return folder + "/" + f;
            }
    }
    return std::string();
}

std::u16string fromUtf8(const std::string& s) {
    // Given error strings, the converter returns one of them for malformed input instead of
    // throwing std::range_error.
    std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t> conv("", u"");
    return conv.from_bytes(s);
}

std::string toUtf8(const std::u16string& s) {
    std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t> conv("", u"");
    return conv.to_bytes(s);
}

// A lasting key hides a volatile one of the same path. *isVolatile is set to true even when
// nothing is found, so it means something only after a true result.
bool openExisting(const std::string& path, bool* isVolatile) {
    if (regKeyExists(Hive::LocalMachine, path)) {
        *isVolatile = false;
        return true;
    }
    bool exists = false;
    volatileFolder(path, &exists);
    *isVolatile = true;
    return exists;
}

}  // namespace

HKEY localMachineKey() { return &g_localMachine; }

// The folder set by setVolatileRoot() wins, then the two environment variables, then the fixed
// path. A variable set to nothing counts as unset.
std::string volatileRoot() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_volatileRoot.empty()) return g_volatileRoot;
    if (const char* e = std::getenv("TOLQ_REGISTRY_RUN_ROOT"); e && *e) return e;
    if (const char* e = std::getenv("XDG_RUNTIME_DIR"); e && *e) return std::string(e) + "/tolq-registry";
    return "/run/tolq-registry";
}

// An empty folder removes the override and brings the environment back into play.
void setVolatileRoot(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_volatileRoot = folder;
}

// The requested rights are recorded, not judged, here. *result is null on every failure past the
// first check.
long RegOpenKeyExA(HKEY parent, const char* subKey, uint32_t, uint32_t access, HKEY* result) {
    if (!parent || !result) return kErrorInvalidParameter;
    *result = nullptr;
    const std::string path = join(parent->path, subKey);
    if (!validPath(path)) return kErrorInvalidParameter;
    bool isVolatile = false;
    if (!openExisting(path, &isVolatile)) return kErrorFileNotFound;
    *result = new RegKey{path, isVolatile, access, false};
    return kErrorSuccess;
}

long RegCreateKeyExA(HKEY parent, const char* subKey, uint32_t, const char*, uint32_t options, uint32_t access,
                     const void*, HKEY* result, uint32_t* disposition) {
    if (!parent || !result) return kErrorInvalidParameter;
    *result = nullptr;
    if (!parent->predefined && !(parent->access & KEY_CREATE_SUB_KEY)) return kErrorAccessDenied;
    const std::string path = join(parent->path, subKey);
    if (!validPath(path) || path.empty()) return kErrorInvalidParameter;
    bool isVolatile = false;
    // An existing key is opened with the volatility it already has, whatever the options ask for.
    if (openExisting(path, &isVolatile)) {
        if (disposition) *disposition = 2;  // REG_OPENED_EXISTING_KEY
        *result = new RegKey{path, isVolatile, access, false};
        return kErrorSuccess;
    }
    const bool wantVolatile = options & REG_OPTION_VOLATILE;
    // Under a volatile key only volatile keys may be made.
    if (!wantVolatile && parent->isVolatile) return kErrorChildMustBeVolatile;
    long rc = kErrorSuccess;
    if (wantVolatile) {
        if (!makeFolders(volatileFolder(path, nullptr))) rc = kErrorWriteFault;
    } else {
        rc = regCreateKey(Hive::LocalMachine, path);
    }
    // A failed create leaves *result null and the disposition untouched.
    if (rc != kErrorSuccess) return rc;
    if (disposition) *disposition = 1;  // REG_CREATED_NEW_KEY
    *result = new RegKey{path, wantVolatile, access, false};
    return kErrorSuccess;
}

long RegCloseKey(HKEY key) {
    if (!key) return kErrorInvalidParameter;
    if (!key->predefined) delete key;
    return kErrorSuccess;
}

// Removes the key with everything below it. An empty path is refused, so the hive root can't be
// deleted this way.
long SHDeleteKeyA(HKEY parent, const char* subKey) {
    if (!parent) return kErrorInvalidParameter;
    const std::string path = join(parent->path, subKey);
    if (!validPath(path) || path.empty()) return kErrorInvalidParameter;
    bool isVolatile = false;
    if (!openExisting(path, &isVolatile)) return kErrorFileNotFound;
    if (!isVolatile) return regDeleteKey(Hive::LocalMachine, path);
    const std::string cmd = volatileFolder(path, nullptr);
    // Depth-first removal of the volatile folder.
    std::vector<std::string> stack{cmd}, order;
    // Files go as each folder is visited, while folders are only noted, parents before children.
    // Walking the notes backwards then meets each folder after its subfolders, as rmdir needs it
    // empty: for A and A/B, A/B goes first.
    while (!stack.empty()) {
        const std::string f = stack.back();
        stack.pop_back();
        order.push_back(f);
        for (const std::string& file : listFolder(f, false)) ::unlink((f + "/" + file).c_str());
        for (const std::string& d : listFolder(f, true)) stack.push_back(f + "/" + d);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) ::rmdir(it->c_str());
    return kErrorSuccess;
}

// Follows the usual two-step pattern: call with null data to learn the size, then again with a
// buffer. A null name means the unnamed value.
long RegQueryValueExA(HKEY key, const char* name, uint32_t*, uint32_t* type, uint8_t* data, uint32_t* size) {
    if (!key) return kErrorInvalidParameter;
    if (!key->predefined && !(key->access & KEY_QUERY_VALUE)) return kErrorAccessDenied;
    uint32_t t = 0;
    const std::string file = findValue(keyFolder(*key), name ? name : "", &t);
    if (file.empty()) return kErrorFileNotFound;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string bytes = s.str();
    if (t == REG_SZ || t == REG_EXPAND_SZ) {
        // Stored as UTF-8; the A call gives 8-bit text with its zero.
        bytes += '\0';
    } else if (t == REG_DWORD) {
        // Numbers are kept as decimal text and handed out as four bytes in host order.
        const uint32_t v = static_cast<uint32_t>(std::strtoul(bytes.c_str(), nullptr, 10));
        bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // Set before the size checks, so the type is known even when the buffer proves too small.
    if (type) *type = t;
    if (!size) return data ? kErrorInvalidParameter : kErrorSuccess;
    // The capacity must be saved first, because *size is overwritten with the needed size. A
    // REG_SZ "abc" needs 4 bytes; a caller offering 3 gets kErrorMoreData and *size = 4.
    const uint32_t available = *size;
    *size = static_cast<uint32_t>(bytes.size());
    if (!data) return kErrorSuccess;
    if (available < bytes.size()) return kErrorMoreData;
    std::memcpy(data, bytes.data(), bytes.size());
    return kErrorSuccess;
}

long RegSetValueExA(HKEY key, const char* name, uint32_t, uint32_t type, const uint8_t* data, uint32_t size) {
    if (!key || (!data && size)) return kErrorInvalidParameter;
    if (!key->predefined && !(key->access & KEY_SET_VALUE)) return kErrorAccessDenied;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    switch (type) {
    case REG_SZ:
    // Text ends at its first zero. Without one, find() gives npos and the whole buffer is kept.
    case REG_EXPAND_SZ: bytes = bytes.substr(0, bytes.find('\0')); break;
    case REG_DWORD: {
        if (size != 4) return kErrorInvalidParameter;
        uint32_t v;
        std::memcpy(&v, data, 4);
        bytes = std::to_string(v);
        break;
    }
    case REG_BINARY: break;
    default: return kErrorInvalidParameter;
    }
    const std::string folder = keyFolder(*key);
    // Makes the folder again if it was removed while the handle was open.
    if (!makeFolders(folder)) return kErrorWriteFault;
    uint32_t oldType = 0;
    // Looked up before saving, as the old file may have another extension or a different case in
    // its name. It is removed only once the new one is in place.
    const std::string old = findValue(folder, name ? name : "", &oldType);
    const std::string path = folder + "/" + escapeName(name ? name : "") + extensionOf(type);
    // Written whole or not at all: a failed write keeps the old value.
    if (!saveFileWhole(path, bytes)) return kErrorWriteFault;
    if (!old.empty() && old != path) ::unlink(old.c_str());  // the value changed its type
    return kErrorSuccess;
}

uint32_t regKeyAccess(HKEY key) { return key ? key->access : 0; }

// Returns the length needed in UTF-16 units, zero included. The destination is written only if all
// of it fits, so a result above size means nothing was copied.
uint32_t ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, uint32_t size) {
    if (!source) return 0;
    const std::string in = toUtf8(source);
    std::string out;
    for (size_t i = 0; i < in.size();) {
        const size_t close = in[i] == '%' ? in.find('%', i + 1) : std::string::npos;
        // "%%" encloses no name and is copied as it stands. For an unset name only the first
        // percent sign is copied, so its closing sign may open the next name: with NO unset and
        // HOME=/h, "%NO%HOME%" becomes "%NO/h". Inserted values aren't expanded again.
        if (close != std::string::npos && close > i + 1) {
            const std::string name = in.substr(i + 1, close - i - 1);
            if (const char* v = std::getenv(name.c_str())) {
                out += v;
                i = close + 1;
                continue;
            }
        }
        out += in[i++];
    }
    const std::u16string result = fromUtf8(out);
    const uint32_t needed = static_cast<uint32_t>(result.size() + 1);
    if (destination && size >= needed) std::memcpy(destination, result.c_str(), needed * sizeof(char16_t));
    return needed;
}

}  // namespace win32
