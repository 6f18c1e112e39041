// Arbitrary bytes as "norvel.conf": every look-up returns, and whitespace
// removal and list splitting keep their promises.
#include "utilities/ConfigFile.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
char g_path[] = "/tmp/fuzz-configfile-XXXXXX";

std::string tempFile() {
    static const bool made = [] {
        int fd = ::mkstemp(g_path);
        if (fd >= 0) ::close(fd);
        // libFuzzer ends with exit(): the file goes with the process.
        std::atexit([] { ::unlink(g_path); });
        return fd >= 0;
    }();
    (void)made;
    return g_path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = tempFile();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // Section and key names taken from the input too, so that hits happen.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string section = "vosk", key = "ip";
    size_t open = text.find('['), close = text.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
        section = text.substr(open + 1, close - open - 1);
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
        size_t start = text.rfind('\n', eq);
        key = text.substr(start == std::string::npos ? 0 : start + 1, eq - (start == std::string::npos ? 0 : start + 1));
    }

    ConfigFile config(path);
    std::string compact = config.lookup(section, key);
    for (char c : compact)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') std::abort();
    std::string kept = config.lookup(section, key, true);
    if (kept.size() < compact.size()) std::abort();
    for (const std::string& entry : config.lookupValues(section, key)) {
        if (entry.find(',') != std::string::npos) std::abort();
        if (!entry.empty() && std::isspace(static_cast<unsigned char>(entry[0]))) std::abort();
    }
    config.lookup("video", "AllowedResolutions");
    return 0;
}
