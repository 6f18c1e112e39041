// Out-of-process control of the in-memory device library: when
// BEXON_CONTROL_SOCKET names a path, the library serves line commands on a Unix
// socket there (mode 0600), so a script or the hosted-client tool can plug and
// unplug devices and script peak levels in a running program.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "bexon/Bexon.h"

namespace dqv {

class ControlServer {
public:
    // The library must outlive the server.
    ControlServer(Bexon& library, std::string path);
    ~ControlServer();
    bool listening() const { return fd_ >= 0; }

    // One command line in, one answer line out (no line end).
    static std::string execute(Bexon& library, const std::string& line);

private:
    void run();
    void serve(int client);

    Bexon& library_;
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace dqv
