/*
 * Answers Windows-style questions about loaded modules with the dynamic loader and /proc. Path
 * lookups by name or address fall back to the main program's file when no other module fits. File
 * versions come from small text notes, not from the binaries. Library loading, symbol lookup and
 * release pass the loader's own handle through as an opaque pointer.
 */
#include "win32/Module.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <link.h>
#include <sstream>
#include <unistd.h>

namespace win32 {
namespace {

struct ModuleSearch {
    const std::string* name;
    std::string found;
};

int visitModule(dl_phdr_info* info, size_t, void* data) {
    auto* s = static_cast<ModuleSearch*>(data);
    // The loader normally reports the main program with an empty name; getModuleFileName covers
    // that case through its fallback.
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    std::string path = info->dlpi_name;
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The whole base name must match, with case: /usr/lib/libfoo.so.1 is found as libfoo.so.1, not
    // as libfoo.so.
    if (base == *s->name) {
        s->found = path;
        // A non-zero return ends dl_iterate_phdr, so the first match wins.
        return 1;
    }
    return 0;
}

// Writes v only on success. Fewer than four parts fail, as in 1.2.3, and so does an empty part, as
// in 1..2.3.
bool parseVersion(const std::string& text, FileVersion& v) {
    unsigned parts[4] = {0, 0, 0, 0};
    int n = 0;
    std::istringstream in(text);
    std::string item;
    while (n < 4 && std::getline(in, item, '.')) {
        // Blanks and line ends pass, so a note saved with CRLF still parses.
        if (item.empty() || item.find_first_not_of("0123456789 \r\n") != std::string::npos) return false;
        unsigned long x = std::strtoul(item.c_str(), nullptr, 10);
        // Each part must fit in 16 bits: 65535 is accepted, 65536 is not.
        if (x > 0xFFFF) return false;
        parts[n++] = static_cast<unsigned>(x);
    }
    if (n != 4) return false;
    v = {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

bool readNote(const std::string& file, FileVersion& v) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    return parseVersion(line, v);
}

}  // namespace

std::string mainProgramPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink does not terminate the buffer, so the length it returns must be used.
    return std::string(buf, static_cast<size_t>(n));
}

// A name that is not loaded does not fail but yields the program's path. False means that
// /proc/self/exe could not be read.
bool getModuleFileName(const std::string& name, std::string& path) {
    if (!name.empty()) {
        ModuleSearch s{&name, {}};
        dl_iterate_phdr(visitModule, &s);
        if (!s.found.empty()) {
            path = s.found;
            return true;
        }
    }
    std::string exe = mainProgramPath();
    if (exe.empty()) return false;
    path = exe;
    return true;
}

bool getModuleFileNameOf(const void* address, std::string& path) {
    std::string exe = mainProgramPath();
    Dl_info info{};
    if (::dladdr(address, &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
        // Resolves links so that the comparison with the program's path is fair. The caller still
        // gets the path as the loader reports it.
        char* real = ::realpath(info.dli_fname, nullptr);
        std::string resolved = real ? real : info.dli_fname;
        std::free(real);
        // The program's own address range reports the program file.
        if (resolved != exe) {
            path = info.dli_fname;
            return true;
        }
    }
    if (exe.empty()) return false;
    path = exe;
    return true;
}

bool readFileVersion(const std::string& path, FileVersion& version) {
    const char* notes = std::getenv("TOLQ_VERSION_NOTES");
    if (notes && *notes) {
        size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // A missing or malformed note in this folder is no error; the note beside the file is
        // tried next. For /opt/a/libx.so that is libx.so.version in the notes folder, then
        // /opt/a/libx.so.version.
        if (readNote(std::string(notes) + "/" + base + ".version", version)) return true;
    }
    return readNote(path + ".version", version);
}

std::string fileVersionText(const FileVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
           std::to_string(v.revision);
}

void* loadSharedLibrary(const std::string& path, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && error) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* e = ::dlerror();
        *error = e ? e : "unknown error";
    }
    return h;
}

void* getProcAddress(void* library, const char* name) { return library ? ::dlsym(library, name) : nullptr; }

void freeLibrary(void* library) {
    if (library) ::dlclose(library);
}

}  // namespace win32
