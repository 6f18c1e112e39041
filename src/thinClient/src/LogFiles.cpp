/*
 * Gathers the client's log files into an archive in memory, and writes and removes the logging
 * configuration and user file. Paths are mostly built in Windows form from environment variables
 * and turned into native ones just before a file is touched. GatherLogs prepares a private folder,
 * has an external command write the archive there, loads it into a Data blob and deletes it from
 * disk. Stop may be called from another thread meanwhile; it shares stopping_ and running_ with
 * RunAndWait under one mutex, and once it is called no further command is started.
 */
#include "LogFiles.h"

#include "Logging.h"
#include "win32/Environment.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

namespace solvark {

SOLVARK_LOGGER();

namespace fs = std::filesystem;

// Written out as it stands by WriteLogConfig. ${LOCALAPPDATA} is not expanded here but left to the
// reader of the file. The four backslashes in the source become two in the file, where the
// properties format reads them as one escaped backslash.
const char* const kLogConfigText =
    "log4j.appender.stdout=org.apache.log4j.ConsoleAppender\n"
    "log4j.appender.stdout.layout=org.apache.log4j.PatternLayout\n"
    "log4j.appender.stdout.layout.ConversionPattern=[%d{ISO8601}] [%-5p] [%t] [%c] [%C{1}.%M(%L)] - %m%n\n"
    "\n"
    "# Configuring logging to a file that can roll based on the file size\n"
    "log4j.appender.qzc=org.apache.log4j.RollingFileAppender\n"
    "log4j.appender.qzc.File=${LOCALAPPDATA}\\\\Norvel\\\\Tolq\\\\qzc.log\n"
    "log4j.appender.qzc.MaxFileSize=5MB\n"
    "log4j.appender.qzc.MaxBackupIndex=5\n"
    "log4j.appender.qzc.layout=org.apache.log4j.PatternLayout\n"
    "log4j.appender.qzc.layout.ConversionPattern=[%d{ISO8601}] [%-5p] [%t] [%c] [%C{1}.%M(%L)] - %m%n\n"
    "\n"
    "log4j.appender.VirtualChannel=org.apache.log4j.RollingFileAppender\n"
    "log4j.appender.VirtualChannel.File=${LOCALAPPDATA}\\\\Norvel\\\\Tolq\\\\VirtualChannel.log\n"
    "log4j.appender.VirtualChannel.MaxFileSize=5MB\n"
    "log4j.appender.VirtualChannel.MaxBackupIndex=5\n"
    "log4j.appender.VirtualChannel.layout=org.apache.log4j.PatternLayout\n"
    "log4j.appender.VirtualChannel.layout.ConversionPattern=[%d{ISO8601}] [%-5p] [%t] [%c] [%C{1}.%M(%L)] - %m%n\n"
    "\n"
    "log4j.appender.Logcollection=org.apache.log4j.RollingFileAppender\n"
    "log4j.appender.Logcollection.File=${LOCALAPPDATA}\\\\Norvel\\\\Tolq\\\\LogCollection.log\n"
    "log4j.appender.Logcollection.MaxFileSize=5MB\n"
    "log4j.appender.Logcollection.MaxBackupIndex=1\n"
    "log4j.appender.Logcollection.layout=org.apache.log4j.PatternLayout\n"
    "log4j.appender.Logcollection.layout.ConversionPattern=[%d{ISO8601}] [%-5p] [%t] [%c] [%C{1}.%M(%L)] - %m%n\n"
    "\n"
    "\n"
    "# This section allows the configuration of the different loggers and their corresponsing levels and "
    "appenders.\n"
    "log4j.logger.zvf.mrw = DEBUG, qzc\n"
    "log4j.logger.zvf.qzc = DEBUG, qzc\n"
    "log4j.logger.zvf.dqv = DEBUG, qzc\n"
    "log4j.logger.rumb = ERROR, qzc\n"
    "log4j.logger.zvf.sip-call-control = DEBUG, qzc\n"
    "log4j.logger.zvf.accessory = DEBUG, qzc\n"
    "log4j.logger.VirtualChannel = DEBUG, VirtualChannel\n"
    "log4j.logger.LogCollection = DEBUG, Logcollection\n";

Data::~Data() { Clear(); }

// Resets the fields as well as freeing the buffer, so a second call, or the destructor after it,
// finds nothing left to free.
void Data::Clear() {
    if (owns_) delete[] bytes_;
    bytes_ = nullptr;
    count_ = 0;
    owns_ = false;
}

// Copies the bytes into a buffer one larger than count, zero-filled, so the content is always
// followed by a zero byte: 3 bytes take a buffer of 4. The copy is made before Clear, so the
// source may lie in the old buffer, and a failed allocation leaves the old content in place. A
// negative count is taken as 0.
void Data::Assign(const void* bytes, int count) {
    if (count < 0) count = 0;
    char* copy = new char[static_cast<size_t>(count) + 1]();
    if (count > 0) std::memcpy(copy, bytes, static_cast<size_t>(count));
    Clear();
    bytes_ = copy;
    count_ = count;
    owns_ = true;
}

namespace {
std::string Env(const char* name) { return win32::getEnvironmentVariable(name); }
std::string Native(const std::string& path) { return win32::toNativePath(path); }
}  // namespace

// The folder paths end in a backslash because callers append a file name or pattern directly.
std::string LogFolderPath() { return Env("LOCALAPPDATA") + "\\Norvel\\Tolq\\"; }
std::string ConfigFolderPath() { return Env("APPDATA") + "\\Norvel\\Orvaine\\Virtualization\\"; }
std::string LogConfigPath() { return ConfigFolderPath() + "norvellog.conf"; }
std::string UserFilePath() { return ConfigFolderPath() + "userID"; }

// Unlike the path functions above, this gives a native path, which GatherLogs can split at '/'. On
// failure out is left as it was.
bool ArchivePath(std::string& out) {
    std::string expanded;
    // 260 characters with the terminator.
    if (!win32::expandEnvironmentStrings("%TEMP%\\tolq_collected_logs\\clientSideLogs.7z", expanded, 259))
        return false;
    out = Native(expanded);
    return true;
}

// Leaves the blob untouched if the file cannot be opened or is too large, so a caller that needs
// to tell this apart must clear the blob first, as GatherLogs does.
void ReadFile(const std::string& path, Data& blob) {
    // Opened at the end, so that tellg gives the size; the position goes back to 0 before the
    // read.
    std::ifstream in(Native(path), std::ios::binary | std::ios::ate);
    if (!in) return;
    SLOG(ZVF_LOG_DEBUG, "ReadFile", "File stream open.");
    std::streamoff size = in.tellg();
    // The blob counts its bytes in an int, so a larger size could not be held.
    if (size < 0 || size > INT_MAX - 1) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, "ReadFile", "File too large to send: " + path);
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(size), 0);
    in.seekg(0);
    in.read(buffer.data(), size);
    in.close();
    SLOG(ZVF_LOG_DEBUG, "ReadFile", "Using existing data blob.");
    blob.Assign(buffer.data(), static_cast<int>(size));
}

