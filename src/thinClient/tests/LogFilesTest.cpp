// The file work: blob, configuration and user files, deletion, archive parts.
#include "Fixture.h"
#include "LogFiles.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace solvark_test;

TEST(Data, AssignCopiesWithATrailingZeroAndReplaces) {
    solvark::Data blob;
    EXPECT_EQ(blob.Bytes(), nullptr);
    EXPECT_EQ(blob.Count(), 0);
    blob.Assign("abc", 3);
    ASSERT_EQ(blob.Count(), 3);
    // Reads one byte beyond Count() to check the uncounted zero at the end.
    EXPECT_EQ(std::string(blob.Bytes(), 4), std::string("abc\0", 4));
    // The zero in the middle shows that the length comes from the count and not from a string
    // terminator.
    blob.Assign("x\0y", 3);
    EXPECT_EQ(std::string(blob.Bytes(), 4), std::string("x\0y\0", 4));
    blob.Clear();
    EXPECT_EQ(blob.Bytes(), nullptr);
}

using LogFiles = Folders;

TEST_F(LogFiles, ConfigurationWrittenTwiceIsOneFileOnce) {
    solvark::WriteLogConfig();
    // The second write has to replace the file; if it appended, the comparison and the line count
    // below would both fail.
    solvark::WriteLogConfig();
    const std::string text = ReadAll(config / "norvellog.conf");
    // The built-in text has bare line feeds and the file has CR LF, so the expected text gets a
    // carriage return before each line feed.
    std::string expected;
    for (const char* p = solvark::kLogConfigText; *p; ++p) {
        if (*p == '\n') expected += '\r';
        expected += *p;
    }
    EXPECT_EQ(text, expected);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 36u);
    // Four backslashes in this literal are two in the file.
    EXPECT_NE(text.find("log4j.appender.qzc.File=${LOCALAPPDATA}\\\\Norvel\\\\Tolq\\\\qzc.log\r\n"),
              std::string::npos);
}

TEST_F(LogFiles, UserFileHoldsTheIdUpToAZeroByte) {
    solvark::UserFile file;
    // The length 9 keeps the zero byte and "bob" in the string; without it the constructor would
    // stop at "alice" and the test would prove nothing.
    file.WriteUserFile(std::string("alice\0bob", 9));
    EXPECT_EQ(ReadAll(config / "userID"), "alice");
    file.WriteUserFile("carol");
    EXPECT_EQ(ReadAll(config / "userID"), "carol");
    file.RemoveUserFile();
    EXPECT_FALSE(fs::exists(config / "userID"));

    Zvf::cantlow::testing::startCapture();
    // The level is global and may have been lowered by an earlier test, which would hide the
    // record looked for here.
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(5);
    // The file is already gone, so this second removal takes the path that only logs.
    file.RemoveUserFile();
    EXPECT_TRUE(Zvf::cantlow::testing::captured("File does not exist."));
    Zvf::cantlow::testing::stopCapture();
}

