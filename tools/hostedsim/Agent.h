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

    // A local queue of this agent's socket type (7: it pulls what a local stream
    // sends, 8: it pushes to a local receiving stream); announced when connected.
    void Open(const std::string& name, int agentType);
    // What arrives on the receiving queue goes to the consumer instead of its inbox;
    // set it before Open, so nothing arrives unconsumed.
    using Consumer = std::function<void(const Bytes&)>;
    void Consume(const std::string& name, Consumer consumer);
    // Sends data towards the thin client's stream of that name.
    void PushData(const std::string& name, const Bytes& data);

private:
    struct LocalQueue {
        int agentType = -1;  // this agent's socket type for the queue
        bool running = false;
        std::deque<Bytes> inbox;
        std::string echoTo;
        Consumer consumer;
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
