// The hosted desktop's channel agent, written against the agent protocol's schema
// only: handshake, queue announcement and confirmation, routing, errors and logging
// control, with local queues that the driver of this program sends into and reads.
#pragma once

#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <string>

#include "Wire.h"

namespace VirtualChannelAgent {
class Message;
}

namespace hostedsim {

class Link {
public:
    virtual void Send(const Bytes& message) = 0;
    virtual ~Link() = default;
};

class Agent {
public:
    Agent(Link* link, std::function<void(const std::string&)> say) : link_(link), say_(std::move(say)) {}
    bool Enabled() const { return enabled_; }
    // One whole message from the thin client.
    void OnMessage(const Bytes& message);
    // Handles a command line of the driver; false when the command is not the agent's.
    bool Command(const std::string& cmd, std::istream& args);

private:
    struct LocalQueue {
        int agentType = -1;  // this agent's socket type for the queue
        bool running = false;
        std::deque<Bytes> inbox;
        std::string echoTo;
    };

    void SendRecord(const VirtualChannelAgent::Message& m);
    void SendQueueRecord(int op, const std::string& name, int type, const Bytes* data = nullptr);
    void Announce();
    void Deliver(const std::string& name, LocalQueue& q, const Bytes& data);
    void Push(const std::string& name, const Bytes& data);
    LocalQueue* Find(const std::string& name, int agentType);

    Link* link_;
    std::function<void(const std::string&)> say_;
    std::recursive_mutex mutex_;
    bool enabled_ = false;
    bool connected_ = false;
    bool confirm_ = true;
    std::map<std::string, LocalQueue> queues_;  // by name and agent type: "name/type"
};

}  // namespace hostedsim
