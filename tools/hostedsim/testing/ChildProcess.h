// A child program driven over its stdin and stdout, one line at a time; for tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// Starts a program with pipes on its stdin and stdout and talks to it in lines. Send writes a
// line; ReadLine collects output in a buffer and hands it out line by line, and Expect builds on
// it to skip ahead to a wanted line. Stop ends and reaps the child, and the destructor calls it
// too.
extern char** environ;

class ChildProcess {
public:
    // argv[0] must be a path, as PATH is not searched. If the pipes or the spawn fail, pid_ stays
    // or becomes -1 and Running() is false.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of other children; an inherited write end would stop
        // this child from ever seeing the end of its stdin. The copies made onto 0 and 1 stay open
        // in the child.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed here in the parent by now, so reading reports the end once
        // the child's side is closed.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ChildProcess() { Stop(); }

    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    void Send(const std::string& line) {
        std::string l = line + "\n";
        if (stdin_ >= 0) (void)!::write(stdin_, l.data(), l.size());
    }

    // The next line, or "" after the time-out or at the end of the output.
    std::string ReadLine(int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Serves buffered lines first: one read may bring "A\nB\n", which answers two calls.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            // An unfinished line stays in the buffer for the next call.
            if (left <= 0 || stdout_ < 0) return "";
            pollfd p{stdout_, POLLIN, 0};
            // Goes round to work out the time left again, so an interrupted poll does not lengthen
            // the wait.
            if (::poll(&p, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t r = ::read(stdout_, chunk, sizeof chunk);
            if (r <= 0) {
                ::close(stdout_);
                stdout_ = -1;
                return "";
            }
            buffer_.append(chunk, static_cast<size_t>(r));
        }
    }

    // Reads lines until one starts with the prefix; returns it, or "" on time-out.
    std::string Expect(const std::string& prefix, int timeoutMs = 10000) {
        // One deadline covers all lines read; lines that do not match are thrown away.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return "";
            std::string line = ReadLine(left);
            if (line.compare(0, prefix.size(), prefix) == 0) return line;
            // An empty string can also be a blank line from the child, so only a closed stdout
            // ends the search early.
            if (line.empty() && stdout_ < 0) return "";
        }
    }

    // Closes stdin, waits a little for the child to end, then kills it.
    int Stop(int graceMs = 3000) {
        // A repeated call returns the stored exit code, so the destructor does nothing after an
        // explicit Stop.
        if (pid_ <= 0) return exitCode_;
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10000);
        }
        pid_ = -1;
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
        // A child ended by a signal, including the kill above, gives -1.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int exitCode_ = -1;
    std::string buffer_;
};
