/*
 * Wraps ZeroMQ sockets in helpers that turn a zmq::error_t into a null, empty, false or zero
 * result, so callers check return values instead of catching it. The type helpers translate
 * between numbers, names and the matching peer type, and the socket helpers use them to reject
 * unknown types before a socket is made. BindSocket and ConnectSocket both take their sockets from
 * MakeSocket, so the two share linger and queue settings. Sockets are passed on as shared pointers
 * and close with the last holder.
 */
#include "vc_agent/ZmqHelpers.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "vc_agent/Agent.h"

namespace VirtualChannelAgent {

// An empty result marks an unknown type, and IsValidSocketType relies on that. A new type needs a
// case here and an entry in the list of SocketTypeFromString.
std::string SocketTypeToString(int type) {
    switch (type) {
        case kSocketPair: return "PAIR";
        case kSocketPub: return "PUB";
        case kSocketSub: return "SUB";
        case kSocketReq: return "REQ";
        case kSocketRep: return "REP";
        case kSocketPull: return "PULL";
        case kSocketPush: return "PUSH";
        default: return "";
    }
}

int SocketTypeFromString(const std::string& name) {
    // Matching against SocketTypeToString keeps both directions in step. Case counts: "PULL" gives
    // 7, "pull" gives -1.
    for (int t : {kSocketPair, kSocketPub, kSocketSub, kSocketReq, kSocketRep, kSocketPull, kSocketPush})
        if (name == SocketTypeToString(t)) return t;
    return -1;
}

bool IsValidSocketType(int type) { return !SocketTypeToString(type).empty(); }
bool IsValidSocketTypeName(const std::string& name) { return SocketTypeFromString(name) != -1; }

int PeerSocketType(int type) {
    switch (type) {
        case kSocketPair: return kSocketPair;
        case kSocketPub: return kSocketSub;
        case kSocketSub: return kSocketPub;
        case kSocketReq: return kSocketRep;
        case kSocketRep: return kSocketReq;
        case kSocketPull: return kSocketPush;
        case kSocketPush: return kSocketPull;
        default: return -1;
    }
}

// An unknown name passes through as -1 in both inner calls and comes out as an empty string.
std::string PeerSocketTypeName(const std::string& name) { return SocketTypeToString(PeerSocketType(SocketTypeFromString(name))); }

bool IsBindableSocketType(int type) {
    return type == kSocketPair || type == kSocketPub || type == kSocketRep || type == kSocketPush;
}
bool IsConnectableSocketType(int type) {
    return type == kSocketPair || type == kSocketSub || type == kSocketReq || type == kSocketPull;
}

namespace {
SocketPtr MakeSocket(zmq::context_t* context, int type) {
    auto socket = std::make_shared<zmq::socket_t>(*context, type);
    // Closing drops unsent messages, so ending the context doesn't wait for an absent peer.
    socket->set(zmq::sockopt::linger, 0);
    // Unlimited queues, as the bus always had.
    socket->set(zmq::sockopt::sndhwm, 0);
    socket->set(zmq::sockopt::rcvhwm, 0);
    return socket;
}
}  // namespace

SocketPtr BindSocket(const std::string& address, int type, zmq::context_t* context, int64_t maxMessageSize) {
    if (address.empty() || context == nullptr || !IsValidSocketType(type)) return nullptr;
    try {
        SocketPtr socket = MakeSocket(context, type);
        // Must come before bind, since ZeroMQ applies the limit only to later binds and connects.
        // A negative value leaves ZeroMQ's default.
        if (maxMessageSize >= 0) socket->set(zmq::sockopt::maxmsgsize, maxMessageSize);
        socket->bind(address);
        return socket;
    } catch (const zmq::error_t&) {
        return nullptr;
    }
}

SocketPtr BindSocketAtRecommendedAddress(zmq::context_t* context, Agent* agent, int type, const std::string& name,
                                         std::string& address) {
    address.clear();
    if (agent == nullptr || !IsBindableSocketType(type)) return nullptr;
    // Every port of the cycle once at most, and never longer than the time bound: a
    // machine whose ports are taken must not hold the caller for seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBindSearchMs);
    for (int attempt = 0; attempt < 55537 && std::chrono::steady_clock::now() < deadline; ++attempt) {
        std::string candidate = agent->RecommendAddress(type, name);
        if (candidate.empty()) return nullptr;
        // Any bind failure, not just a taken port, moves on to the next candidate.
        if (SocketPtr socket = BindSocket(candidate, type, context)) {
            address = candidate;
            return socket;
        }
    }
    return nullptr;
}

SocketPtr ConnectSocket(zmq::context_t* context, const std::string& address, int type,
                        const std::string& monitorEndpoint) {
    if (context == nullptr || !IsValidSocketType(type)) return nullptr;
    try {
        SocketPtr socket = MakeSocket(context, type);
        // The monitor is attached before connecting so that it can't miss the first handshake.
        if (!monitorEndpoint.empty() &&
            zmq_socket_monitor(socket->handle(), monitorEndpoint.c_str(),
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
            return nullptr;
        socket->connect(address);
        // connect returns before the link is up. The pause gives it time but proves nothing: a
        // non-null result doesn't mean that the peer is there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A SUB socket receives nothing until it has a subscription.
        if (type == kSocketSub) socket->set(zmq::sockopt::subscribe, "");
        return socket;
    } catch (const zmq::error_t&) {
        return nullptr;
    }
}

bool SendOnSocket(const SocketPtr& socket, const void* data, size_t length, int flags) {
    if (!socket) return false;
    try {
        zmq::message_t message(data, length);
        // has_value tells success from failure, because an empty message sends 0 bytes and still
        // succeeds. A non-blocking send that would block gives false, just as an error does.
        return socket->send(message, static_cast<zmq::send_flags>(flags)).has_value();
    } catch (const zmq::error_t&) {
        return false;
    }
}

std::string ReceiveFromSocket(const SocketPtr& socket, int flags) {
    if (!socket) return std::string();
    try {
        zmq::message_t message;
        // The empty result is ambiguous: no socket, nothing waiting, an error or a message of zero
        // length.
        if (!socket->recv(message, static_cast<zmq::recv_flags>(flags))) return std::string();
        return message.to_string();
    } catch (const zmq::error_t&) {
        return std::string();
    }
}

int PollSocket(const SocketPtr& socket, long timeoutMs) {
    if (!socket) return 0;
    try {
        zmq::pollitem_t item{static_cast<void*>(*socket), 0, ZMQ_POLLIN, 0};
        // Gives 1 when a message waits and 0 on timeout. A negative timeout waits without limit.
        return zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs));
    } catch (const zmq::error_t&) {
        return 0;
    }
}

void CloseSocket(SocketPtr& socket) {
    try {
        // Clears the caller's pointer; the socket itself stays open while another SocketPtr holds
        // it.
        socket.reset();
    } catch (...) {
    }
}

std::string CurrentProcessIdString() { return std::to_string(static_cast<long>(::getpid())); }

}  // namespace VirtualChannelAgent