TEST_F(LogFiles, DeleteFilesMatchesInSubfoldersAndSkipsFilesInUse) {
    WriteAll(logs / "qzc.log", "a");
    WriteAll(logs / "old" / "qzc.log", "b");
    WriteAll(logs / "notes.txt", "c");
    WriteAll(logs / "VirtualChannel.log", "d");
    // Another writer holds this log open, as the logging library does.
    int fd = ::open((logs / "VirtualChannel.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // A flock belongs to the open file and not to the process, so it can be noticed through
    // another descriptor even though the test and DeleteFiles share one process.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    ::chmod((logs / "qzc.log").c_str(), 0444);  // read-only files go too

    // Mixes the slashes of the temporary folder with backslashes, so the path has to be made
    // native before it is matched.
    solvark::DeleteFiles(local.string() + "\\Norvel\\Tolq\\*.log");
    EXPECT_FALSE(fs::exists(logs / "qzc.log"));
    EXPECT_FALSE(fs::exists(logs / "old" / "qzc.log"));
    EXPECT_TRUE(fs::exists(logs / "old"));  // folders stay
    EXPECT_TRUE(fs::exists(logs / "notes.txt"));
    EXPECT_TRUE(fs::exists(logs / "VirtualChannel.log"));

    ::close(fd);
    // With the descriptor closed the lock is gone, so the file that was spared can now be deleted;
    // notes.txt goes too, as this call is not limited to *.log.
    solvark::DeleteAllLogs();
    EXPECT_FALSE(fs::exists(logs / "VirtualChannel.log"));
    EXPECT_FALSE(fs::exists(logs / "notes.txt"));
}

TEST_F(LogFiles, DeleteAllLogsWithoutALogFolderVariableDeletesNothing) {
    WriteAll(logs / "qzc.log", "a");
    // Takes away the base of the log path; the files under its earlier value must stay untouched.
    setenv("LOCALAPPDATA", "", 1);
    solvark::DeleteAllLogs();
    EXPECT_TRUE(fs::exists(logs / "qzc.log"));
}

// A stand-in for the outside command that records its arguments.
void FakeCommand(const fs::path& folder, const std::string& body) {
    fs::create_directories(folder);
    // The body is plain shell text that sees the archive path as $1 and the part number as $2.
    WriteAll(folder / "collect-files", "#!/bin/sh\n" + body);
    ::chmod((folder / "collect-files").c_str(), 0755);
}

TEST_F(LogFiles, GatherLogsRunsTheCommandWithTwoPlainArguments) {
    // Blanks, quotes and a command substitution in the path stay data.
    const fs::path odd = root / "t e'mp\"$(touch pwned)";
    fs::create_directories(odd);
    setenv("TEMP", odd.c_str(), 1);
    // The script writes one line for each argument, then leaves "part" and the number as the
    // archive, so the blob shows which part was asked for.
    FakeCommand(root / "bin", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (root / "args").string() +
                                  "\"\nprintf 'part%s' \"$2\" > \"$1\"\n");
    UsePath((root / "bin").string());
    solvark::CollectLogs collector;
    solvark::Data blob;
    ASSERT_TRUE(collector.GatherLogs(blob, 3));
    EXPECT_EQ(std::string(blob.Bytes(), blob.Count()), "part3");
    const fs::path archive = odd / "tolq_collected_logs" / "clientSideLogs.7z";
    // Exactly two lines: the path arrived as one argument, with its blanks and quotes unchanged,
    // followed by the number.
    EXPECT_EQ(ReadAll(root / "args"), archive.string() + "\n3\n");
    EXPECT_FALSE(fs::exists(archive));
    // A shell that expanded the path would have run the touch and left this file in the working
    // directory.
    EXPECT_FALSE(fs::exists("pwned"));
    struct stat st {};
    ASSERT_EQ(::stat((odd / "tolq_collected_logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFiles, GatherLogsRefusesAnOverlongArchivePath) {
    FakeCommand(root / "bin", "touch \"" + (root / "ran").string() + "\"\n");
    UsePath((root / "bin").string());
    // "\tolq_collected_logs\clientSideLogs.7z" is 38 characters.
    const std::string base = root.string() + "/";
    // 259 characters and the terminator make 260, which is still allowed; 260 characters would
    // need 261.
    for (size_t total : {259u, 260u}) {
        // For 259 the folder is filled up to 221 characters, and the 38 of the archive's own part
        // bring the path to 259.
        std::string folder = base + std::string(total - 38 - base.size(), 'x');
        setenv("TEMP", folder.c_str(), 1);
        fs::create_directories(folder);
        solvark::CollectLogs collector;
        solvark::Data blob;
        EXPECT_EQ(collector.GatherLogs(blob, 1), total == 259u) << total;
        // The marker shows that an overlong path is refused before the command is started, not
        // after.
        EXPECT_EQ(fs::exists(root / "ran"), total == 259u) << total;
        // Cleared so that the marker of the first pass cannot be taken for one of the second.
        fs::remove(root / "ran");
    }
}

TEST_F(LogFiles, APartWithoutArchiveGoesOutEmpty) {
    WriteAll(logs / "qzc.log", "qzc says hello\n");
    solvark::CollectLogs collector;
    solvark::Data blob;
    // Fills the blob first, so the zero counts that follow show it was emptied and not just never
    // filled.
    ASSERT_TRUE(collector.GatherLogs(blob, 1));
    EXPECT_GT(blob.Count(), 0);
    setenv("COLLECT_FILES_MODE", "none", 1);
    ASSERT_TRUE(collector.GatherLogs(blob, 2));
    EXPECT_EQ(blob.Count(), 0);
    EXPECT_EQ(blob.Bytes(), nullptr);
    setenv("COLLECT_FILES_MODE", "fail", 1);
    ASSERT_TRUE(collector.GatherLogs(blob, 3));
    EXPECT_EQ(blob.Count(), 0);
    // A missing command is the same as one that leaves nothing.
    setenv("PATH", "/nonexistent", 1);
    ASSERT_TRUE(collector.GatherLogs(blob, 4));
    EXPECT_EQ(blob.Count(), 0);
}

TEST_F(LogFiles, APartWhoseWholeArchiveIsGoneGoesOutEmpty) {
    WriteAll(logs / "qzc.log", "qzc says hello\n");
    solvark::CollectLogs collector;
    solvark::Data blob;
    ASSERT_TRUE(collector.GatherLogs(blob, 1));
    ASSERT_GT(blob.Count(), 0);
    // Removed between the parts, as a cleaner of the temporary folder would.
    ASSERT_TRUE(fs::exists(archiveFolder / "staging"));
    // The first part leaves its working files in staging and the later parts depend on them;
    // without them a part is empty, yet the call still succeeds.
    fs::remove_all(archiveFolder / "staging");
    for (int part = 2; part <= 4; ++part) {
        ASSERT_TRUE(collector.GatherLogs(blob, part));
        EXPECT_EQ(blob.Count(), 0) << part;
    }
}

TEST_F(LogFiles, TheArchiveFolderIsMadePrivateAndMustBeOurs) {
    fs::create_directories(archiveFolder);
    ::chmod(archiveFolder.c_str(), 0777);
    solvark::CollectLogs collector;
    solvark::Data blob;
    // The folder already exists with mode 0777, so this run has to tighten it and not merely
    // create it.
    ASSERT_TRUE(collector.GatherLogs(blob, 1));
    struct stat st {};
    ASSERT_EQ(::stat(archiveFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link planted in its place is not followed.
    fs::remove_all(archiveFolder);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", archiveFolder);
    EXPECT_FALSE(collector.GatherLogs(blob, 1));
    // Nothing may have been written through the link, besides the call returning false.
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(LogFiles, GatherLogsMakesAMissingTempFolder) {
    const fs::path missing = root / "no" / "such" / "temp";
    // None of the three levels exists yet, so the parents have to be created as well.
    setenv("TEMP", missing.c_str(), 1);
    WriteAll(logs / "qzc.log", "qzc says hello\n");
    solvark::CollectLogs collector;
    solvark::Data blob;
    ASSERT_TRUE(collector.GatherLogs(blob, 1));
    EXPECT_GT(blob.Count(), 0);
    EXPECT_TRUE(fs::is_directory(missing / "tolq_collected_logs"));
}

// The processes of a group that have not ended (zombies have).
std::vector<pid_t> LiveMembers(pid_t group) {
    // The group must not be the test's own: /proc/self also has a stat file with that group, and
    // its name is no number for stoi.
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = ReadAll(entry.path() / "stat");
        // The command name stands in parentheses and may itself contain blanks or a closing one,
        // so the fields are counted from the last. "42 (a) b) S 1 40" leaves " S 1 40": state S,
        // parent 1, group 40.
        const size_t close = stat.rfind(')');
        // Entries that are no process, and processes that ended during the walk, read as empty and
        // are skipped.
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z') members.push_back(std::stoi(entry.path().filename().string()));
    }
    return members;
}

bool WaitFor(const std::function<bool()>& condition) {
    // Bounds only a fault.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tried before the clock, so one that already holds returns at once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(LogFiles, StopEndsTheRunInProgressWithItsGroup) {
    struct Case {
        const char* name;
        const char* onTerm;  // what the command does with SIGTERM
    } cases[] = {{"ends on SIGTERM", ""}, {"ignores SIGTERM", "trap '' TERM\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pidFile = root / "pid", ready = root / "ready", ran = root / "ran";
        // Files left by the first case would end the wait below before the second command is
        // ready.
        fs::remove(pidFile);
        fs::remove(ready);
        // Part 1 hangs with a helper that outlives SIGTERM; a later part marks that it ran.
        FakeCommand(root / "bin", std::string(c.onTerm) + "[ \"$2\" = 1 ] || { touch '" + ran.string() +
                                      "'; exit 0; }\n"
                                      "printf half > \"$1\"\n"
                                      "sh -c \"trap '' TERM; touch '" + ready.string() + "'; exec sleep 300\" &\n"
                                      "echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() +
                                      ".tmp' '" + pidFile.string() + "'\n"
                                      "while :; do wait; done\n");
        UsePath((root / "bin").string());
        solvark::CollectLogs collector;
        solvark::Data blob;
        // Old content makes the zero count below meaningful: the stopped run has to clear the
        // blob.
        blob.Assign("old", 3);
        // GatherLogs blocks until the command ends, so it runs on its own thread while Stop comes
        // from this one.
        auto gathered = std::async(std::launch::async, [&] { return collector.GatherLogs(blob, 1); });
        // The helper creates ready only after it has set SIGTERM to be ignored, a setting that
        // survives its exec of sleep. Stopping earlier could end it with the first signal and
        // leave the SIGKILL step untested.
        ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile) && fs::exists(ready); }));
        // The script moves the finished file into place, so the number is never read half written.
        // Its own process id is also the id of its group.
        const pid_t group = std::stoi(ReadAll(pidFile));
        collector.Stop();
        // Without this kill a run that failed to stop would leave get() waiting for ever.
        if (gathered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the run was not ended";
            ::kill(-group, SIGKILL);
        }
        EXPECT_FALSE(gathered.get());
        EXPECT_EQ(blob.Count(), 0);
        // Polled, because killed processes may take a moment to disappear; the helper that ignores
        // SIGTERM has to be gone too.
        EXPECT_TRUE(WaitFor([&] { return LiveMembers(group).empty(); })) << "left running: " << LiveMembers(group).size();
        for (pid_t p : LiveMembers(group)) ::kill(p, SIGKILL);
        // The command had already written "half" to the archive, and that remnant must not stay.
        EXPECT_FALSE(fs::exists(archiveFolder / "clientSideLogs.7z"));
        // No run starts once stopped.
        EXPECT_FALSE(collector.GatherLogs(blob, 2));
        // Part 2 would have created this marker, so its absence shows that the command was never
        // started.
        EXPECT_FALSE(fs::exists(ran));
    }
}

}  // namespace
