/*
 * Keeps a Windows-style registry as a folder tree: root, hive, view, then one folder per key and
 * one file per value. The file's extension gives the value's type and its content the data, so a
 * string a.b under Software in the 64-bit view of HKCU is HKCU/64/Software/a%2Eb.sz. Public
 * functions turn a key into a folder with resolveKey, then read, write, list or delete there.
 * Typed getters and setters convert their data around readValue and writeValue.
 */
#include "win32/Registry.h"

#include "SaveFile.h"

#include "win32/Environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace win32 {

namespace {
// Recursive because readValue, writeValue and regDeleteValue hold it while resolveKey calls
// registryRoot, which locks it again.
std::recursive_mutex g_lock;
std::string g_root;

const char* hiveName(Hive hive) { return hive == Hive::LocalMachine ? "HKLM" : "HKCU"; }
const char* viewName(RegistryView view) { return view == RegistryView::View32 ? "32" : "64"; }
// These endings are the stored form of the type. regEnumValues maps them back, so a change here
// must be made there too.
const char* typeExtension(ValueType type) {
    switch (type) {
    case ValueType::String: return ".sz";
    case ValueType::Dword: return ".dword";
    default: return ".bin";
    }
}

bool sameName(const std::string& a, const std::string& b) {
    // Sizes are compared first, since std::equal would otherwise read past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Value names may hold any character; the few a file name cannot are escaped.
std::string escapeName(const std::string& name) {
    // The unnamed value needs some file name. A real name of @ is escaped to %40, so the two
    // cannot collide.
    if (name.empty()) return "@";
    std::string out;
    for (char c : name) {
        // The percent sign is escaped so that unescapeName can reverse the result. The dot is
        // escaped so that the last dot in a file name is the one that starts the type extension.
        if (c == '/' || c == '%' || c == '@' || c == '.' || c == '\0') {
            // Exactly fits the percent sign, two hex digits and the terminator, as in %2F for a
            // slash.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescapeName(const std::string& file) {
    if (file == "@") return "";
    std::string out;
    for (size_t i = 0; i < file.size(); ++i) {
        // A percent sign without two characters after it is copied as it stands.
        if (file[i] == '%' && i + 2 < file.size()) {
            out += static_cast<char>(std::strtol(file.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += file[i];
        }
    }
    return out;
}

std::vector<std::string> listFolder(const std::string& folder, bool folders) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // stat follows links, so a link to a folder counts as a folder. Entries that cannot be
        // examined are left out.
        if (::stat((folder + "/" + name).c_str(), &st) != 0) continue;
        if (folders == S_ISDIR(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes listings, and the first match in lookups without
    // regard to case, repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Key components are matched without regard to case; missing ones keep the
// spelling asked for.
std::string resolveKey(Hive hive, const std::string& subKey, RegistryView view, bool* exists) {
    std::string folder = registryRoot() + "/" + hiveName(hive) + "/" + viewName(view);
    bool found = ::access(folder.c_str(), F_OK) == 0;
    std::stringstream parts(subKey);
    std::string part;
    while (std::getline(parts, part, '\\')) {
        // Leading, trailing and doubled backslashes make no difference. An empty subKey names the
        // view's own folder.
        if (part.empty()) continue;
        if (part == "." || part == ".." || part.find('/') != std::string::npos) {
            // Never let a key name leave its hive.
            if (exists) *exists = false;
            return std::string();
        }
        std::string match = part;
        // Once one component is missing, the deeper ones cannot exist, so no more folders are
        // listed.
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

// The file of a value, whatever its type; empty when missing.
std::string findValueFile(const std::string& folder, const std::string& name, ValueType* type) {
    const std::string base = escapeName(name);
    // Should files of several types exist for one name, the string comes first, then the dword,
    // then the binary.
    for (ValueType t : {ValueType::String, ValueType::Dword, ValueType::Binary}) {
        const std::string wanted = base + typeExtension(t);
        for (const std::string& file : listFolder(folder, false))
            if (sameName(file, wanted)) {
                if (type) *type = t;
                return folder + "/" + file;
            }
    }
    return std::string();
}

bool readFile(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    data = s.str();
    return true;
}

bool makeFolders(const std::string& path) {
    // Starts at 1 to skip the leading slash. Results for the parents are ignored, because a real
    // failure there makes the last mkdir fail too.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Written beside and renamed, so readers never see half a value and a failed
// write keeps the old one.
long writeValue(Hive hive, const std::string& subKey, const std::string& name, ValueType type,
                const std::string& data, RegistryView view) {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    bool exists = false;
    std::string folder = resolveKey(hive, subKey, view, &exists);
    // Tested before any folder is made, so a refused name changes nothing on disk.
    if (folder.empty()) return kErrorInvalidParameter;
    if (!exists && !makeFolders(folder)) return kErrorWriteFault;
    ValueType oldType;
    // Looked up before saving, while the only match is still the earlier file of this value.
    std::string old = findValueFile(folder, name, &oldType);
    std::string path = folder + "/" + escapeName(name) + typeExtension(type);
    if (!saveFileWhole(path, data)) return kErrorWriteFault;
    // Removed only after the new file is in place, so a failure in between does not lose the
    // value. This also applies when only the case of the name changed: writing PATH over Path.sz
    // leaves PATH.sz.
    if (!old.empty() && old != path) ::unlink(old.c_str());  // the value changed its type
    return kErrorSuccess;
}

long readValue(Hive hive, const std::string& subKey, const std::string& name, ValueType wanted, std::string& data,
               RegistryView view) {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    bool exists = false;
    std::string folder = resolveKey(hive, subKey, view, &exists);
    if (!exists) return kErrorFileNotFound;
    ValueType type;
    std::string file = findValueFile(folder, name, &type);
    if (file.empty()) return kErrorFileNotFound;
    // A value of another type is reported as such and not converted; data stays untouched.
    if (type != wanted) return kErrorInvalidData;
    return readFile(file, data) ? kErrorSuccess : kErrorFileNotFound;
}

// Decodes by the lead byte's length and does not check the continuation bytes. C3 A9 gives 3
// shifted left by 6, plus 0x29, which is 0xE9.
std::u16string toUtf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            // A stray continuation byte or an impossible lead byte becomes one replacement
            // character, and decoding goes on with the next byte.
            cp = 0xFFFD;
            n = 1;
        }
        // A sequence cut off by the end of the text becomes a single replacement character, and
        // the loop ends without reading past the string.
        if (i + n > utf8.size()) {
            cp = 0xFFFD;
            n = utf8.size() - i;
        } else {
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        i += n;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // which splits into 0x3D and 0x200 and gives D83D DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}
}  // namespace

// A folder given to setRegistryRoot wins, then the environment variable, then the user's roaming
// folder. It is worked out on every call, so a change takes effect at the next access.
std::string registryRoot() {
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        if (!g_root.empty()) return g_root;
    }
    if (const char* root = std::getenv("TOLQ_REGISTRY_ROOT"); root && *root) return root;
    return roamingAppDataFolder() + "/Norvel/registry";
}

// An empty folder cancels the override.
void setRegistryRoot(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    g_root = folder;
}

// Gives the folder a key has or would have, without creating it; empty for a refused name.
std::string registryKeyFolder(Hive hive, const std::string& subKey, RegistryView view) {
    return resolveKey(hive, subKey, view, nullptr);
}

bool regKeyExists(Hive hive, const std::string& subKey, RegistryView view) {
    bool exists = false;
    resolveKey(hive, subKey, view, &exists);
    return exists;
}

// Creates missing parents as well, and succeeds when the key already exists.
long regCreateKey(Hive hive, const std::string& subKey, RegistryView view) {
    std::string folder = resolveKey(hive, subKey, view, nullptr);
    if (folder.empty()) return kErrorInvalidParameter;
    return makeFolders(folder) ? kErrorSuccess : kErrorWriteFault;
}

long regDeleteKey(Hive hive, const std::string& subKey, RegistryView view) {
    bool exists = false;
    std::string folder = resolveKey(hive, subKey, view, &exists);
    // A path of nothing but backslashes names the hive's view itself, and deleting that would wipe
    // every key in it.
    if (!exists || subKey.find_first_not_of('\\') == std::string::npos) return kErrorFileNotFound;
    // Children go first, then the value files, because rmdir removes only an empty folder.
    for (const std::string& child : regEnumSubKeys(hive, subKey, view)) regDeleteKey(hive, subKey + "\\" + child, view);
    for (const std::string& file : listFolder(folder, false)) ::unlink((folder + "/" + file).c_str());
    return ::rmdir(folder.c_str()) == 0 ? kErrorSuccess : kErrorWriteFault;
}

// On entry bytes holds the buffer's size, on return the size needed, both in bytes and with the
// terminator: abc takes 4 units, so 8 bytes. Callers can pass a null buffer to learn the size,
// then call again.
long regQueryStringValue(Hive hive, const std::string& subKey, const std::string& name, char16_t* buffer,
                         uint32_t* bytes, RegistryView view) {
    if (!bytes) return kErrorInvalidParameter;
    std::string data;
    long result = readValue(hive, subKey, name, ValueType::String, data, view);
    if (result != kErrorSuccess) return result;
    std::u16string wide = toUtf16(data);
    wide += u'\0';
    uint32_t needed = static_cast<uint32_t>(wide.size() * sizeof(char16_t));
    uint32_t available = *bytes;
    *bytes = needed;
    if (!buffer) return kErrorSuccess;
    if (available < needed) return kErrorMoreData;
    std::copy(wide.begin(), wide.end(), buffer);
    return kErrorSuccess;
}

long regGetString(Hive hive, const std::string& subKey, const std::string& name, std::string& utf8,
                  RegistryView view) {
    return readValue(hive, subKey, name, ValueType::String, utf8, view);
}

long regGetDword(Hive hive, const std::string& subKey, const std::string& name, uint32_t& value, RegistryView view) {
    std::string data;
    long result = readValue(hive, subKey, name, ValueType::Dword, data, view);
    if (result != kErrorSuccess) return result;
    char* end = nullptr;
    // Base 0 accepts decimal, as regSetDword writes it, and also 0x for hex; a leading 0 means
    // octal, so 010 reads as 8.
    unsigned long long v = std::strtoull(data.c_str(), &end, 0);
    // Rejects text without a leading number and anything above 32 bits; value keeps its old
    // content then.
    if (end == data.c_str() || v > 0xFFFFFFFFull) return kErrorInvalidData;
    value = static_cast<uint32_t>(v);
    return kErrorSuccess;
}

long regGetBinary(Hive hive, const std::string& subKey, const std::string& name, std::vector<uint8_t>& value,
                  RegistryView view) {
    std::string data;
    long result = readValue(hive, subKey, name, ValueType::Binary, data, view);
    if (result == kErrorSuccess) value.assign(data.begin(), data.end());
    return result;
}

long regSetString(Hive hive, const std::string& subKey, const std::string& name, const std::string& utf8,
                  RegistryView view) {
    return writeValue(hive, subKey, name, ValueType::String, utf8, view);
}

long regSetDword(Hive hive, const std::string& subKey, const std::string& name, uint32_t value, RegistryView view) {
    // Stored as decimal text, so the number does not depend on byte order.
    return writeValue(hive, subKey, name, ValueType::Dword, std::to_string(value), view);
}

long regSetBinary(Hive hive, const std::string& subKey, const std::string& name, const std::vector<uint8_t>& value,
                  RegistryView view) {
    return writeValue(hive, subKey, name, ValueType::Binary, std::string(value.begin(), value.end()), view);
}

long regDeleteValue(Hive hive, const std::string& subKey, const std::string& name, RegistryView view) {
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    bool exists = false;
    std::string folder = resolveKey(hive, subKey, view, &exists);
    if (!exists) return kErrorFileNotFound;
    // The type does not matter here: whichever file holds the name is deleted.
    std::string file = findValueFile(folder, name, nullptr);
    if (file.empty()) return kErrorFileNotFound;
    return ::unlink(file.c_str()) == 0 ? kErrorSuccess : kErrorWriteFault;
}

// Names come back sorted and spelled as on disk. A missing key and one without subkeys both give
// an empty list.
std::vector<std::string> regEnumSubKeys(Hive hive, const std::string& subKey, RegistryView view) {
    bool exists = false;
    std::string folder = resolveKey(hive, subKey, view, &exists);
    if (!exists) return {};
    return listFolder(folder, true);
}

std::vector<RegistryValueInfo> regEnumValues(Hive hive, const std::string& subKey, RegistryView view) {
    bool exists = false;
    std::string folder = resolveKey(hive, subKey, view, &exists);
    std::vector<RegistryValueInfo> values;
    if (!exists) return values;
    for (const std::string& file : listFolder(folder, false)) {
        // Dots inside value names are stored as %2E, so the last dot always starts the extension:
        // a%2Eb.sz splits into a%2Eb and .sz, and the name reads back as a.b.
        size_t dot = file.rfind('.');
        if (dot == std::string::npos) continue;
        std::string ext = file.substr(dot);
        ValueType type;
        if (ext == ".sz")
            type = ValueType::String;
        else if (ext == ".dword")
            type = ValueType::Dword;
        else if (ext == ".bin")
            type = ValueType::Binary;
        else
            continue;
        values.push_back({unescapeName(file.substr(0, dot)), type});
    }
    return values;
}

}  // namespace win32
