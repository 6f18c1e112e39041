// Built with ThreadSanitizer: stream workers that report availability the moment
// an observer registers, as the channel's streams do, while the component is
// still making its other streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QZCCComponent.h"
#include "QzCCBroker.h"
#include "devicemgr/StreamFactory.h"
#include "win32/DataProtection.h"

namespace {

class EagerStream final : public QzcCommunication::IStream {
public:
    // Joins workers left over when the observer was never unregistered; destroying a joinable
    // std::thread would end the process.
    ~EagerStream() {
        for (auto& t : workers_) t.join();
    }
    // The stream's worker tells the new observer at once, on its own thread.
    void RegisterObserver(QzcCommunication::IStreamObserver* o) override {
        std::lock_guard<std::mutex> g(m_);
        observer_ = o;
        // The worker uses its captured pointer, not observer_, so it needs no lock and may call
        // back before this method returns.
        workers_.emplace_back([this, o] { o->OnStreamStateChange(this, true); });
    }
    void UnregisterObserver(QzcCommunication::IStreamObserver*) override {
        // Moving the threads out under the lock and joining them after it keeps a callback that
        // needs m_ from deadlocking. Once this returns, no joined worker can still call the
        // observer; a worker must not call this itself, as it would join its own thread.
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> g(m_);
            observer_ = nullptr;
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }
    bool IsAvailable() override { return true; }
    int Send(const char*, int) override { return QzcCommunication::STREAM_OK; }
    int Receive(char**, int*, int) override { return QzcCommunication::STREAM_NOT_ALLOWED; }

private:
    std::mutex m_;
    QzcCommunication::IStreamObserver* observer_ = nullptr;
    std::vector<std::thread> workers_;
};

class EagerStreams : public devicemgr::StreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char*, int, bool, bool) override {
        std::lock_guard<std::mutex> g(m_);
        streams_.push_back(std::make_unique<EagerStream>());
        *stream = streams_.back().get();
        return QzcCommunication::STREAM_OK;
    }
    // Does nothing: the factory owns its streams until it is destroyed, so pointers already handed
    // out stay valid across rounds.
    void releaseStream(QzcCommunication::IStream*) override {}

private:
    std::mutex m_;
    std::vector<std::unique_ptr<EagerStream>> streams_;
};

TEST(StreamStartup, ComponentMakesItsStreamsWhileWorkersAlreadyReport) {
    char pattern[] = "/tmp/broker-tsan-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // Set before the broker exists, so that paths expanded from these variables land in the
    // temporary folder.
    setenv("APPDATA", dir.c_str(), 1);
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    win32::setDataProtectionKeyFile(dir + "/protection.key");
    EagerStreams streams;
    // There are no assertions: a race shows up as a ThreadSanitizer report, and five rounds give
    // the thread timing more chances to vary.
    for (int round = 0; round < 5; ++round) {
        auto broker = std::make_unique<tolq::qzc::QzCCBroker>(&streams);
        auto component = std::make_unique<QZCCComponent>(broker.get(), &streams);
        // The component goes first because it was given a raw pointer to the broker.
        component.reset();
        broker.reset();
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