// The folder must end with a separator, since the name is appended as it is. A failure to create
// the folder shows up as a failed open, and then the function returns without writing or
// reporting.
void WriteFile(const Data& blob, const std::string& folder, const std::string& name) {
    SLOG(ZVF_LOG_DEBUG, "WriteFile", "Destination: " << folder << ", " << name);
    std::error_code ignored;
    fs::create_directories(Native(folder), ignored);
    std::ofstream out(Native(folder + name), std::ios::binary | std::ios::trunc);
    if (!out) return;
    // Text mode as the file's readers expect it: each line feed as CR LF, up to
    // the first zero byte.
    const char* p = blob.Bytes();
    // For example, the three characters a, line feed, b are written as four bytes: a, CR, LF, b.
    // The null test covers an empty blob.
    for (int i = 0; p && i < blob.Count() && p[i] != '\0'; ++i) {
        if (p[i] == '\n') out.put('\r');
        out.put(p[i]);
    }
}

// Tests whether the file opens for reading, so one that this user may not read counts as absent.
bool FileExists(const std::string& path) {
    std::ifstream in(Native(path), std::ios::binary);
    return static_cast<bool>(in);
}

namespace {
// Removes one file unless another holder keeps it open for writing (the logging
// library holds an advisory lock on its open file).
void DeleteOne(const fs::path& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the link is handled below and its
    // target is left alone. O_NONBLOCK keeps a named pipe without a writer from blocking the call,
    // and O_CLOEXEC keeps the descriptor out of a command started meanwhile.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        // LOCK_NB gives up at once instead of waiting for the holder, so a log still in use is
        // skipped.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return;
        }
        ::unlink(file.c_str());
        ::close(fd);
        return;
    }
    // Symbolic links and files we may not read: the entry itself goes.
    struct stat st {};
    // lstat looks at the entry itself, so a link to a directory is removed as a link, while a real
    // directory stays.
    if (::lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(file.c_str());
}
}  // namespace

