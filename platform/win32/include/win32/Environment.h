// Environment, known folders and path texts as the system expects them on Windows.
#pragma once

#include <string>

namespace win32 {

// Reads a variable. LOCALAPPDATA, APPDATA and TEMP are always set on Windows, so
// when unset here they answer $XDG_DATA_HOME (or ~/.local/share), $XDG_CONFIG_HOME
// (or ~/.config) and $TMPDIR (or /tmp). Other variables: found is false when unset.
std::string getEnvironmentVariable(const std::string& name, bool* found = nullptr);

std::string localAppDataFolder();  // FOLDERID_LocalAppData
std::string roamingAppDataFolder();  // FOLDERID_RoamingAppData
std::string tempFolder();

// "\" becomes "/"; the result names the same file on this system.
std::string toNativePath(const std::string& windowsPath);

// Replaces %NAME% references with the variables' values (unknown ones stay as
// written, as on Windows). Returns false when the result exceeds maxChars.
bool expandEnvironmentStrings(const std::string& in, std::string& out, size_t maxChars = 32767);

// Makes a path absolute against the working directory (no file-system look-up).
// Returns false when the result exceeds maxChars or the working directory is unknown.
bool getFullPathName(const std::string& in, std::string& out, size_t maxChars = 260);

bool createDirectory(const std::string& path);  // one level, like CreateDirectory
bool directoryExists(const std::string& path);
std::string currentDirectory();

}  // namespace win32
