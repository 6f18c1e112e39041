/*
 * Exercises the logging library end to end: entries go in through ZvfLog, the ZVF_LOG macro and
 * one shared handle, then are read back from a real file or from the in-memory capture. Tests that
 * check a file make a fresh temporary directory, point the library at a path in it, log, flush or
 * wait, and search the text. The log level, the writing switch and the current file belong to the
 * whole process, so they carry over from one test to the next. A test that changes the level or
 * the switch therefore puts it back.
 */
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

// Opens the file anew on each call, so it sees what the logger has handed to the system by then. A
// file that cannot be opened gives an empty string, which makes the callers' searches fail rather
// than throw.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs during static initialisation, before main, when namespace-scope objects of other source
// files may not be constructed yet. getLogger has to work even then.
ZvfLogger* early = ZvfLogger_getLogger("test.early");

TEST(Cantlow, HandlesAreStableAndValidBeforeMain) {
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(ZvfLogger_getLogger("test.early"), early);
    EXPECT_NE(ZvfLogger_getLogger("test.other"), early);
}

TEST(Cantlow, EntriesBeforeInitialiseReachTheFileAndFoldersAreCreated) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    controller->setLogLevel(4);
    // Logged before this test names a file, so the library has to hold the entry and write it once
    // the path is known.
    ZvfLog(early, 1, "f", 1, "fn", std::string("before init"));
    // mkdtemp replaces the six X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/cantlowXXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Neither folder exists yet. The library must read the backslashes as separators and create
    // both, since the file is read back below with forward slashes.
    std::string path = dir + "\\Norvel\\Tolq\\x.log";
    ZvfLogger_initialize(path.c_str());
    ZvfLog(early, 4, "src\\file", 7, "ns::fn", "after init");
    // Level 5 is above the threshold of 4 set at the start, so this entry must be dropped.
    ZvfLog(early, 5, "src\\file", 8, "ns::fn", "debug is off");
    controller->flush();
    std::string text = readFile(dir + "/Norvel/Tolq/x.log");
    auto before = text.find("before init");
    auto after = text.find("after init");
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    EXPECT_LT(before, after);
    // Only the log path has its backslashes converted; a source file name inside an entry keeps
    // them.
    EXPECT_NE(text.find("src\\file:7"), std::string::npos);
    EXPECT_EQ(text.find("debug is off"), std::string::npos);
}

TEST(Cantlow, FlushWritesOutAndTheOpenFileIsMarkedInUse) {
    char tmpl[] = "/tmp/cantlowXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/in-use.log";
    ZvfLogger_initialize(path.c_str());
    ZvfLog(early, 1, "f", 1, "fn", std::string("flushed by name"));
    ZvfLogger_flush();
    // Read with no wait in between, so the text must be in the file by the time ZvfLogger_flush
    // returns.
    EXPECT_NE(readFile(path).find("flushed by name"), std::string::npos);
    // A cleaner that asks for the file exclusively learns it is in use.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description, so this second open conflicts with the
    // library's lock even inside one process. LOCK_NB makes the call fail at once instead of
    // blocking the test.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Once the library has moved on to another file, the old one is free.
    ZvfLogger_initialize((dir + "/next.log").c_str());
    // The same descriptor gets the lock now, which shows that switching files releases the old
    // lock before ZvfLogger_initialize returns.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

// The threshold is inclusive: 4 allows neither kind, 5 adds debug, and 6 adds trace as well.
TEST(Cantlow, LevelsGateDebugAndTrace) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    controller->setLogLevel(4);
    EXPECT_FALSE(ZvfLog_isDebugEnabled(early));
    EXPECT_FALSE(ZvfLog_isTraceEnabled(early));
    controller->setLogLevel(5);
    EXPECT_TRUE(ZvfLog_isDebugEnabled(early));
    EXPECT_FALSE(ZvfLog_isTraceEnabled(early));
    controller->setLogLevel(6);
    EXPECT_TRUE(ZvfLog_isTraceEnabled(early));
    controller->setLogLevel(4);
}

