// A private set of the collector's folders for one test: LOCALAPPDATA, APPDATA
// and TEMP in a temporary folder, collect-files on the search path.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace solvark_test {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string and no error, which LiveMembers relies on for
// processes that have just ended.
inline std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Only local and temp are created. The paths logs, config and archiveFolder are merely computed,
// so a test can see whether the collector makes them.
class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/solvark-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        local = root / "local";
        roaming = root / "roaming";
        temp = root / "temp";
        fs::create_directories(local);
        fs::create_directories(temp);
        setenv("LOCALAPPDATA", local.c_str(), 1);
        setenv("APPDATA", roaming.c_str(), 1);
        setenv("TEMP", temp.c_str(), 1);
        // Environment changes last for the whole process, so a mode left by an earlier test is
        // cleared here.
        unsetenv("COLLECT_FILES_MODE");
        savedPath = getenv("PATH") ? getenv("PATH") : "";
        UsePath(COLLECT_FILES_DIR);
        logs = local / "Norvel" / "Tolq";
        config = roaming / "Norvel" / "Orvaine" / "Virtualization";
        archiveFolder = temp / "tolq_collected_logs";
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Builds on savedPath and not on the current PATH, so a second call replaces the first folder.
    void UsePath(const std::string& folder) { setenv("PATH", (folder + ":" + savedPath).c_str(), 1); }

    fs::path root, local, roaming, temp, logs, config, archiveFolder;
    std::string savedPath;
};

}  // namespace solvark_test
