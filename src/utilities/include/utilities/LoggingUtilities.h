// Log set-up of qzc and the flush trigger: a support person creates the file
// "flush_qzc_logs" beside the log, the log is flushed and the file removed.
#pragma once

#include "zvf/Mutex.h"
#include "zvf/Thread.h"

#include <atomic>
#include <string>

// Opens "%LOCALAPPDATA%\Norvel\Tolq\qzc.log" and writes the banner.
void TolqLogger_init();

class FileWatcherObserver {
public:
    virtual ~FileWatcherObserver() = default;
    virtual void FileChanged(bool exists) = 0;
};

class FlushLogsObserver : public FileWatcherObserver {
public:
    void FileChanged(bool exists) override;
    // "%LOCALAPPDATA%\Norvel\Tolq\flush_qzc_logs".
    std::string GetFileLocation();
};

// Tests a path once a second on its own thread and tells the observer when a
// file appears or goes (and once at start, with whatever it found).
class FileWatcher : public zvf::Runnable {
public:
    explicit FileWatcher(FileWatcherObserver* observer);
    ~FileWatcher() override;

    // 0 started; -1 with an empty path, without observer or when the thread fails.
    int Start(const std::string& path);
    void Stop();
    void Run();
    void run() override { Run(); }

    // True for a regular file that can be opened for reading; a folder of that
    // name is not a trigger.
    static bool FileExists(const std::string& path);

private:
    std::atomic<bool> running_{false};
    bool lastState_ = false;
    bool started_ = false;
    std::string path_;
    zvf::Thread thread_;
    zvf::Mutex lock_;
    FileWatcherObserver* observer_;
};
