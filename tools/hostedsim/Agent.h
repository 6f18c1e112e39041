// The hosted desktop's channel agent.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "Wire.h"

namespace hostedsim {

class Link {
public:
    virtual void Send(const Bytes& message) = 0;
    virtual ~Link() = default;
};

class Agent {
public:
    Agent(Link* link, std::function<void(const std::string&)> say) : link_(link), say_(std::move(say)) {}
    bool Enabled() const { return false; }
    void OnMessage(const Bytes&) {}
    bool Command(const std::string&, std::istream&) { return false; }

private:
    Link* link_;
    std::function<void(const std::string&)> say_;
};

}  // namespace hostedsim
