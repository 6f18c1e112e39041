// Stop-and-wait acknowledgements: the send thread waits, the receive path signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Tavrel {
namespace tc {

constexpr int kAckTimedOut = 138;

class Acknowledgement {
public:
    static Acknowledgement& Instance();

    explicit Acknowledgement(std::chrono::milliseconds timeout = std::chrono::seconds(1),
                             std::chrono::milliseconds signalPause = std::chrono::milliseconds(5));

    // Records the awaited id before the packet leaves, so that a fast answer is not missed.
    void Expect(int messageId);
    // Takes back an Expect whose packet never left.
    void Withdraw(int messageId);
    // 0 when acknowledged or released, kAckTimedOut when the time-out passed.
    int WaitForAck(int messageId);
    // 0 when the payload is the decimal text of the awaited id, -1 otherwise.
    int CheckAck(const uint8_t* payload, size_t length);
    void ClearCurrentAck();
    int PendingId();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    int pending_ = -1;
    bool signalled_ = false;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds signalPause_;
};

}  // namespace tc
}  // namespace Tavrel
