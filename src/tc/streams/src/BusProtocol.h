// The stream side of the local message bus, without sockets: request texts,
// reply readers and the notice rules. The worker feeds these with what it reads.
#pragma once

#include <string>

namespace QzcCommunication {
namespace bus {

extern const char* const kCommandQueueAddress;
extern const char* const kNotificationQueueAddress;

// Socket type names used on the bus ("PUSH", "PUB", "PULL", "SUB").
const char* SocketTypeName(int zmqType);

// One-line request texts: { "command": "...", "name": "...", "type": "..." }
std::string MakeChannelStatusRequest();
std::string MakeQueueAddressRequest(const std::string& name, const std::string& type);
std::string MakeQueueStatusRequest(const std::string& name, const std::string& type);

// Reply to "getVirtualChannelStatus". usable is false when the reply is no JSON
// object or carries a non-empty "error"; processId is set only when the reply
// holds a well-formed id.
struct ChannelStatusReply {
    bool usable = false;
    bool active = false;
    std::string processId;
};
ChannelStatusReply ParseChannelStatusReply(const std::string& text);

// "address" of a "getQueueAddress" reply; empty when missing, of another type,
// or not a loopback TCP endpoint.
std::string ParseQueueAddressReply(const std::string& text);

// "active" of a "getQueueStatus" reply; false when missing or of another type.
bool ParseQueueStatusReply(const std::string& text);

// A process id as the agent reports it: decimal digits naming a real pid (> 0,
// within pid_t).
bool IsValidProcessId(const std::string& text);

// Data endpoints handed out by the agent live on the loopback interface.
bool IsLoopbackEndpoint(const std::string& address);

// What a notice asks of a stream. Set availability means: when the stream's flag
// differs, it takes this value and the observers hear of it.
struct NoticeEffect {
    bool channelUpStep = false;
    bool dropSocket = false;
    bool changesAvailability = false;
    bool availability = false;
};

// Applies one notice for the stream whose key is queueKey. agentProcessId is the
// stored id of the agent's process; a "process id" notice replaces it. Notices
// that do not concern the stream, process ids that are not well formed and the
// id already stored have no effect. "channel down" keeps the socket.
NoticeEffect ApplyNotice(const std::string& notice, const std::string& queueKey, std::string& agentProcessId);

extern const char* const kChannelUpNotice;

}  // namespace bus
}  // namespace QzcCommunication
