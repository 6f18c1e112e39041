// A real broker and hosted-client endpoint over in-process streams, registering
// through the call-control stand-in against the call server on loopback.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"
#include "QZCCComponent.h"
#include "QzCCBroker.h"
#include "brimlet/IStream.h"
#include "devicemgr/StreamFactory.h"
#include "morrow/Control.h"
#include "zvf/SecureString.h"

namespace frontends {

// Deadlines bound a fault only; sanitizer builds run several times slower.
#if defined(TOLQ_SANITIZED)
constexpr int kDeadlineScale = 4;
#else
constexpr int kDeadlineScale = 1;
#endif

// Polls until the condition holds or the deadline (about ten seconds, scaled) has passed.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs) * kDeadlineScale;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Streams that are always available and swallow what is sent.
class QuietStream final : public QzcCommunication::IStream {
public:
    explicit QuietStream(int direction) : direction_(direction) {}
    void RegisterObserver(QzcCommunication::IStreamObserver*) override {}
    void UnregisterObserver(QzcCommunication::IStreamObserver*) override {}
    bool IsAvailable() override { return true; }
    int Send(const char*, int) override {
        return direction_ == QzcCommunication::STREAM_SEND ? 0 : QzcCommunication::STREAM_NOT_ALLOWED;
    }
    int Receive(char**, int*, int) override { return QzcCommunication::STREAM_NOT_ALLOWED; }

private:
    int direction_;
};

class QuietStreamFactory : public devicemgr::StreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char*, int direction, bool, bool) override {
        *stream = new QuietStream(direction);
        return 0;
    }
    void releaseStream(QzcCommunication::IStream* stream) override { delete static_cast<QuietStream*>(stream); }
};

struct Rig {
    Rig() {
        // Stored records and logs go to a folder of the test's own.
        setenv("APPDATA", dir.path().c_str(), 1);
        setenv("LOCALAPPDATA", dir.path().c_str(), 1);
        broker.reset(new tolq::qzc::QzCCBroker(&streams));
        component.reset(new QZCCComponent(broker.get(), &streams));
    }
    ~Rig() {
        // No library event may be on its way while the broker goes.
        mrw::control::waitForEvents(manager());
        component.reset();
        broker.reset();
    }
    mrw::CallControlManagerPtr manager() { return broker->getCallControlManager(); }

    // Starts the call server and registers the device; false when that did not happen.
    bool registerDevice(const std::string& device = "SEPFRONT01", const std::vector<std::string>& serverArgs = {}) {
        startCallServer(serverArgs);
        if (!server->ok()) return false;
        broker->setStorageHelper();
        broker->receivedConnectionInfo("127.0.0.1", device, zvf::SecureString(), zvf::SecureString(),
                                       zvf::SecureString(), false);
        return eventually([this] { return broker->isRegistered(); });
    }
    // serverArgs: more options of the call server (the line's texts, for one).
    void startCallServer(const std::vector<std::string>& serverArgs = {}) {
        if (server) return;
        std::vector<std::string> argv{"python3", testpeers::callServer(), "--port", "0", "--quiet"};
        argv.insert(argv.end(), serverArgs.begin(), serverArgs.end());
        if (std::find(serverArgs.begin(), serverArgs.end(), "--line") == serverArgs.end())
            argv.insert(argv.end(), {"--line", "4711"});
        server.reset(new testpeers::Peer(argv, "PORT "));
        if (server->ok()) mrw::control::setConfigServer(manager(), "http", server->port());
    }

    testpeers::TempDir dir;
    QuietStreamFactory streams;
    std::unique_ptr<tolq::qzc::QzCCBroker> broker;
    std::unique_ptr<QZCCComponent> component;
    std::unique_ptr<testpeers::Peer> server;
};

}  // namespace frontends
