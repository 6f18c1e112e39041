// Polls one file once a second and reports when it appears or goes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Tavrel {
namespace tc {

class FileWatcherObserver {
public:
    virtual void FileChanged(bool exists) = 0;
    virtual ~FileWatcherObserver() = default;
};

// Flushes the log when the trigger file "flush_channel_logs" appears, then deletes it.
class FlushLogsObserver : public FileWatcherObserver {
public:
    void FileChanged(bool exists) override;
    std::string GetFileLocation();
};

class FileWatcher {
public:
    explicit FileWatcher(FileWatcherObserver* observer, int pollMs = 1000);
    ~FileWatcher();
    int Start(const std::string& path);
    void Stop();
    static bool FileExists(const std::string& path);

private:
    void Run();

    bool running_ = false;
    bool lastExists_ = false;
    std::string path_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    FileWatcherObserver* observer_;
    int pollMs_;
};

// Log file path of the plug-in under LOCALAPPDATA.
std::string ChannelLogFilePath();

}  // namespace tc
}  // namespace Tavrel
