#include "CrashHandler.h"
#include "Startup.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

#include <gtest/gtest.h>

namespace {

namespace cap = Zvf::cantlow::testing;

TEST(Startup, CpuScoreCorrection) {
    const int cases[][2] = {{100, 100}, {250, 250}, {99, 74}, {10, 7}, {1, 0}, {0, 0}};
    for (const auto& c : cases) EXPECT_EQ(c[1], correctCpuScore(c[0])) << c[0];
}

TEST(Startup, VersionLinesAtTheHighestLevel) {
    cap::startCapture();
    logVersion();
    auto entries = cap::capturedEntries();
    cap::stopCapture();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("Product Version: 11.0.0", entries[0].text);
    EXPECT_EQ("SVN version: 215879", entries[1].text);
    EXPECT_EQ("Build Version: 11016", entries[2].text);
    for (const auto& e : entries) EXPECT_EQ(1, e.level);
}

TEST(CrashHandler, DumpFileName) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ("20260203-070509", formatTimeStamp(t));
    EXPECT_EQ("C:\\Users\\u\\AppData\\Local\\Norvel\\Tolq\\qzc_20260203-070509.dmp",
              crashDumpFileName("C:\\Users\\u\\AppData\\Local\\Norvel\\Tolq", t));
    EXPECT_EQ("", crashDumpFileName(std::string(300, 'f'), t)) << "longer than a path may be";
    EXPECT_EQ(15u, getLocalTimeStamp().size());
}

}  // namespace
