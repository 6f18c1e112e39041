/*
 * Sends packets one after another on a thread of its own. AddWork queues an item and wakes the
 * thread, which takes items from the front and runs them without holding the queue's mutex. A
 * DataWorker arms its id, sends through the host link and waits for the acknowledgement, so the
 * next packet does not start until this one is answered, given up or refused by a closed link.
 */
#include "tavrel/tc/WorkerThread.h"

#include "cantlow/ZvfLogger.h"
#include "tavrel/tc/Acknowledgement.h"
#include "tavrel/tc/HostLink.h"

namespace Tavrel {
namespace tc {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");
}

// Copies the bytes, so the caller's buffer may go at once. data_ can point into copy_ because
// copy_ is declared, and so initialised, first.
DataWorker::DataWorker(const uint8_t* data, int length, int messageId, Acknowledgement& ack)
    : copy_(data, data + length), data_(copy_.data()), length_(length), messageId_(messageId), ack_(ack) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "DataWorker::DataWorker( " << static_cast<const void*>(data) << ", " << length
                                                             << ", 1, " << messageId << ")");
}

// Copies no packet bytes: data_ points into the message's buffer, which DoWork fills for this
// index.
DataWorker::DataWorker(const PacketizedMessage& message, size_t index, Acknowledgement& ack)
    : message_(message),
      index_(index),
      data_(message.PacketData(index)),
      length_(static_cast<int>(message.PacketLength(index))),
      messageId_(static_cast<int>(message.messageId)),
      ack_(ack) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "DataWorker::DataWorker( " << static_cast<const void*>(data_) << ", " << length_
                                                             << ", 1, " << messageId_ << ")");
}

DataWorker::~DataWorker() { ZVF_LOG(logger, ZVF_LOG_TRACE, "DataWorker::~DataWorker()"); }

void DataWorker::DoWork() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "DataWorker::DoWork()");
    // The packet before has been sent (or given up): its bytes may now be overwritten.
    if (message_.bytes) message_.WritePacket(index_);
    // Starting as timed out lets the first attempt run. With one-second waits an unanswered packet
    // holds the queue for about five seconds.
    int result = kAckTimedOut;
    for (int attempt = 0; attempt < kAttempts && result == kAckTimedOut; ++attempt) {
        // The id is armed before the packet leaves: a peer may answer before the
        // callback returns.
        ack_.Expect(messageId_);
        if (!SendThroughHost(data_, length_)) {
            // The host has shut the channel down: this packet goes nowhere.
            ack_.Withdraw(messageId_);
            break;
        }
        result = ack_.WaitForAck(messageId_);
    }
    // WaitForAck or Withdraw has normally cleared the id already, and this then does nothing but
    // log.
    ack_.ClearCurrentAck();
}

WorkerThread::WorkerThread() { ZVF_LOG(logger, ZVF_LOG_TRACE, "WorkerThread()"); }

// Stop only signals, so the join here waits for the running item and for whatever is still queued.
WorkerThread::~WorkerThread() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void WorkerThread::Start() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "WorkerThread::Start()");
    // Set before the thread exists, or its loop could end at once. Start must not be called again
    // on the same object, since assigning to a joinable std::thread terminates the process.
    running_ = true;
    thread_ = std::thread([this] { DoWork(); });
}

void WorkerThread::Stop() {
    {
        // Changing the flag under the mutex keeps the wake-up from falling between the worker's
        // check and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Sending signal to wake the work thread.");
    condition_.notify_all();
}

void WorkerThread::AddWork(std::unique_ptr<WorkObject> item) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "WorkerThread::AddWork()");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "About to aquire lock for mutex at AddWork()...");
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(item));
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Size of work queue after adding an item: " << queue_.size());
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Signal mutex at AddWork()...");
    condition_.notify_all();
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Unlock mutex at AddWork()...");
}

void WorkerThread::ResetQueue() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "WorkerThread::ResetQueue()");
    // The items are destroyed after the lock is released. One that is already running has left the
    // queue and is not affected.
    std::deque<std::unique_ptr<WorkObject>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(queue_);
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Reset the work queue.");
}

size_t WorkerThread::QueueLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

int WorkerThread::DoWork() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "WorkerThread::DoWork()");
    while (running_) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "About to lock work mutex at DoWork()...");
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Items queued before the thread got here are found without a wait, as their
            // notification has already passed.
            if (!queue_.empty()) {
                ZVF_LOG(logger, ZVF_LOG_TRACE,
                        "The work queue is not empty, emptying it before waiting for it to be filled.");
            } else {
                ZVF_LOG(logger, ZVF_LOG_TRACE, "work Mutex locked at DoWork(), waiting for condition...");
                condition_.wait(lock, [this] { return !queue_.empty() || !running_; });
                ZVF_LOG(logger, ZVF_LOG_TRACE, "work Mutex locked at DoWork(), END waiting for condition");
            }
        }
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Received a signal, about to empty the queue.");
        // Does not look at running_: after Stop the remaining items still run, quickly if the host
        // link is closed, since each send is then refused.
        for (;;) {
            std::unique_ptr<WorkObject> item;
            ZVF_LOG(logger, ZVF_LOG_TRACE, "Aquire mutex at DoWork()...");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) break;
                // Taken out under the lock but run outside it, so AddWork does not have to wait
                // seconds for an acknowledgement.
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            ZVF_LOG(logger, ZVF_LOG_TRACE, "Releasing mutex at DoWork()...");
            item->DoWork();
            item.reset();
            // QueueLength locks the mutex itself, so it must not be held here.
            ZVF_LOG(logger, ZVF_LOG_TRACE, "Size of work queue after completing an item: " << QueueLength());
        }
    }
    return 0;
}

}  // namespace tc
}  // namespace Tavrel
