// The SDK's port file under $LOCALAPPDATA, where the softphone's plug-in reads
// the port to connect to.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

// Creates the two directory levels one by one, writes the port as a small XML document to a
// temporary file and renames it into place, returning false if the open or the rename fails.
inline bool writePortFile(int port) {
    const char* local = std::getenv("LOCALAPPDATA");
    std::string base = local && *local ? local : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") +
                                                     "/.local/share";
    std::string dir = base + "/Oskarn";
    ::mkdir(dir.c_str(), 0755);
    dir += "/SDKCore";
    ::mkdir(dir.c_str(), 0755);
    std::string tmp = dir + "/NurvoSFSDK.dat.tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "<?xml version=\"1.0\"?>\n<NurvoSFSDK>\n  <PortNumber>%d</PortNumber>\n</NurvoSFSDK>\n", port);
    std::fclose(f);
    // Renaming within one directory replaces the target in one step, so a reader finds the
    // previous file or the new one.
    return std::rename(tmp.c_str(), (dir + "/NurvoSFSDK.dat").c_str()) == 0;
}

