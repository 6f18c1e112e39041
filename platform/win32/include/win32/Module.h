// Modules of the process, their files and versions, and run-time loading.
#pragma once

#include <string>

namespace win32 {

// Full path of the loaded module whose file name is `name` (exact case), or of
// the main program file when `name` is empty or no such module is loaded. False
// when no path can be had.
bool getModuleFileName(const std::string& name, std::string& path);
// Full path of the shared library that holds `address`, or of the main program
// file when the address lies in the program itself.
bool getModuleFileNameOf(const void* address, std::string& path);
std::string mainProgramPath();

// File versions come from a note written beside each binary at build time,
// "<file>.version" holding "major.minor.build.revision". A folder named by
// $TOLQ_VERSION_NOTES may hold "<file name>.version" notes that take precedence.
struct FileVersion {
    unsigned major = 0, minor = 0, build = 0, revision = 0;
};
bool readFileVersion(const std::string& path, FileVersion& version);
std::string fileVersionText(const FileVersion& v);

// dlopen by exact path (RTLD_NOW | RTLD_LOCAL); null on failure with the error
// text in `error`.
void* loadSharedLibrary(const std::string& path, std::string* error = nullptr);
void* getProcAddress(void* library, const char* name);
void freeLibrary(void* library);

}  // namespace win32
