// The channel's send thread: runs work items one at a time, oldest first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavrel/Packetization.h"

namespace Tavrel {
namespace tc {

class Acknowledgement;

class WorkObject {
public:
    virtual ~WorkObject() = default;
    virtual void DoWork() = 0;
};

// One packet: sent through the host up to five times until it is acknowledged.
class DataWorker : public WorkObject {
public:
    static constexpr int kAttempts = 5;
    DataWorker(const uint8_t* data, int length, int messageId, Acknowledgement& ack);
    // Packet index of a message, written into the message's buffer just before it is sent.
    DataWorker(const PacketizedMessage& message, size_t index, Acknowledgement& ack);
    ~DataWorker() override;
    void DoWork() override;

private:
    std::vector<uint8_t> copy_;
    PacketizedMessage message_;
    size_t index_ = 0;
    const uint8_t* data_;
    int length_;
    int messageId_;
    Acknowledgement& ack_;
};

class WorkerThread {
public:
    WorkerThread();
    ~WorkerThread();  // stops and joins
    void Start();
    void Stop();
    void AddWork(std::unique_ptr<WorkObject> item);
    void ResetQueue();
    size_t QueueLength();

private:
    int DoWork();

    std::deque<std::unique_ptr<WorkObject>> queue_;
    std::mutex mutex_;
    std::thread thread_;
    std::condition_variable condition_;
    std::atomic<bool> running_{false};
};

}  // namespace tc
}  // namespace Tavrel
