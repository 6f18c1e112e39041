/*
 * Carries messages over a channel as packets, for two hosts that differ in type number and packet
 * size. SendData cuts a message into packets and queues one DataWorker for each on the worker
 * thread. In the other direction ReceiveData takes one packet, offers its payload to the
 * acknowledgement check first and gives the rest to reassembly, which hands each complete message
 * to OnFullPacketReceived and so to the observer. The agent and command queue exist only between
 * StartAgent and Shutdown or destruction.
 */
#include "tavrel/tc/ChannelVariant.h"


#include "cantlow/ZvfLogger.h"
#include "vc_agent/ChannelAgentHooks.h"

namespace Tavrel {
namespace tc {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");
}

ChannelVariant::ChannelVariant(int type, int maxPacketSize, Acknowledgement& ack)
    : type_(type), maxPacketSize_(maxPacketSize), ack_(ack), packetizer_(maxPacketSize, this) {
    if (type_ == kCitrixType)
        ZVF_LOG(logger, ZVF_LOG_TRACE, "CitrixVirtualChannel()");
    else
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "VMWareVirtualChannel()");
    // Started in the body, when all members have been constructed.
    worker_.Start();
}

ChannelVariant::~ChannelVariant() {
    commandQueue_.reset();
    agent_.reset();
}

CitrixVirtualChannel::CitrixVirtualChannel(Acknowledgement& ack) : ChannelVariant(1, 4992, ack) {}
VMWareVirtualChannel::VMWareVirtualChannel(Acknowledgement& ack) : ChannelVariant(2, 1000, ack) {}

int ChannelVariant::GetType() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, Name() << "::GetType()");
    return type_;
}

void ChannelVariant::AddObserver(Observer* observer) {
    if (type_ == kCitrixType)
        ZVF_LOG(logger, ZVF_LOG_TRACE, "CitrixVirtualChannel::AttachCallback()");
    else
        ZVF_LOG(logger, ZVF_LOG_TRACE, "VMWareVirtualChannel::AddObserver(" << static_cast<void*>(observer) << ")");
    observer_.store(observer);
}

void ChannelVariant::RemoveObserver(Observer* observer) {
    if (type_ == kCitrixType)
        ZVF_LOG(logger, ZVF_LOG_TRACE, "CitrixVirtualChannel::RemoveObserver()");
    else
        ZVF_LOG(logger, ZVF_LOG_TRACE,
                "VMWareVirtualChannel::RemoveObserver( " << static_cast<void*>(observer) << ")");
    observer_.store(nullptr);
}

void ChannelVariant::Reset() {
    worker_.ResetQueue();
    ack_.ClearCurrentAck();
}

int ChannelVariant::SendData(const uint8_t* data, int length) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, Name() << "::SendData()");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Creating packet queue.");
    // A null pointer is accepted only for an empty message. Refused input returns 0, just as
    // queued data does, so callers cannot tell them apart.
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    // The message is copied once; each send worker writes its packet into that buffer.
    const PacketizedMessage message = packetizer_.PacketizeMessage(data, static_cast<size_t>(length));
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Iterating " << message.count << " packet(s).");
    for (size_t i = 0; i < message.count; ++i) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Getting payload data from the packet.");
        worker_.AddWork(std::make_unique<DataWorker>(message, i, ack_));
    }
    return 0;
}

int ChannelVariant::ReceiveData(const uint8_t* data, int length) {
    if (type_ == kCitrixType)
        ZVF_LOG(logger, ZVF_LOG_TRACE, "CitrixVirtualChannel::ReceiveData()");
    else
        ZVF_LOG(logger, ZVF_LOG_TRACE, "VMWareVirtualChannel::ReceiveData(" << static_cast<const void*>(data)
                                                                            << ", " << length << ")");
    if (data == nullptr || length < 0) return 0;
    // Read in place: reassembly copies each payload once, into its message.
    const PacketView packet = ReadPacket(data, static_cast<size_t>(length));
    if (!packet.valid) return 0;
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Checking ACK...");
    // A result of 0 means the payload was an acknowledgement, which ends here; other payloads go
    // on to reassembly as message data.
    if (ack_.CheckAck(packet.payload, packet.header.payloadLength) == 0) {
        ZVF_LOG(logger, ZVF_LOG_TRACE, "ACK returned.");
        return 0;
    }
    packetizer_.EnqueuePacket(packet);
    return 0;
}

void ChannelVariant::OnFullPacketReceived(const uint8_t* data, size_t length) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Complete message received.");
    // Loaded once, so the test and the call use the same pointer even if the observer is removed
    // in between.
    if (Observer* o = observer_.load()) o->OnVirtualChannelReceiveData(data, length);
}

int ChannelVariant::StartAgent(const char* commandQueueAddress) {
    // Repeated calls keep what exists. If MakeAgent returns null, no command queue is made and the
    // result is still 0; a later call tries again.
    if (!agent_) agent_ = MakeAgent(this);
    if (!commandQueue_ && agent_) commandQueue_ = MakeCommandQueue(agent_.get(), commandQueueAddress);
    return 0;
}

int ChannelVariant::Shutdown() {
    if (type_ == kCitrixType)
        ZVF_LOG(logger, ZVF_LOG_TRACE, "Shutdown received.");
    else
        ZVF_LOG(logger, ZVF_LOG_DEBUG, "Shutdown received.");
    Observer* o = observer_.load();
    // Without an observer this variant keeps its agent and command queue, whereas the other one
    // releases them either way.
    if (o == nullptr && type_ == kCitrixType) return 0;
    if (o != nullptr) o->OnVirtualChannelShutdown();
    if (o != nullptr || type_ != kCitrixType) {
        // The command-queue thread calls the agent until it has ended.
        commandQueue_.reset();
        agent_.reset();
    }
    return 0;
}

}  // namespace tc
}  // namespace Tavrel