// The last component of the path is a wildcard pattern, matched against file names in the folder
// and in all folders below it. Only the name is compared, so a plain file name also removes files
// of that name deeper down. Directories themselves stay, even when emptied.
void DeleteFiles(const std::string& path) {
    std::string native = Native(path);
    size_t slash = native.rfind('/');
    std::string folder = slash == std::string::npos ? "." : native.substr(0, slash);
    std::string pattern = slash == std::string::npos ? native : native.substr(slash + 1);
    // A file directly under the root, such as "/x", leaves an empty folder part, which stands for
    // "/".
    if (folder.empty()) folder = "/";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // A link to a directory reports as a directory too, so the second test lets it through to
        // be removed as a link. The iterator does not descend into it by default.
        if (it->is_directory(typeError) && !it->is_symlink(typeError)) continue;
        const std::string name = it->path().filename().string();
        // With no flags, "*" also matches names that begin with a dot.
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) DeleteOne(it->path());
    }
}

namespace {
// The archive folder holds the logs on their way out: private to the user.
bool PrivateFolder(const std::string& folder) {
    // A folder that already exists is accepted at first and must then pass the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // As lstat does not follow links, a symbolic link in the folder's place is refused, as is a
    // folder owned by another user.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // An own folder with other permissions, say 0755, is narrowed to 0700 rather than refused.
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

// The time a command has to end on SIGTERM at the stop before it is killed.
constexpr std::chrono::seconds kStopGrace(2);

// Missing folders above the archive folder are made; the archive folder itself
// is left to PrivateFolder.
void MakeParents(const std::string& folder) {
    // The search starts at 1 to pass over the leading slash: for "/tmp/a/b" it makes "/tmp" and
    // "/tmp/a". Errors are ignored, since a parent that is really missing makes the mkdir in
    // PrivateFolder fail.
    for (size_t pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1))
        ::mkdir(folder.substr(0, pos).c_str(), 0700);
}
}  // namespace

// Runs the command found on the search path with the given arguments (no shell)
// and waits for it; its exit status is not looked at.
bool CollectLogs::RunAndWait(const std::vector<std::string>& args) {
    // The pointers refer to the strings in args, which outlive the spawn. The list must hold at
    // least the command name and has to end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The collector blocks its stop signals in every thread; the command gets
    // them back with their default actions.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGABRT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own, so that the stop reaches what the command starts too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // Held from the test of stopping_ until running_ is set. Stop thus either comes first and
    // prevents the start, or finds the id to signal; between the two it could miss a command just
    // started.
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        posix_spawnattr_destroy(&attr);
        return false;
    }
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself instead of setting errno. The result is still
    // true, because false means only that a stop intervened; GatherLogs then finds no archive and
    // the part stays empty.
    if (rc != 0) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, "CollectLogs::GatherLogs",
               std::string("Could not run ") + args[0] + ": " + std::strerror(rc));
        return true;
    }
    running_ = pid;
    // Released for the wait, otherwise Stop could not get in to signal the command.
    lock.unlock();
    // Not reaped yet: until then the id stays the command's and its group's, so
    // Stop never signals a stranger.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    lock.lock();
    const bool cut = stopping_;
    // What the cut command left running in its group goes with it.
    if (cut) ::kill(-pid, SIGKILL);
    // Cleared under the lock and before the waitpid below frees the id, so Stop cannot pick it up
    // once the system may give it to another process.
    running_ = -1;
    ended_.notify_all();
    lock.unlock();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return !cut;
}

