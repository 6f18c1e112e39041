/*
 * Lets the send thread block until the receive path sees the answer to its packet. The sender arms
 * an id with Expect, sends, then calls WaitForAck; CheckAck compares incoming payloads with that
 * id and wakes it. Both sides share one pending id, -1 when there is none, and one flag, guarded
 * by the mutex, so a single packet can be outstanding per object.
 */
#include "tavrel/tc/Acknowledgement.h"

#include <cstring>
#include <string>
#include <thread>

#include "cantlow/ZvfLogger.h"

namespace Tavrel {
namespace tc {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");
}

Acknowledgement& Acknowledgement::Instance() {
    static Acknowledgement* instance = new Acknowledgement();  // shared by both variants, never freed
    return *instance;
}

Acknowledgement::Acknowledgement(std::chrono::milliseconds timeout, std::chrono::milliseconds signalPause)
    : timeout_(timeout), signalPause_(signalPause) {}

void Acknowledgement::Expect(int messageId) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = messageId;
    signalled_ = false;
}

void Acknowledgement::Withdraw(int messageId) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id armed by someone else in the meantime stays untouched.
    if (pending_ != messageId) return;
    pending_ = -1;
    signalled_ = false;
}

int Acknowledgement::WaitForAck(int messageId) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Acknowledgement " << messageId << " expected.");
    std::unique_lock<std::mutex> lock(mutex_);
    // If Expect armed this id, the flag is kept: the answer may already be in, and clearing it
    // would cost a full time-out.
    if (pending_ != messageId) {
        pending_ = messageId;
        signalled_ = false;
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Waiting for an acknowledgement.");
    int result = 0;
    if (!condition_.wait_for(lock, timeout_, [this] { return signalled_; })) {
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "WaitForAck(" << messageId << ") timed out");
        result = kAckTimedOut;
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Acknowledgement event occured, continuing execution.");
    // Cleared after a time-out too, so a late answer finds nothing pending unless the same id is
    // armed again for a resend.
    pending_ = -1;
    signalled_ = false;
    return result;
}

int Acknowledgement::CheckAck(const uint8_t* payload, size_t length) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Checking packet for acknowledgement.");
    int id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = pending_;
        if (id == -1) {
            ZVF_LOG(logger, ZVF_LOG_TRACE, "No current pending acknowledgement.");
            return -1;
        }
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Currently waiting on an acknowledgement, checking if it's the correct one.");
    const std::string expected = std::to_string(id);
    // The whole text must match: for id 12, "12" passes while "1", "123" and "012" do not.
    if (length != expected.size() || (length > 0 && std::memcmp(payload, expected.data(), length) != 0)) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "A different ACK or other message has been recieved.");
        return -1;
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "The correct ACK has been recieved, notifying waiting thread.");
    // Sleeps without the lock, so the waiter can time out or another id can be armed meanwhile;
    // the id is therefore compared again below.
    if (signalPause_.count() > 0) std::this_thread::sleep_for(signalPause_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The wait may have timed out meanwhile; the answer then belongs to no send.
        if (pending_ == id) signalled_ = true;
    }
    condition_.notify_all();
    return 0;
}

void Acknowledgement::ClearCurrentAck() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_ == -1) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "No pending ack.");
        return;
    }
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Signalling ACK to clear the wait.");
    // The waiter gets 0, the same result as for a real acknowledgement.
    signalled_ = true;
    condition_.notify_all();
}

int Acknowledgement::PendingId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

}  // namespace tc
}  // namespace Tavrel
