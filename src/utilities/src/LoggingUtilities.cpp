/*
 * Sets up the log file and lets a trigger file request a flush. FileWatcher polls a path on its
 * own thread and passes changes to its observer; FlushLogsObserver answers an appearance by
 * flushing the log and removing the file, which the watcher then sees as a disappearance. Start
 * and Stop belong to the owner's thread, Run to the watcher's.
 */
#include "utilities/LoggingUtilities.h"

#include "cantlow/ZvfLogger.h"
#include "win32/Environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc");
std::shared_ptr<Zvf::cantlow::LogController> controller = Zvf::cantlow::LogController::GetInstance();
const char* const kSource = "src\\utilities\\LoggingUtilities";
const char* const kFolder = "\\Norvel\\Tolq\\";

// Read as on Windows, where the variable is always set: unset here, the
// environment layer answers the XDG data folder.
std::string localAppData(bool* found) { return win32::getEnvironmentVariable("LOCALAPPDATA", found); }
}  // namespace

void TolqLogger_init() {
    std::string path = localAppData(nullptr) + kFolder + "qzc.log";
    ZvfLogger_initialize(path.c_str());
    ZVF_LOG_AT(logger, ZVF_LOG_FATAL, kSource, "TolqLogger_init",
               "*------------------------------------------------------*");
    ZVF_LOG_AT(logger, ZVF_LOG_FATAL, kSource, "TolqLogger_init", "Logging Started for Norvel Tolq");
}

std::string FlushLogsObserver::GetFileLocation() {
    bool found = false;
    std::string prefix = localAppData(&found);
    if (!found)
        ZVF_LOG_AT(logger, ZVF_LOG_ERROR, kSource, "FlushLogsObserver::GetFileLocation",
                   "HOME environment variable not defined");
    // The path is returned even when the variable was not found, built on whatever prefix came
    // back.
    return prefix + kFolder + "flush_qzc_logs";
}

void FlushLogsObserver::FileChanged(bool exists) {
    if (!exists) return;
    ZVF_LOG_AT(logger, ZVF_LOG_DEBUG, kSource, "FlushLogsObserver::FileChanged",
               "Flush logs file detected: " << 1);
    // Flushing comes before the removal, so the file's disappearance tells the person who created
    // it that this step is over.
    if (controller->isLogWritingEnabled()) controller->flush();
    std::string path = win32::toNativePath(GetFileLocation());
    // Only a regular file is a trigger; never remove anything else by that name.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is left in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

FileWatcher::FileWatcher(FileWatcherObserver* observer) : observer_(observer) {}

FileWatcher::~FileWatcher() {
    if (running_) Stop();
}

int FileWatcher::Start(const std::string& path) {
    if (path.empty() || !observer_) return -1;
    // These members are set before the thread starts because Run reads them at once.
    running_ = true;
    lastState_ = false;
    path_ = path;
    if (thread_.start(this) != 0) {
        running_ = false;
        return -1;
    }
    started_ = true;
    return 0;
}

// Run holds lock_ until it returns, so taking the lock waits for a running loop; join covers a
// thread that has not reached the lock yet. Do not call this from FileChanged, which runs on the
// thread being joined.
void FileWatcher::Stop() {
    running_ = false;
    lock_.lock();
    lock_.unlock();
    if (started_) {
        thread_.join();
        started_ = false;
    }
}

void FileWatcher::Run() {
    zvf::ScopedLock guard(lock_);
    lastState_ = FileExists(path_);
    observer_->FileChanged(lastState_);
    while (running_) {
        // After the first report only changes are passed on. A file that comes and goes between
        // two tests stays unnoticed.
        bool exists = FileExists(path_);
        if (exists && !lastState_) {
            lastState_ = true;
            observer_->FileChanged(true);
        } else if (!exists && lastState_) {
            lastState_ = false;
            observer_->FileChanged(false);
        }
        // Sleep in short steps so Stop does not wait a whole period.
        for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool FileWatcher::FileExists(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; fstat then examines
    // the very file that was opened.
    int fd = ::open(win32::toNativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}