// May come before, during or after a run. stopping_ is never reset, so later parts fail without
// starting a command. The negative id passed to kill addresses the whole process group.
void CollectLogs::Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    if (running_ < 0) return;
    const pid_t group = running_;
    SLOG(ZVF_LOG_DEBUG, "CollectLogs::Stop", "Stopping the collect-files run in progress.");
    ::kill(-group, SIGTERM);
    // The wait gives up the mutex, which lets RunAndWait clear running_. After a timeout the lock
    // is held again with running_ still set, so the id still belongs to the command when SIGKILL
    // is sent.
    if (!ended_.wait_for(lock, kStopGrace, [this] { return running_ < 0; })) {
        SLOG(ZVF_LOG_DEBUG, "CollectLogs::Stop", "collect-files did not end, killing it.");
        ::kill(-group, SIGKILL);
    }
}

// False means that the path or folder could not be used or that the program is stopping. True
// means the run was not cut short, and the blob may still be empty if the command left no archive.
bool CollectLogs::GatherLogs(Data& blob, int part) {
    const char* fn = "CollectLogs::GatherLogs";
    std::string archive;
    if (!ArchivePath(archive)) {
        SLOG(ZVF_LOG_DEBUG, fn, "Couldn't expand file path");
        return false;
    }
    const std::string number = std::to_string(part);
    SLOG(ZVF_LOG_DEBUG, fn, "CMD: collect-files \"" << archive << "\" " << number);
    blob.Clear();
    const std::string folder = archive.substr(0, archive.rfind('/'));
    MakeParents(folder);
    if (!PrivateFolder(folder)) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn,
               "The archive folder is not a private folder of this user: " + folder);
        return false;
    }
    // A stale archive of an earlier run never goes out as this part.
    ::unlink(archive.c_str());
    // Path and part number go as separate arguments with no shell between, so spaces in the path
    // need no quoting.
    const bool ended = RunAndWait({"collect-files", archive, number});
    if (!ended) {
        // Half a part never goes out.
        SLOG(ZVF_LOG_DEBUG, fn, "The program is stopping, part " << number << " not collected");
        ::unlink(archive.c_str());
        return false;
    }
    SLOG(ZVF_LOG_DEBUG, fn, "Reading file created by the script into memory");
    ReadFile(archive, blob);
    SLOG(ZVF_LOG_DEBUG, fn, "Removing the file from the disk");
    // The archive is already in memory, so the disk copy can go; the next part writes to the same
    // path.
    DeleteFiles(archive);
    return true;
}

void WriteLogConfig() {
    Data blob;
    blob.Assign(kLogConfigText, static_cast<int>(std::strlen(kLogConfigText)));
    WriteFile(blob, ConfigFolderPath(), "norvellog.conf");
}

void DeleteLogConfig() { DeleteFiles(LogConfigPath()); }

void UserFile::WriteUserFile(const std::string& userId) {
    SLOG(ZVF_LOG_DEBUG, "UserFile::WriteUserFile",
         "Contents of user file: " << userId << " in file: " << UserFilePath());
    Data blob;
    // The ID passes through the text conversion of WriteFile, so it is stored only up to its first
    // zero byte.
    blob.Assign(userId.data(), static_cast<int>(userId.size()));
    WriteFile(blob, ConfigFolderPath(), "userID");
}

void UserFile::RemoveUserFile() {
    const std::string path = UserFilePath();
    if (FileExists(path)) {
        if (::unlink(Native(path).c_str()) != 0)
            SLOG(ZVF_LOG_DEBUG, "UserFile::RemoveUserFile", "Could not remove " << path);
    } else {
        SLOG(ZVF_LOG_DEBUG, "UserFile::RemoveUserFile", "File does not exist.");
    }
}

// Empties the log folder and its subfolders of files but keeps the folders. Files that another
// holder has locked are left.
void DeleteAllLogs() {
    const std::string local = Env("LOCALAPPDATA");
    // With an empty variable the path would begin at "\Norvel", outside the user's own folder, so
    // nothing is deleted then.
    if (!local.empty()) DeleteFiles(local + "\\Norvel\\Tolq\\*");
}

}  // namespace solvark
