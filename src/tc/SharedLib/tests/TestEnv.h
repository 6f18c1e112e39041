// Points LOCALAPPDATA at a fresh folder before any test runs, so the plug-in's log
// and trigger files stay out of the developer's folders.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string& TestAppData() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tavrel-test-XXXXXX";
        std::string d = mkdtemp(tmpl);
        setenv("LOCALAPPDATA", d.c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(getenv("LOCALAPPDATA"), ignored);
        });
        return d;
    }();
    return dir;
}
