/*
 * Runs a thread that polls one path and tells an observer its state at the start and after each
 * change. The observer used for the log flushes it when the trigger file exists and then deletes
 * the file, which the next poll reports as gone. Callbacks run on the polling thread without the
 * mutex held.
 */
#include "tavrel/tc/FileWatcher.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "cantlow/ZvfLogger.h"
#include "win32/Environment.h"

namespace Tavrel {
namespace tc {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");
std::shared_ptr<Zvf::cantlow::LogController> const g_controller = Zvf::cantlow::LogController::GetInstance();
}  // namespace

std::string ChannelLogFilePath() {
    return win32::toNativePath(win32::getEnvironmentVariable("LOCALAPPDATA") + "\\Norvel\\Tolq\\VirtualChannel.log");
}

std::string FlushLogsObserver::GetFileLocation() {
    bool found = false;
    std::string prefix = win32::getEnvironmentVariable("LOCALAPPDATA", &found);
    // Without LOCALAPPDATA the path is still built, only with no prefix.
    if (!found || prefix.empty()) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "HOME environment variable not defined");
        prefix.clear();
    }
    return win32::toNativePath(prefix + "\\Norvel\\Tolq\\" + "flush_channel_logs");
}

void FlushLogsObserver::FileChanged(bool exists) {
    if (!exists) return;
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Flush logs file detected: " << 1);
    if (g_controller->isLogWritingEnabled()) g_controller->flush();
    std::remove(GetFileLocation().c_str());
}

FileWatcher::FileWatcher(FileWatcherObserver* observer, int pollMs) : observer_(observer), pollMs_(pollMs) {}

FileWatcher::~FileWatcher() { Stop(); }

int FileWatcher::Start(const std::string& path) {
    // A thread that Stop has not yet joined blocks a second Start; after Stop the watcher can be
    // started again.
    if (path.empty() || observer_ == nullptr || thread_.joinable()) return -1;
    running_ = true;
    lastExists_ = false;
    path_ = path;
    thread_ = std::thread([this] { Run(); });
    return 0;
}

void FileWatcher::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    // Waits for a callback in progress, so Stop must not be called from FileChanged.
    if (thread_.joinable()) thread_.join();
}

bool FileWatcher::FileExists(const std::string& path) {
    struct stat st;
    // Directories and files that cannot be opened for reading count as absent.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path);
    return in.good();
}

void FileWatcher::Run() {
    lastExists_ = FileExists(path_);
    observer_->FileChanged(lastExists_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        // File access and the callback run unlocked, so that Stop can set its flag meanwhile.
        lock.unlock();
        const bool now = FileExists(path_);
        if (now != lastExists_) {
            lastExists_ = now;
            observer_->FileChanged(now);
        }
        lock.lock();
        if (!running_) break;
        wake_.wait_for(lock, std::chrono::milliseconds(pollMs_), [this] { return !running_; });
    }
}

}  // namespace tc
}  // namespace Tavrel
