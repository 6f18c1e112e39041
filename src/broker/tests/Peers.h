// Real peers for the tests: child processes on loopback, stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testpeers {

class Peer {
public:
    // Starts argv and waits (up to timeoutMs) for a stdout line holding
    // portPrefix followed by the port number.
    Peer(const std::vector<std::string>& argv, const std::string& portPrefix, int timeoutMs = 10000);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    int port() const { return port_; }
    bool ok() const { return port_ > 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A loopback port that nothing listens on.
int closedPort();

std::string callServer();

}  // namespace testpeers
