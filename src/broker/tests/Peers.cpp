/*
 * Runs child processes as test peers and supplies temporary folders and unused loopback ports. A
 * Peer forks its command, reads the port the child announces on stdout, and on destruction
 * terminates and reaps it. A failed start does not throw; the port stays 0.
 */
#include "Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testpeers {

Peer::Peer(const std::vector<std::string>& argv, const std::string& portPrefix, int timeoutMs) {
    int fds[2];
    // Both pipe ends close at exec; the dup2 copy on descriptor 1 does not inherit the flag, so
    // the child keeps just its stdout.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        // The child leads its own group, so the destructor's signals also reach processes it
        // started.
        setpgid(0, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Without this the parent would hold a write end itself and never see end of file when the
    // child dies.
    close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) return;
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        std::size_t at = buffer.find(portPrefix);
        if (at != std::string::npos) {
            std::size_t end = buffer.find('\n', at);
            // A read may end inside the number: "PORT 50" followed by "123\n" must give 50123, so
            // parsing waits for the newline.
            if (end == std::string::npos) continue;
            port_ = std::atoi(buffer.substr(at + portPrefix.size(), end - at - portPrefix.size()).c_str());
            break;
        }
    }
}

Peer::~Peer() {
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        int status;
        // Allows about one second (50 times 20 ms) for SIGTERM before SIGKILL.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(20000);
        }
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (out_ >= 0) close(out_);
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/tolq-broker-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d == nullptr) throw std::runtime_error("mkdtemp");
    path_ = d;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

int closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string callServer() { return CALLSERVER; }

}  // namespace testpeers
