// Socket vocabulary of the local message bus and ZeroMQ helpers that never throw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <zmq.hpp>

namespace VirtualChannelAgent {

class Agent;

typedef std::shared_ptr<zmq::socket_t> SocketPtr;
typedef std::shared_ptr<zmq::context_t> ContextPtr;

constexpr int kSocketPair = 0, kSocketPub = 1, kSocketSub = 2, kSocketReq = 3, kSocketRep = 4, kSocketPull = 7,
              kSocketPush = 8;

std::string SocketTypeToString(int type);
int SocketTypeFromString(const std::string& name);
bool IsValidSocketType(int type);
bool IsValidSocketTypeName(const std::string& name);
int PeerSocketType(int type);
std::string PeerSocketTypeName(const std::string& name);
bool IsBindableSocketType(int type);
bool IsConnectableSocketType(int type);

// maxMessageSize: a larger incoming message closes its connection (-1: no bound).
SocketPtr BindSocket(const std::string& address, int type, zmq::context_t* context, int64_t maxMessageSize = -1);
// How long BindSocketAtRecommendedAddress looks for a free port at most.
constexpr int kBindSearchMs = 250;
SocketPtr BindSocketAtRecommendedAddress(zmq::context_t* context, Agent* agent, int type, const std::string& name,
                                         std::string& address);
// With a monitor endpoint, the socket reports its completed handshakes and its
// disconnections there (an inproc PAIR endpoint) from before it connects.
SocketPtr ConnectSocket(zmq::context_t* context, const std::string& address, int type,
                        const std::string& monitorEndpoint = std::string());
bool SendOnSocket(const SocketPtr& socket, const void* data, size_t length, int flags);
std::string ReceiveFromSocket(const SocketPtr& socket, int flags);
int PollSocket(const SocketPtr& socket, long timeoutMs);
void CloseSocket(SocketPtr& socket);
std::string CurrentProcessIdString();

}  // namespace VirtualChannelAgent
