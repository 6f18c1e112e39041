// Drives libTavrel.so through its exports only, as a host does.
#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../common/tests/TestEnv.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

extern "C" {
// These declarations repeat the library's signatures by hand. C linkage puts no parameter types in
// the symbol name, so the linker will not notice if the two drift apart.
typedef int (*SendDataCallback)(const void*, int, int, void*);
int InitialiseChannel(SendDataCallback, int, void*);
int ReceiveData(const void*, int);
void ChannelActive(int);
int AppendDataToBuffer(const void*, int, int);
void LogMessage(int, const char*);
int Shutdown();
void* MutexCreate();
// Lock, try-lock and unlock take the address of the handle, since the first two may have to fill
// it in; MutexDestroy takes the handle itself.
void MutexLock(void**);
int MutexTryLock(void**);
void MutexUnlock(void**);
void MutexDestroy(void*);
void* PluginThreadCreate(void (*)());
}

namespace {
const std::string& env = TestAppData();

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    // A file that cannot be opened gives an empty string, so a missing log fails the searches that
    // expect text.
    return s.str();
}

bool WaitFor(const std::function<bool()>& cond, int seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is checked before the clock, so it runs at least once and a condition that
    // already holds returns without sleeping.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Sent {
    std::string bytes;
    // The test sends flag 0, so -1 left in place would show that the callback never ran.
    int flag = -1;
};
int Capture(const void* data, int length, int flag, void* context) {
    auto* s = static_cast<Sent*>(context);
    s->bytes.assign(static_cast<const char*>(data), length);
    s->flag = flag;
    // The exported AppendDataToBuffer returns 0 whatever the callback answers; a nonzero value
    // here makes that visible.
    return 99;
}
}  // namespace

// Must stay the first test: it makes the process's first LogMessage call.
TEST(ChannelLog, FirstLogMessageOpensTheLogAndFlushesAPresentTrigger) {
    const std::string folder = env + "/Norvel/Tolq";
    ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
    const std::string trigger = folder + "/flush_channel_logs";
    std::ofstream(trigger) << "";
    // The level yields no entry, yet the call still has to open the log and start the watcher. The
    // trigger already exists at this point, so the first poll can find it.
    LogMessage(9, "no entry for this level");
    // Flushed and deleted within the first poll, without waiting a second.
    ASSERT_TRUE(WaitFor([&] { return access(trigger.c_str(), F_OK) != 0; }, 1));
    const std::string log = ReadFile(folder + "/VirtualChannel.log");
    const size_t a = log.find("*------------------------------------------------------*");
    const size_t b = log.find("Logging Started for Norvel Tolq Virtual channel");
    const size_t c = log.find("Operating System: Windows");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(log.find("no entry for this level"), std::string::npos);

    // A trigger created later flushes again; with writing off it is only deleted.
    // The watcher sees a trigger again only after a poll has found it gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The entry need not be in the file yet. The test reads the log only once the trigger is gone,
    // which relies on the flush being finished before the trigger is deleted.
    LogMessage(3, "written on the next trigger");
    std::ofstream(trigger) << "";
    ASSERT_TRUE(WaitFor([&] { return access(trigger.c_str(), F_OK) != 0; }));
    EXPECT_NE(ReadFile(folder + "/VirtualChannel.log").find("written on the next trigger"), std::string::npos);
    auto controller = Zvf::cantlow::LogController::GetInstance();
    controller->setLogWritingEnabled(false);
    // Long enough for a poll to find the trigger missing; without the pause the new file could
    // pass for the old one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::ofstream(trigger) << "";
    ASSERT_TRUE(WaitFor([&] { return access(trigger.c_str(), F_OK) != 0; }));
    controller->setLogWritingEnabled(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // A folder of that name is no trigger and stays.
    ASSERT_EQ(mkdir(trigger.c_str(), 0700), 0);
    // Leaves time for at least one poll to meet the folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(access(trigger.c_str(), F_OK), 0);
    rmdir(trigger.c_str());
}

// Host levels 1 to 6 become logger levels 5, 6, 4, 3, 2 and 1; 0 and 7 lie outside the range and
// write nothing. An entry is written only if its logger level does not exceed the one in force:
// host level 1 becomes 5 and is dropped at 4, while host level 3 becomes 4 and passes at 4.
TEST(Exports, LogMessageLevelMap) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    const int saved = controller->getLogLevel();
    struct Case {
        int level;
        int entry;  // 0: nothing written
        int at;     // logger level in force
    } cases[] = {{1, 5, 6}, {2, 6, 6}, {3, 4, 6}, {4, 3, 6}, {5, 2, 6}, {6, 1, 6},
                 {0, 0, 6}, {7, 0, 6}, {1, 0, 4}, {2, 0, 5}, {3, 4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " at " + std::to_string(c.at));
        controller->setLogLevel(c.at);
        Zvf::cantlow::testing::startCapture();
        LogMessage(c.level, "host text");
        auto entries = Zvf::cantlow::testing::capturedEntries();
        Zvf::cantlow::testing::stopCapture();
        if (c.entry == 0) {
            EXPECT_TRUE(entries.empty());
        } else {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].level, c.entry);
            EXPECT_EQ(entries[0].text, "host text");
            EXPECT_EQ(entries[0].function, "LogMessage");
            EXPECT_EQ(entries[0].logger, "VirtualChannel");
        }
    }
    controller->setLogLevel(saved);
}

