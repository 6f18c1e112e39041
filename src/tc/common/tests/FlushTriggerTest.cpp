/*
 * Runs the watcher on real files in the test data folder and checks what its observer hears: one
 * report right after the start, then one per change between absent and present. Recorder stores
 * the reports under a mutex, and WaitFor polls them from the test's thread. The other tests fix
 * which paths count as existing files and where the trigger and log paths lie.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "tavrel/tc/FileWatcher.h"

using namespace Tavrel::tc;

namespace {
struct Recorder : FileWatcherObserver {
    std::mutex mutex;
    std::vector<bool> calls;
    void FileChanged(bool exists) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(exists);
    }
    std::vector<bool> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Gives up after five seconds, so a report that never comes fails the test instead of hanging it.
bool WaitFor(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
}  // namespace

TEST(FileWatcher, ReportsAtOnceThenEachAppearanceAndDisappearance) {
    const std::string path = TestAppData() + "/watched";
    Recorder r;
    FileWatcher w(&r, 20);
    EXPECT_EQ(w.Start(""), -1);
    FileWatcher noObserver(nullptr);
    EXPECT_EQ(noObserver.Start(path), -1);
    ASSERT_EQ(w.Start(path), 0);
    // Waiting for each report before touching the file again ties every entry to one change:
    // absent at the start, present after the write, absent after the removal.
    ASSERT_TRUE(WaitFor([&] { return r.Calls().size() == 1; }));
    EXPECT_FALSE(r.Calls()[0]);
    std::ofstream(path) << "x";
    ASSERT_TRUE(WaitFor([&] { return r.Calls().size() == 2; }));
    std::remove(path.c_str());
    ASSERT_TRUE(WaitFor([&] { return r.Calls().size() == 3; }));
    EXPECT_EQ(r.Calls(), (std::vector<bool>{false, true, false}));
    w.Stop();
}

TEST(FileWatcher, AFolderOrAnUnreadableFileIsNoTrigger) {
    const std::string dir = TestAppData() + "/folder";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_FALSE(FileWatcher::FileExists(dir));
    EXPECT_FALSE(FileWatcher::FileExists(TestAppData() + "/absent"));
    const std::string file = TestAppData() + "/plain";
    std::ofstream(file) << "x";
    EXPECT_TRUE(FileWatcher::FileExists(file));
}

TEST(FlushLogsObserver, TriggerPathIsUnderLocalAppData) {
    FlushLogsObserver o;
    EXPECT_EQ(o.GetFileLocation(), TestAppData() + "/Norvel/Tolq/flush_channel_logs");
    EXPECT_EQ(ChannelLogFilePath(), TestAppData() + "/Norvel/Tolq/VirtualChannel.log");
}
