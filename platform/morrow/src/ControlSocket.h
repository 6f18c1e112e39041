// Out-of-process control of the call-control stand-in: when MORROW_CONTROL_SOCKET
// names a path, each manager serves line commands on a Unix socket there, so a
// script or the hosted-client tool can play the call server's side (offer a
// call, hang up from the far end) and drive the softphone's calls the way the
// server's remote call control would.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "morrow/CallControl.h"

namespace mrw {
namespace engine {

class ControlServer {
public:
    ControlServer(std::weak_ptr<CallControlManager> manager, std::string path);
    ~ControlServer();
    bool listening() const { return fd_ >= 0; }

    // One command line in, one answer line out (no line end). Public for tests.
    static std::string execute(const CallControlManagerPtr& manager, const std::string& line);

private:
    void run();
    void serve(int client);

    std::weak_ptr<CallControlManager> manager_;
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace engine
}  // namespace mrw
