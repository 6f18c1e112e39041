// The stream object behind IStream: one named queue end, its data socket and
// the worker thread that follows the bus for it.
#pragma once

#include "ZmqUtil.h"
#include "brimlet/IStream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace QzcCommunication {

class TcStream final : public IStream {
public:
    // Throws zmq::error_t when the context or the first socket cannot be made.
    TcStream(const std::string& queueName, int direction, bool publish, bool callbackMode);
    ~TcStream();

    void RegisterObserver(IStreamObserver* observer) override;
    void UnregisterObserver(IStreamObserver* observer) override;
    bool IsAvailable() override;
    int Send(const char* data, int size) override;
    int Receive(char** data, int* size, int timeoutMs) override;

    int StartWorker();
    void StopWorker();
    // Closes the data socket; the stream takes no more traffic.
    void DropDataSocket();

private:
    void Run();
    void RunPass();
    // Acts on one notice; false when a channel-up step got no address and must be repeated.
    bool ActOnNotice(const std::string& notice);
    bool ChannelUpStep();
    void SetAvailable(bool available);
    // Worker only: waits, bounded, until a sending socket can take a message.
    void AwaitPeer();
    // now: this pass's clock reading, null when a busy pass did not read the clock.
    void WatchAgentProcess(bool idlePass, const std::chrono::steady_clock::time_point* now);
    // One message without waiting; false when there is none or on an error.
    static bool TakeMessage(const SocketPtr& socket, zmq::message_t& message);
    // One notice into the pending notice, without waiting.
    bool TakeNotice();

    bool RequestVirtualChannelStatus();
    std::string RequestQueueAddress();
    bool RequestQueueStatus();
    // Sends one request on a fresh REQ socket; the reply text, empty on failure.
    std::string Request(const std::string& text);

    SocketPtr ConnectSocket(const std::string& address, int type);
    SocketPtr BindSocket(const std::string& address, int type);

    void NotifyStateChange(bool available);
    void NotifyMessage(const char* data, int size);

    // Recursive so that an observer may call Send from inside a callback, even
    // when that Send reaches the failure threshold and notifies in turn.
    std::set<IStreamObserver*> observers_;
    std::recursive_mutex observerLock_;

    std::unique_ptr<std::thread> worker_;
    zmq::context_t context_;

    SocketPtr dataSocket_;
    std::string attachedAddress_;  // where dataSocket_ is bound or connected; both locks to write
    std::mutex socketLock_;
    std::mutex receiveLock_;

    std::mutex workerLock_;
    std::condition_variable startCondition_;
    bool started_ = false;

    const std::string queueName_;
    const int direction_;
    const int socketType_;
    const std::string socketTypeName_;
    const bool callbackMode_;
    std::atomic<bool> available_{false};
    const std::string queueKey_;
    std::string receiveBuffer_;
    std::atomic<bool> running_{false};
    std::string agentProcessId_;  // worker thread only
    int sendFailures_ = 0;        // socket lock
    std::atomic<bool> resend_{false};  // set and cleared under the socket lock

    // Worker state.
    SocketPtr notificationSocket_;
    std::string pendingNotice_;
    zmq::message_t message_;  // the pass's data message, reused from pass to pass
    int busyPasses_ = 0;      // passes that took a message since the clock was last read
    std::chrono::steady_clock::time_point lastProcessCheck_;
    std::chrono::steady_clock::time_point lastNoticeCheck_;
    std::vector<IStreamObserver*> messageSnapshot_;
};

}  // namespace QzcCommunication
