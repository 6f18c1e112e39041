/*
 * Writes the requests a stream sends to the agent and turns replies and notices into checked
 * values. It keeps no state: the caller owns the agent's process id and passes it to ApplyNotice,
 * which may replace it. Requests are put together by hand, while replies go through the JSON
 * library with parse exceptions off, so malformed text ends as false, an empty string or an
 * unusable reply. Process ids and endpoints pass digit and range checks before they are handed on.
 */
#include "BusProtocol.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>

namespace QzcCommunication {
namespace bus {

const char* const kCommandQueueAddress = "tcp://127.0.0.1:5558";
const char* const kNotificationQueueAddress = "tcp://127.0.0.1:5559";
const char* const kChannelUpNotice = "channel up";

namespace {

const char kChannelDownNotice[] = "channel down";
const char kProcessIdPrefix[] = "process id";
const char kQueueUpPrefix[] = "queue up ";
const char kQueueDownPrefix[] = "queue down ";

void AppendJsonString(std::string& out, const std::string& value) {
    out += '"';
    // Unsigned, because as signed chars UTF-8 bytes from 0x80 up would be negative and fall into
    // the control character branch below.
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                // The escape takes six characters and a terminator; byte 0x01 ends in 0001.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void AppendMember(std::string& out, const char* key, const std::string& value) {
    AppendJsonString(out, key);
    out += ": ";
    AppendJsonString(out, value);
}

// A null name or type leaves that member out. Command getQueueStatus with name q and type PUSH
// gives { "command": "getQueueStatus", "name": "q", "type": "PUSH" }.
std::string MakeRequest(const char* command, const std::string* name, const std::string* type) {
    std::string out = "{ ";
    AppendMember(out, "command", command);
    if (name) {
        out += ", ";
        AppendMember(out, "name", *name);
    }
    if (type) {
        out += ", ";
        AppendMember(out, "type", *type);
    }
    out += " }";
    return out;
}

// Parses a reply; false unless it is a JSON object.
bool ParseObject(const std::string& text, nlohmann::json& out) {
    if (text.empty()) return false;
    // A parse failure yields a discarded value, which is not an object, so bad text and a bare
    // array or number are refused alike.
    out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return out.is_object();
}

bool GetString(const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    // The type is checked first because get would throw on a non-string. On failure out keeps its
    // old value.
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Only a JSON true counts; a missing member, the number 1 or the text "true" reads as false.
bool GetBool(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool StartsWith(const std::string& text, const char* prefix, size_t prefixLength) {
    // compare clamps the length to the text, so a text shorter than the prefix is simply unequal.
    return text.compare(0, prefixLength, prefix, prefixLength) == 0;
}

}  // namespace

// The case values are ZeroMQ's ZMQ_PUB, ZMQ_SUB, ZMQ_PULL and ZMQ_PUSH. Other types give an empty
// name.
const char* SocketTypeName(int zmqType) {
    switch (zmqType) {
    case 1: return "PUB";
    case 2: return "SUB";
    case 7: return "PULL";
    case 8: return "PUSH";
    default: return "";
    }
}

std::string MakeChannelStatusRequest() { return MakeRequest("getVirtualChannelStatus", nullptr, nullptr); }

std::string MakeQueueAddressRequest(const std::string& name, const std::string& type) {
    return MakeRequest("getQueueAddress", &name, &type);
}

std::string MakeQueueStatusRequest(const std::string& name, const std::string& type) {
    return MakeRequest("getQueueStatus", &name, &type);
}

ChannelStatusReply ParseChannelStatusReply(const std::string& text) {
    ChannelStatusReply reply;
    nlohmann::json obj;
    if (!ParseObject(text, obj)) return reply;
    std::string error;
    if (GetString(obj, "error", error) && !error.empty()) return reply;
    reply.usable = true;
    std::string pid;
    // A malformed id is left out without making the reply unusable; active is still read.
    if (GetString(obj, "processID", pid) && IsValidProcessId(pid)) reply.processId = pid;
    reply.active = GetBool(obj, "active");
    return reply;
}

std::string ParseQueueAddressReply(const std::string& text) {
    nlohmann::json obj;
    std::string address;
    if (!ParseObject(text, obj) || !GetString(obj, "address", address)) return std::string();
    return IsLoopbackEndpoint(address) ? address : std::string();
}

bool ParseQueueStatusReply(const std::string& text) {
    nlohmann::json obj;
    return ParseObject(text, obj) && GetBool(obj, "active");
}

bool IsValidProcessId(const std::string& text) {
    // INT_MAX has ten digits, so longer texts are refused before the sum could overflow.
    // 9999999999 still fits long long and fails the range check at the end.
    if (text.empty() || text.size() > 10) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value > 0 && value <= INT_MAX;
}

bool IsLoopbackEndpoint(const std::string& address) {
    static const char prefix[] = "tcp://127.0.0.1:";
    // Without the terminating null, so that substr starts at the first port digit.
    const size_t n = sizeof prefix - 1;
    if (!StartsWith(address, prefix, n)) return false;
    const std::string port = address.substr(n);
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Five digits allow up to 99999, so port 70000 gets this far and is refused here, as is 0.
    return value > 0 && value <= 65535;
}

NoticeEffect ApplyNotice(const std::string& notice, const std::string& queueKey, std::string& agentProcessId) {
    NoticeEffect effect;
    if (notice == kChannelUpNotice) {
        effect.channelUpStep = true;
    } else if (notice == kChannelDownNotice) {
        // The socket stays attached: what is queued in it is still carried, and the
        // next channel up finds the same queue.
        effect.changesAvailability = true;
        effect.availability = false;
    } else if (StartsWith(notice, kProcessIdPrefix, sizeof kProcessIdPrefix - 1)) {
        // The prefix ends without a space, so the digits must follow directly: "process id1234"
        // gives 1234.
        const std::string id = notice.substr(sizeof kProcessIdPrefix - 1);
        // A garbled id says nothing reliable about the agent: leave the stream be.
        if (!IsValidProcessId(id)) return effect;
        // The same agent announcing itself again keeps its queues: the socket stays.
        if (agentProcessId == id) return effect;
        effect.dropSocket = true;
        // The first id learned drops the socket but leaves availability alone; only a change from
        // one known agent to another also makes the stream unavailable.
        if (!agentProcessId.empty()) {
            effect.changesAvailability = true;
            effect.availability = false;
        }
        agentProcessId = id;
    } else if (notice.size() == sizeof kQueueUpPrefix - 1 + queueKey.size() &&
               StartsWith(notice, kQueueUpPrefix, sizeof kQueueUpPrefix - 1) &&
               notice.compare(sizeof kQueueUpPrefix - 1, std::string::npos, queueKey) == 0) {
        // Reached only on an exact key: for "q PUSH", the notice "queue up q PUSH" matches and
        // "queue up q PUSHX" does not.
        effect.changesAvailability = true;
        effect.availability = true;
    } else if (notice.size() == sizeof kQueueDownPrefix - 1 + queueKey.size() &&
               StartsWith(notice, kQueueDownPrefix, sizeof kQueueDownPrefix - 1) &&
               notice.compare(sizeof kQueueDownPrefix - 1, std::string::npos, queueKey) == 0) {
        effect.changesAvailability = true;
        effect.availability = false;
    }
    return effect;
}

}  // namespace bus
}  // namespace QzcCommunication
