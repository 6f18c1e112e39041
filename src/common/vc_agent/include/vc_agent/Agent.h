// The thin client's channel agent: handshake with the hosted desktop's agent,
// named queues between local streams and the channel, and the INFO notices.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VCProtocol.pb.h"
#include "tavrel/VirtualChannel.h"
#include "vc_agent/ZmqHelpers.h"

namespace VirtualChannelAgent {

constexpr const char* kInfoQueueName = "InfoQ";
constexpr const char* kInfoQueueAddress = "tcp://127.0.0.1:5559";

class Agent : public Tavrel::Observer {
public:
    struct Queue {
        std::string name;
        int type = -1;  // this agent's own socket type
        std::string address;
        SocketPtr socket;
        std::mutex socketMutex;  // the processing thread and deliveries share the socket
        std::atomic<bool> running{false};
        std::atomic<bool> readyToReceive{true};
        std::atomic<bool> finished{false};
        // A reading queue's socket has a stream at its other end (handshake done).
        std::atomic<bool> peerAttached{false};
        bool started = false;  // guarded by the agent's startedMutex_
        std::shared_ptr<std::thread> thread;  // guarded by the agent's queuesMutex_
        // Cuts a processing thread's wait short when it is to stop; -1 for queues
        // without a thread, or if none could be made. Set before the queue is shared.
        int wakeFd = -1;
        uint64_t serial = 0;  // creation order
        void Wake() const {
            const uint64_t one = 1;
            if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
        }
        Queue() = default;
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;
        ~Queue() {
            if (wakeFd >= 0) ::close(wakeFd);
        }
    };
    typedef std::shared_ptr<Queue> QueuePtr;

    Agent(Tavrel::VirtualChannel* channel, const std::string& name);
    ~Agent() override;

    void OnVirtualChannelReceiveData(const uint8_t* data, size_t length) override;
    void OnVirtualChannelAvailabilityChange(bool available) override;
    void OnVirtualChannelShutdown() override;

    bool IsConnected() const { return connected_.load(); }
    void SetVirtualChannel(Tavrel::VirtualChannel* channel);
    void requestConnect();
    void requestDisconnect();
    void setConnected();
    void setDisconnected();
    int SendToChannel(const Message& message);
    static void LogBinaryData(const uint8_t* data, unsigned size);

    bool RegisterQueue(std::string& address, int type, const std::string& name);
    std::string RecommendAddress(int type, const std::string& name);
    bool IsQueueRoutable(int type, const std::string& name);
    QueuePtr CreateInternalQueue(int type, const std::string& name, const std::string& address);
    void DeleteInternalQueue(int type, const std::string& name);
    QueuePtr FindQueue(int type, const std::string& name);
    // The address of a queue a binding stream may register again without a new
    // one: it is in the table and its processing thread has not ended. Empty
    // when there is none. type is the local stream's socket type.
    std::string ReusableQueueAddress(int type, const std::string& name);

    void sendWritingDesktopChanged(const std::string& value);
    void sendDetailedLoggingLevel(const std::string& value);
    void sendFlushLogs();

    // Queues one agent keeps at most (the INFO queue aside).
    static constexpr size_t kMaxQueues = 256;
    size_t QueueCount();
    // Whether the queue of a local stream of this type and name exists or can be made,
    // releasing queues the peer never confirmed if the table is full.
    bool HasRoomForQueue(int type, const std::string& name);

    // The port counter shared by every agent of the process.
    static void SetNextPort(uint16_t port);

private:
    static std::string Key(const std::string& name, int type);
    // A queue's record can be kept when its thread has not ended (or was never started).
    static bool IsLive(const Queue& queue);
    // Joins the stopped threads that have ended meanwhile.
    void ReapOrphans();
    void StartQueueProcessor(const QueuePtr& queue);
    void ProcessingThread(QueuePtr queue, ContextPtr context);
    // Takes the payload over when it can; the caller does not use it again.
    void ProcessRoutableMessage(std::string& data, const QueuePtr& queue);
    void SendMessageToChanneAboutQueue(ControlOperation op, int type, const std::string& name);
    void notifyInfoQ(const std::string& text);
    void RestartAllQueues(const std::string& trigger);
    void OnQueueRecord(Message& message);
    void OnLogConf(const Message& message);
    void StopThread(const QueuePtr& queue, int waitMs);
    bool IsCurrent(const QueuePtr& queue);
    // Below kMaxQueues, releasing queues the peer never confirmed if need be.
    bool MakeRoomForQueue();
    void ReleaseUnroutedQueue(int type, const std::string& name);
    void OnQueueSocketEvent(const QueuePtr& queue, zmq::socket_t& monitor);
    void NotifyQueueUp(const QueuePtr& queue);

    std::recursive_mutex channelMutex_;
    Tavrel::VirtualChannel* channel_ = nullptr;  // guarded by channelMutex_
    std::atomic<bool> available_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> terminating_{false};
    ContextPtr context_;
    std::map<std::string, QueuePtr> queues_;
    std::mutex queuesMutex_;
    std::mutex addressMutex_;
    std::mutex processorMutex_;
    std::condition_variable processorStarted_;
    std::mutex startedMutex_;
    std::string logPrefix_;
    std::mutex routingMutex_;
    std::mutex infoMutex_;
    std::mutex orphansMutex_;
    std::vector<QueuePtr> orphans_;  // queues whose stopped thread is not joined yet
};

}  // namespace VirtualChannelAgent