TEST(Cantlow, WritingSwitchAndCapture) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    Zvf::cantlow::testing::startCapture();
    // Turning writing off must not stop the capture, which still receives the error entry below.
    controller->setLogWritingEnabled(false);
    EXPECT_FALSE(controller->isLogWritingEnabled());
    ZVF_LOG(early, ZVF_LOG_ERROR, "value " << 42);
    int built = 0;
    // Trace is above the current level, so the macro must skip the stream expression altogether.
    // If it were evaluated, built would become 1.
    ZVF_LOG(early, ZVF_LOG_TRACE, "never " << ++built);
    // Switched back on before the assertions, because a failing ASSERT leaves the test at once and
    // later tests would then write nothing.
    controller->setLogWritingEnabled(true);
    auto entries = Zvf::cantlow::testing::capturedEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "value 42");
    EXPECT_EQ(entries[0].level, 2);
    EXPECT_EQ(entries[0].logger, "test.early");
    EXPECT_EQ(built, 0) << "disabled texts must not be built";
    Zvf::cantlow::testing::stopCapture();
}

// Sets no level itself, so it relies on info entries being enabled already.
TEST(Cantlow, ManyThreadsLoseNoEntry) {
    char tmpl[] = "/tmp/cantlowXXXXXX";
    std::string path = std::string(mkdtemp(tmpl)) + "/threads.log";
    ZvfLogger_initialize(path.c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) ZVF_LOG(early, ZVF_LOG_INFO, "t" << t << " i" << i);
        });
    // Joining first means that all entries have been logged before the flush; the count would
    // otherwise be too low.
    for (auto& th : threads) th.join();
    Zvf::cantlow::LogController::GetInstance()->flush();
    std::string text = readFile(path);
    size_t lines = 0;
    // Each comparison adds 0 or 1, so this counts line ends: 8 threads with 500 one-line entries
    // give 4000.
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 8u * 500u);
}

// Without any flush: an info entry reaches the file within the flush period, an
// error at once. A file's size is read, never waited on by retries of a write.
TEST(Cantlow, EntriesReachTheFileWhileTheProgramRuns) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    controller->setLogLevel(4);
    char tmpl[] = "/tmp/cantlowXXXXXX";
    std::string path = std::string(mkdtemp(tmpl)) + "/running.log";
    ZvfLogger_initialize(path.c_str());
    ZvfLog(early, ZVF_LOG_ERROR, "f", 1, "fn", "an error");
    EXPECT_NE(readFile(path).find("an error"), std::string::npos) << "an error must be written at once";

    ZvfLog(early, ZVF_LOG_INFO, "f", 2, "fn", "an info line");
    auto start = std::chrono::steady_clock::now();
    bool seen = false;
    // Polls every 20 ms. The 3 second limit stops a lost entry from hanging the test, while the
    // stricter 1 second check below tells a late entry from a missing one.
    while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = readFile(path).find("an info line") != std::string::npos;
    }
    ASSERT_TRUE(seen);
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// flush returns only once every entry is on disk, also while other threads log.
TEST(Cantlow, FlushWritesEverythingWhileOthersLog) {
    char tmpl[] = "/tmp/cantlowXXXXXX";
    std::string path = std::string(mkdtemp(tmpl)) + "/busy.log";
    ZvfLogger_initialize(path.c_str());
    std::atomic<bool> stop{false};
    std::vector<std::thread> noise;
    for (int t = 0; t < 4; ++t)
        noise.emplace_back([&stop] {
            // The count limits the noise to 80,000 lines over four threads, and stop ends it
            // sooner once the markers are done.
            for (int i = 0; i < 20000 && !stop; ++i) ZVF_LOG(early, ZVF_LOG_INFO, "noise");
        });
    for (int i = 0; i < 200; ++i) {
        std::string marker = "marker " + std::to_string(i);
        ZvfLog(early, ZVF_LOG_INFO, "f", 3, "fn", marker);
        Zvf::cantlow::LogController::GetInstance()->flush();
        // Reads the growing file only for markers 0, 50, 100 and 150, to keep the test quick. The
        // line end in the search shows that the whole line arrived.
        if (i % 50 == 0) {
            EXPECT_NE(readFile(path).find(marker + "\n"), std::string::npos) << marker;
        }
    }
    stop = true;
    for (auto& th : noise) th.join();
    ZvfLogger_initialize("");
}

