/*
 * Starts, kills and lists processes through posix_spawn, pidfds and /proc. createProcess fills a
 * handle with the pid and a pidfd; terminateProcess acts through the pidfd, and closeProcess ends
 * the handle's use. Foreground requests are only counted.
 */
#include "win32/Process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace win32 {

namespace {
std::atomic<int> gForeground{0};
}

bool createProcess(const std::vector<std::string>& argv, ProcessHandle& out) {
    if (argv.empty()) {
        errno = EINVAL;
        return false;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null. The other pointers refer to the
    // caller's strings, which outlive the call.
    args.push_back(nullptr);
    // A new process starts as on Windows: no signal blocked or ignored, whatever
    // the calling thread holds (qzc blocks SIGTERM in its threads).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The first argument is used as a path as it stands; PATH is not searched.
    int rc = posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error code and need not set errno, so it is copied for callers
        // that read errno.
        errno = rc;
        return false;
    }
    out.pid = pid;
    // If this fails the descriptor is -1 and the call still succeeds; terminateProcess then
    // returns false for the handle.
    out.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return true;
}

bool terminateProcess(const ProcessHandle& process) {
    if (process.pidfd < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, process.pidfd, SIGKILL, nullptr, 0) == 0;
}

void closeProcess(ProcessHandle& process) {
    // Collects the exit status if the child has already ended, and does not wait for one still
    // running.
    if (process.pid > 0) ::waitpid(process.pid, nullptr, WNOHANG);
    if (process.pidfd >= 0) ::close(process.pidfd);
    // Resetting the handle keeps a second close from touching a descriptor number that may since
    // belong to something else.
    process = ProcessHandle{};
}

bool enumProcesses(std::vector<std::pair<int, std::string>>& processes) {
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    processes.clear();
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries of /proc that are not plain process numbers.
        if (pid <= 0 || *end) continue;
        std::string base = "/proc/" + std::string(e->d_name);
        // Kept when the exe link cannot be read, as for kernel threads or processes of other
        // users.
        std::string name = "<unknown>";
        char buf[4096];
        ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
        if (n > 0) {
            std::string path(buf, static_cast<size_t>(n));
            // Linux adds this to the link once the file is unlinked; /opt/app (deleted) is listed
            // as app.
            const std::string deleted = " (deleted)";
            if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
                path.resize(path.size() - deleted.size());
            size_t slash = path.rfind('/');
            name = slash == std::string::npos ? path : path.substr(slash + 1);
        }
        processes.emplace_back(static_cast<int>(pid), name);
    }
    ::closedir(d);
    return true;
}

void requestForegroundWindow(const std::string&) { ++gForeground; }
int foregroundRequests() { return gForeground.load(); }

}  // namespace win32
