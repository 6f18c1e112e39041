#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "utilities/LoggingUtilities.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace cap = Zvf::cantlow::testing;

bool eventually(const std::function<bool()>& condition, int ms = 8000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

struct Recorder : FileWatcherObserver {
    void FileChanged(bool exists) override {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(exists);
    }
    std::vector<bool> seen() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
    std::mutex m;
    std::vector<bool> calls;
};

class FlushTriggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvf-flush-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        const char* old = std::getenv("LOCALAPPDATA");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
        ASSERT_EQ(0, ::mkdir((dir_ + "/Norvel").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dir_ + "/Norvel/Tolq").c_str(), 0755));
        trigger_ = dir_ + "/Norvel/Tolq/flush_qzc_logs";
    }
    void TearDown() override {
        if (hadOld_)
            ::setenv("LOCALAPPDATA", old_.c_str(), 1);
        else
            ::unsetenv("LOCALAPPDATA");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool exists(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
    }
    std::string dir_, old_, trigger_;
    bool hadOld_ = false;
};

TEST_F(FlushTriggerTest, FileLocationFollowsLocalAppData) {
    FlushLogsObserver observer;
    EXPECT_EQ(dir_ + "\\Norvel\\Tolq\\flush_qzc_logs", observer.GetFileLocation());
    // Unset, it reads as on Windows, where it is always set: the XDG data folder.
    ::unsetenv("LOCALAPPDATA");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string oldXdg = xdg ? xdg : "";
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    EXPECT_EQ("/xdg/data\\Norvel\\Tolq\\flush_qzc_logs", observer.GetFileLocation());
    if (xdg)
        ::setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST_F(FlushTriggerTest, OnlyARegularFileIsATrigger) {
    std::ofstream(dir_ + "/file") << "x";
    ASSERT_EQ(0, ::mkdir((dir_ + "/folder").c_str(), 0755));
    EXPECT_TRUE(FileWatcher::FileExists(dir_ + "/file"));
    EXPECT_TRUE(FileWatcher::FileExists(dir_ + "\\file"));
    EXPECT_FALSE(FileWatcher::FileExists(dir_ + "/folder"));
    EXPECT_FALSE(FileWatcher::FileExists(dir_ + "/none"));
}

TEST_F(FlushTriggerTest, WatcherReportsAtStartAndOnChanges) {
    Recorder recorder;
    FileWatcher watcher(&recorder);
    EXPECT_EQ(-1, watcher.Start(""));
    FileWatcher noObserver(nullptr);
    EXPECT_EQ(-1, noObserver.Start(trigger_));

    ASSERT_EQ(0, watcher.Start(trigger_));
    ASSERT_TRUE(eventually([&] { return recorder.seen().size() == 1; }));
    EXPECT_FALSE(recorder.seen()[0]) << "the first test reports whatever it found";
    std::ofstream(trigger_) << "";
    ASSERT_TRUE(eventually([&] { return recorder.seen().size() == 2; }));
    EXPECT_TRUE(recorder.seen()[1]);
    ::unlink(trigger_.c_str());
    ASSERT_TRUE(eventually([&] { return recorder.seen().size() == 3; }));
    EXPECT_FALSE(recorder.seen()[2]);
    watcher.Stop();
}

TEST_F(FlushTriggerTest, PresentTriggerIsFlushedAndRemovedAtOnce) {
    std::ofstream(trigger_) << "";
    cap::startCapture();
    FlushLogsObserver observer;
    FileWatcher watcher(&observer);
    ASSERT_EQ(0, watcher.Start(observer.GetFileLocation()));
    EXPECT_TRUE(eventually([&] { return !exists(trigger_); }));
    watcher.Stop();
    cap::stopCapture();
}

TEST_F(FlushTriggerTest, AFolderNamedLikeTheTriggerStays) {
    ASSERT_EQ(0, ::mkdir(trigger_.c_str(), 0755));
    Recorder recorder;
    FlushLogsObserver observer;
    FileWatcher watcher(&recorder);
    ASSERT_EQ(0, watcher.Start(trigger_));
    ASSERT_TRUE(eventually([&] { return !recorder.seen().empty(); }));
    EXPECT_FALSE(recorder.seen()[0]);
    watcher.Stop();
    observer.FileChanged(true);  // even when told so, the folder is not removed
    EXPECT_TRUE(exists(trigger_));
}

TEST_F(FlushTriggerTest, LogInitWritesTheBanner) {
    cap::startCapture();
    TolqLogger_init();
    auto entries = cap::capturedEntries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ("*------------------------------------------------------*", entries[0].text);
    EXPECT_EQ("Logging Started for Norvel Tolq", entries[1].text);
    EXPECT_EQ(1, entries[0].level);
    EXPECT_EQ("zvf.qzc", entries[0].logger);
    cap::stopCapture();
    Zvf::cantlow::LogController::GetInstance()->flush();
    std::ifstream log(dir_ + "/Norvel/Tolq/qzc.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("Logging Started for Norvel Tolq"));
    ZvfLogger_initialize("");
}

}  // namespace
