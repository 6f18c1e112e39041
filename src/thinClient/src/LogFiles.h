// The file work behind the log collector's answers: the byte blob, file helpers,
// the archive parts made by the outside "collect-files" command, the detailed-
// logging configuration, the user-id file and the deletion of the logs.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace solvark {

// An owned byte blob; its content is always followed by one zero byte that is
// not counted.
class Data {
public:
    Data() = default;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    virtual ~Data();

    void Assign(const void* bytes, int count);
    void Clear();
    const char* Bytes() const { return bytes_; }
    int Count() const { return count_; }

private:
    char* bytes_ = nullptr;
    int count_ = 0;
    bool owns_ = false;
};

// Paths, in the system's own (backslash) form; an unset variable counts as empty.
std::string LogFolderPath();     // %LOCALAPPDATA%\Norvel\Tolq\ .
std::string ConfigFolderPath();  // %APPDATA%\Norvel\Orvaine\Virtualization\ .
std::string LogConfigPath();
std::string UserFilePath();
// The archive path expanded and made native; false when it would need more than
// 260 characters with its terminator.
bool ArchivePath(std::string& out);

void ReadFile(const std::string& path, Data& blob);
void WriteFile(const Data& blob, const std::string& folder, const std::string& name);
bool FileExists(const std::string& path);
// Deletes the files matching the last element (wildcards allowed) in the folder
// and its subfolders; files another process holds open for writing stay.
void DeleteFiles(const std::string& path);

class CollectLogs {
public:
    virtual ~CollectLogs() = default;
    // False when the archive path cannot be formed, or when Stop cut the run
    // short or came before it.
    bool GatherLogs(Data& blob, int part);
    // From any thread, for the program's stop: a command run in progress gets
    // SIGTERM in its process group, SIGKILL after kStopGrace; no later run starts.
    void Stop();

private:
    // False when Stop cut the run short or came before it.
    bool RunAndWait(const std::vector<std::string>& args);

    std::mutex mutex_;
    std::condition_variable ended_;
    bool stopping_ = false;
    pid_t running_ = -1;  // the command's process id, also its process group's
};

void WriteLogConfig();
void DeleteLogConfig();

class UserFile {
public:
    virtual ~UserFile() = default;
    void WriteUserFile(const std::string& userId);
    void RemoveUserFile();
};

void DeleteAllLogs();

// The built-in configuration text written by WriteLogConfig.
extern const char* const kLogConfigText;

}  // namespace solvark
