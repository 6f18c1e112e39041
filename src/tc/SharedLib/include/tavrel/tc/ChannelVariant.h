// The two channel variants: the same behaviour with the constants of their host.
#pragma once

#include <atomic>
#include <memory>

#include "tavrel/Packetization.h"
#include "tavrel/VirtualChannel.h"
#include "tavrel/tc/Acknowledgement.h"
#include "tavrel/tc/WorkerThread.h"

namespace VirtualChannelAgent {
// Declarations are enough here, since a shared_ptr member may name an incomplete type; users of
// this header need not see the agent's own.
class Agent;
class CommandQueue;
}  // namespace VirtualChannelAgent

namespace Tavrel {
namespace tc {

constexpr const char* kCommandQueueAddress = "tcp://127.0.0.1:5558";

// Only the two derived classes can construct it, and they supply nothing but constants. The type
// number also decides the log texts and what Shutdown does when no observer is set.
class ChannelVariant : public VirtualChannel, public PacketizationObserver {
public:
    ~ChannelVariant() override;

    int GetMaxPacketSize() override { return maxPacketSize_; }
    int SendData(const uint8_t* data, int length) override;
    // There is a single slot: adding an observer replaces the one before. The channel does not own
    // it.
    void AddObserver(Observer* observer) override;
    void RemoveObserver(Observer* observer) override;
    int GetType() override;
    void Reset() override;

    void OnFullPacketReceived(const uint8_t* data, size_t length) override;

    int ReceiveData(const uint8_t* data, int length);
    int Shutdown();
    // Makes the agent and the command queue where none exist.
    int StartAgent(const char* commandQueueAddress = kCommandQueueAddress);

    Observer* CurrentObserver() const { return observer_.load(); }
    bool HasAgent() const { return agent_ != nullptr; }

protected:
    ChannelVariant(int type, int maxPacketSize, Acknowledgement& ack);
    const char* Name() const { return type_ == kCitrixType ? "CitrixVirtualChannel" : "VMWareVirtualChannel"; }
    static constexpr int kCitrixType = 1;

private:
    const int type_;
    const int maxPacketSize_;
    // Held by reference, so it must outlive the channel. By default channels share one instance.
    Acknowledgement& ack_;
    WorkerThread worker_;
    // Atomic because a thread delivering a message may read it while another sets or clears it.
    std::atomic<Observer*> observer_{nullptr};
    Packetization packetizer_;
    std::shared_ptr<VirtualChannelAgent::Agent> agent_;
    std::shared_ptr<VirtualChannelAgent::CommandQueue> commandQueue_;
};

class CitrixVirtualChannel : public ChannelVariant {
public:
    explicit CitrixVirtualChannel(Acknowledgement& ack = Acknowledgement::Instance());
};

class VMWareVirtualChannel : public ChannelVariant {
public:
    explicit VMWareVirtualChannel(Acknowledgement& ack = Acknowledgement::Instance());
};

}  // namespace tc
}  // namespace Tavrel
