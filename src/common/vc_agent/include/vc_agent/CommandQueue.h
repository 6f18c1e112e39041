// The local command queue: a REP socket answering JSON requests for queue addresses
// and channel status on behalf of the agent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vc_agent/ZmqHelpers.h"

namespace VirtualChannelAgent {

class Agent;

// A reply object whose members keep their insertion order; values are strings or booleans.
struct JsonReply {
    struct Member {
        std::string name;
        bool isBool;
        std::string text;
        bool flag;
    };
    std::vector<Member> members;
    void Set(const std::string& name, const std::string& value) { members.push_back({name, false, value, false}); }
    void Set(const std::string& name, bool value) { members.push_back({name, true, std::string(), value}); }
};

bool ParseJsonObject(const std::string& text, nlohmann::json& out);
void WriteJson(const JsonReply& object, std::string& out);
bool GetJsonString(const nlohmann::json& object, const std::string& key, std::string& out);

class CommandQueue {
public:
    CommandQueue(Agent* agent, const std::string& address);
    virtual ~CommandQueue();

    void HandleRequest(const nlohmann::json& request, JsonReply& reply);
    // One whole request text to the reply text, as the service thread does it.
    std::string Process(const std::string& request);

private:
    void Execute(std::string address);

    Agent* agent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    ContextPtr context_;
};

}  // namespace VirtualChannelAgent