// An operator<< that logs while its own entry is being built.
struct LogsWhenPrinted {
    int value;
};
std::ostream& operator<<(std::ostream& out, const LogsWhenPrinted& item) {
    // Logs on the same thread while the outer text is half built, so the nested entry must not
    // disturb the buffer already in use.
    ZVF_LOG(early, ZVF_LOG_ERROR, "inner " << item.value);
    return out << "outer " << item.value;
}

// Writes a text in pieces of several sizes, single characters among them, as a
// stream gets them.
struct InPieces {
    // A reference, so the object must not outlive the text; here it is a temporary inside one log
    // statement.
    const std::string& text;
};
std::ostream& operator<<(std::ostream& out, const InPieces& item) {
    // For 256 characters the pieces are 85, then three single ones, then 168. For one character
    // the head is empty, one is put, and substr(1) is still valid because it starts exactly at the
    // end.
    size_t head = item.text.size() / 3;
    out << item.text.substr(0, head);
    size_t at = head;
    for (; at < item.text.size() && at < head + 3; ++at) out.put(item.text[at]);
    return out << item.text.substr(at);
}

// Texts of every size around the per-thread buffer's growth, a huge one, a short
// one after it, a nested entry and odd line numbers, each read back whole.
TEST(Cantlow, EntryTextsOfAnySizeAreWrittenWhole) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    controller->setLogLevel(4);
    char tmpl[] = "/tmp/cantlowXXXXXX";
    std::string path = std::string(mkdtemp(tmpl)) + "/sizes.log";
    ZvfLogger_initialize(path.c_str());
    Zvf::cantlow::testing::startCapture();
    std::vector<std::string> texts;
    // The 3 after 70000 shows whether anything of the huge text is left over in a reused buffer.
    for (size_t length : {0u, 1u, 255u, 256u, 257u, 511u, 513u, 70000u, 3u}) {
        std::string text;
        // The length shifts the starting letter, so 255 starts with v and 256 with w, and
        // neighbouring sizes cannot be mistaken for each other. Length 3 gives "dkr".
        for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + (i * 7 + length) % 26);
        texts.push_back(text);
        ZVF_LOG(early, ZVF_LOG_INFO, InPieces{text});
    }
    ZVF_LOG(early, ZVF_LOG_INFO, "with " << LogsWhenPrinted{7} << " done");
    ZvfLog(early, ZVF_LOG_INFO, "neg", -12, "fn", std::string("line below zero"));
    ZvfLog(early, ZVF_LOG_INFO, "zero", 0, "fn", "line zero");
    controller->flush();

    auto entries = Zvf::cantlow::testing::capturedEntries();
    Zvf::cantlow::testing::stopCapture();
    // Nine sized texts plus four: the inner and outer entries of the nested statement, and the two
    // with odd line numbers.
    ASSERT_EQ(entries.size(), texts.size() + 4);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(entries[i].text, texts[i]) << "entry " << i;
    }
    EXPECT_EQ(entries[texts.size()].text, "inner 7");
    EXPECT_EQ(entries[texts.size() + 1].text, "with outer 7 done");

    std::string file = readFile(path);
    // Starts at 1 because entry 0 is the empty text, which is compared in the capture above.
    for (size_t i = 1; i < texts.size(); ++i)
        EXPECT_NE(file.find(") - " + texts[i] + "\n"), std::string::npos) << "entry " << i;
    EXPECT_NE(file.find(" fn (neg:-12) - line below zero\n"), std::string::npos);
    EXPECT_NE(file.find(" fn (zero:0) - line zero\n"), std::string::npos);
    auto inner = file.find(") - inner 7\n");
    auto outer = file.find(") - with outer 7 done\n");
    ASSERT_NE(inner, std::string::npos);
    ASSERT_NE(outer, std::string::npos);
    // The inner entry is finished while the outer text is still being built, so it comes first in
    // the file.
    EXPECT_LT(inner, outer);
    ZvfLogger_initialize("");
}

}  // namespace