TEST(Exports, BadChannelTypeSelectsNothing) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    const int saved = controller->getLogLevel();
    // ReceiveData logs at host level 2, which becomes 6, so a lower setting would hide the one
    // entry expected below.
    controller->setLogLevel(6);
    ChannelActive(1);  // before any channel: nothing
    Sent sent;
    // Type 3 matches no variant, so the call fails, but only after SetHostLink has stored the
    // callback and context. The AppendDataToBuffer check at the end depends on that order.
    EXPECT_NE(InitialiseChannel(&Capture, 3, &sent), 0);
    // Capturing starts after InitialiseChannel so that its own log line is not counted.
    Zvf::cantlow::testing::startCapture();
    const uint8_t block[25] = {0x5B, 0, 0x5B, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 25, 0, 0, 0, 'x'};
    EXPECT_EQ(ReceiveData(block, sizeof block), 0);
    // State 2 is rejected before a channel is looked up; state 0 is valid and stops because none
    // is selected.
    ChannelActive(2);
    ChannelActive(0);
    Shutdown();
    auto entries = Zvf::cantlow::testing::capturedEntries();
    Zvf::cantlow::testing::stopCapture();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "ReceiveData()");
    EXPECT_EQ(entries[0].level, 6);
    // The stored callback still serves AppendDataToBuffer, with the host's context.
    EXPECT_EQ(AppendDataToBuffer("abc", 3, 0), 0);
    EXPECT_EQ(sent.bytes, "abc");
    EXPECT_EQ(sent.flag, 0);
    controller->setLogLevel(saved);
}

TEST(Exports, MutexesAreCreatedOnFirstUseAndNotRecursive) {
    void* handle = nullptr;
    // The handle is still null, so this call both creates the mutex and takes it.
    EXPECT_EQ(MutexTryLock(&handle), 1);
    ASSERT_NE(handle, nullptr);
    std::atomic<int> other{-1};
    // The attempt comes from a second thread because this one already owns the mutex. The join
    // makes the result ready to read.
    std::thread([&] { other = MutexTryLock(&handle); }).join();
    EXPECT_EQ(other.load(), 0);
    MutexUnlock(&handle);
    std::thread([&] {
        other = MutexTryLock(&handle);
        // The thread that took the mutex has to release it, or the MutexLock below would block
        // forever.
        MutexUnlock(&handle);
    }).join();
    EXPECT_EQ(other.load(), 1);
    MutexLock(&handle);
    std::thread([&] { other = MutexTryLock(&handle); }).join();
    EXPECT_EQ(other.load(), 0);
    MutexUnlock(&handle);
    // The handle is passed by value, so the variable keeps its old address and must not be used
    // again.
    MutexDestroy(handle);
    MutexDestroy(nullptr);
    void* made = MutexCreate();
    ASSERT_NE(made, nullptr);
    // A handle that is already set is used as it stands; no second mutex is made.
    MutexLock(&made);
    MutexUnlock(&made);
    MutexDestroy(made);
}

namespace {
// Global because PluginThreadCreate passes no argument to its function, and atomic because one
// thread counts while another polls.
std::atomic<int> g_threadRuns{0};
void HostThread() { g_threadRuns++; }
}  // namespace

TEST(Exports, PluginThreadCreateRunsTheFunctionOnce) {
    void* thread = PluginThreadCreate(&HostThread);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(WaitFor([] { return g_threadRuns.load() == 1; }));
    EXPECT_EQ(PluginThreadCreate(nullptr), nullptr);
    // The host owns the thread object the library hands out.
    auto* owned = static_cast<boost::thread*>(thread);
    // Joining first means the thread has ended before its object is deleted. The delete needs the
    // real boost::thread type, not the void pointer that was returned.
    owned->join();
    delete owned;
}
