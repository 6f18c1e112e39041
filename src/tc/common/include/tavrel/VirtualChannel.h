// The channel as the agent sees it, and the agent as the channel sees it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tavrel {

class Observer {
public:
    // One whole message; the bytes are valid only during the call.
    virtual void OnVirtualChannelReceiveData(const uint8_t* data, size_t length) = 0;
    virtual void OnVirtualChannelAvailabilityChange(bool available) = 0;
    virtual void OnVirtualChannelShutdown() = 0;
    virtual ~Observer() = default;
};

class VirtualChannel {
public:
    virtual int GetMaxPacketSize() = 0;
    // Packetizes the message and queues its packets; returns at once.
    virtual int SendData(const uint8_t* data, int length) = 0;
    virtual void AddObserver(Observer* observer) = 0;
    virtual void RemoveObserver(Observer* observer) = 0;
    virtual int GetType() = 0;
    virtual void Reset() = 0;
    virtual ~VirtualChannel() = default;
};

}  // namespace Tavrel
