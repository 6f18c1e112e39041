/*
 * Serves a JSON request and reply protocol over a ZeroMQ REP socket, through which clients
 * register queues with the agent and ask for channel or queue status. A thread started by the
 * constructor binds the socket, polls it and passes each message to Process, which parses it, lets
 * HandleRequest fill a JsonReply and returns the written text to send back. The agent pointer is
 * used from that thread, so the agent must outlive it. The destructor raises stop_, joins the
 * thread and only then drops the context.
 */
#include "vc_agent/CommandQueue.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "cantlow/ZvfLogger.h"
#include "vc_agent/Agent.h"

namespace VirtualChannelAgent {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");

// The expression is pasted into a stream chain, so one macro argument can hold several parts
// joined by <<.
#define CQLOG(level, expr) ZVF_LOG_AT(logger, level, __FILE__, "VirtualChannelAgent::CommandQueue", "VCACQ - " << expr)

void Quote(const std::string& s, std::string& out) {
    out += '"';
    // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass
    // for control characters; they are copied unchanged.
    for (unsigned char c : s) {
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

void ErrorReply(JsonReply& reply, const std::string& text) {
    // Members set earlier are dropped, so an error reply holds nothing but the error.
    reply.members.clear();
    reply.Set("error", text);
}

// A request larger than this closes its connection unanswered; a longer name than
// kMaxQueueNameLength is answered with an error.
const int64_t kMaxRequestSize = 16 << 20;
const size_t kMaxQueueNameLength = 255;
const char* const kInternalError = "Internal error. Logs should contain for more details.";
const char* const kNameTooLong = "Queue name in request longer than 255 bytes";
const char* const kTooManyQueues = "Too many queues";
}  // namespace

// Parsing runs with exceptions off, so bad text yields a discarded value instead of a throw. Valid
// JSON that is not an object, such as [1], is refused too, and out changes only on success.
bool ParseJsonObject(const std::string& text, nlohmann::json& out) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    out = std::move(value);
    return true;
}

// Writes one member per line in the order they were set. A single true flag named active gives an
// opening brace, the line "active" : true indented by four spaces, and a closing brace; no members
// give just the two braces.
void WriteJson(const JsonReply& object, std::string& out) {
    out = "{\n";
    for (size_t i = 0; i < object.members.size(); ++i) {
        const auto& m = object.members[i];
        out += "    ";
        Quote(m.name, out);
        out += " : ";
        if (m.isBool)
            out += m.flag ? "true" : "false";
        else
            Quote(m.text, out);
        if (i + 1 < object.members.size()) out += ',';
        out += '\n';
    }
    out += '}';
}

// A value of another type counts as missing: for {"name": 5} this returns false and leaves out
// untouched.
bool GetJsonString(const nlohmann::json& object, const std::string& key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

CommandQueue::CommandQueue(Agent* agent, const std::string& address) : agent_(agent) {
    context_ = std::make_shared<zmq::context_t>(1);
    ZVF_LOG(logger, ZVF_LOG_DEBUG,
            "VCACQ - " << "CommandQueue::CommandQueue(" << static_cast<void*>(agent) << ", " << address << ")");
    // The context must exist before this line because the thread uses it at once. The address is
    // captured by value, since the caller's string may be gone when the thread reads it.
    thread_ = std::thread([this, address] { Execute(address); });
}

CommandQueue::~CommandQueue() {
    CQLOG(ZVF_LOG_INFO, "exiting");
    stop_ = true;
    // The thread uses this object to the end: it is joined, never left behind. It
    // sees the flag within one 500 ms wait or at the end of the request it serves.
    if (thread_.joinable()) thread_.join();
    CQLOG(ZVF_LOG_DEBUG, "finished");
    context_.reset();  // waits until the service thread has closed its socket
}

// Malformed input also gets a reply text, because a REP socket must answer one request before it
// can receive the next.
std::string CommandQueue::Process(const std::string& request) {
    CQLOG(ZVF_LOG_DEBUG, "processing request: " << request);
    nlohmann::json parsed;
    JsonReply reply;
    if (ParseJsonObject(request, parsed)) {
        HandleRequest(parsed, reply);
    } else {
        CQLOG(ZVF_LOG_DEBUG, "Error with processing request: " << request);
        ErrorReply(reply, "Malformed request");
    }
    std::string text;
    WriteJson(reply, text);
    return text;
}

void CommandQueue::Execute(std::string address) {
    CQLOG(ZVF_LOG_INFO, "is starting");
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "CommandQueue::Execute( " << address << " )");
    // The socket is made, used and closed on this thread, as ZeroMQ sockets must not be shared
    // freely between threads. This first bind is tried once; if it fails, the thread ends and the
    // destructor still joins it.
    SocketPtr socket = BindSocket(address, kSocketRep, context_.get(), kMaxRequestSize);
    if (!socket) {
        CQLOG(ZVF_LOG_ERROR, "can't use " << address << " address!");
        CQLOG(ZVF_LOG_ERROR, "is disabled");
        return;
    }
    while (!stop_) {
        try {
            zmq::pollitem_t item{static_cast<void*>(*socket), 0, ZMQ_POLLIN, 0};
            // A timeout returns 0 and leads back to the stop_ test, which keeps an idle thread
            // able to end.
            if (zmq::poll(&item, 1, std::chrono::milliseconds(500)) <= 0) continue;
            zmq::message_t message;
            if (!socket->recv(message, zmq::recv_flags::dontwait)) continue;
            const std::string reply = Process(message.to_string());
            zmq::message_t out(reply.data(), reply.size());
            if (socket->send(out, zmq::send_flags::dontwait)) {
                CQLOG(ZVF_LOG_DEBUG, "replied with: " << reply);
                // Success skips the rebuild below, which is reached only after a failed send or a
                // ZeroMQ error other than ETERM.
                continue;
            }
            CQLOG(ZVF_LOG_ERROR, "failed to reply: " << reply);
        } catch (const zmq::error_t& e) {
            CQLOG(ZVF_LOG_ERROR, "error: " << e.what() << "  #" << e.num());
            // ETERM means the context has been terminated, so no new socket could be made from it
            // and retrying would be pointless.
            if (e.num() == ETERM) {
                stop_ = true;
                break;
            }
        }
        // A REP socket that owes a reply takes no further request: make it anew so
        // that one failure does not silence the bus.
        CloseSocket(socket);
        // Rebinding is retried every 100 ms, for instance while the old endpoint is still being
        // released, until it succeeds or stop_ is set.
        while (!stop_ && !(socket = BindSocket(address, kSocketRep, context_.get(), kMaxRequestSize)))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (socket) CQLOG(ZVF_LOG_INFO, "command socket made anew");
    }
    CloseSocket(socket);
}

void CommandQueue::HandleRequest(const nlohmann::json& request, JsonReply& reply) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "CommandQueue::HandleRequest");
    std::string command, name, typeName;
    // Without a string command the reply keeps no members and goes out as an empty object.
    if (!GetJsonString(request, "command", command)) return;
    const bool hasName = GetJsonString(request, "name", name);
    // An unrecognised type name is treated like an absent one, so both lead to the same error.
    const bool hasType = GetJsonString(request, "type", typeName) && IsValidSocketTypeName(typeName);
    if (command == "getQueueAddress") {
        if (!hasName) {
            CQLOG(ZVF_LOG_ERROR, "Missing queue name in getQueueAddress request");
            return ErrorReply(reply, "Unknown or unspecified <name> in request");
        }
        if (!hasType) {
            CQLOG(ZVF_LOG_ERROR, "Missing or invalid queue type in getQueueAddress request");
            return ErrorReply(reply, "Unknown or unspecified <type> in request");
        }
        // The limit counts bytes, not characters: a name of 255 bytes passes and one of 256 is
        // refused.
        if (name.size() > kMaxQueueNameLength) {
            CQLOG(ZVF_LOG_ERROR, "queue name of " << name.size() << " bytes refused");
            return ErrorReply(reply, kNameTooLong);
        }
        const int type = SocketTypeFromString(typeName);
        // Checked before the trial bind, so a refused request opens no socket.
        if (!agent_->HasRoomForQueue(type, name)) {
            CQLOG(ZVF_LOG_ERROR, "too many queues; " << name << " refused");
            return ErrorReply(reply, kTooManyQueues);
        }
        // A binding stream that registers again gets the queue it already has.
        std::string address = agent_->ReusableQueueAddress(type, name);
        // Only a bindable type without a reusable address needs a new one; the trial socket serves
        // to find it and is not kept.
        if (IsBindableSocketType(type) && address.empty()) {
            SocketPtr trial = BindSocketAtRecommendedAddress(context_.get(), agent_, type, name, address);
            if (!trial) {
                CQLOG(ZVF_LOG_ERROR, "no free address for queue " << name);
                return ErrorReply(reply, kInternalError);
            }
            CloseSocket(trial);
            // ZeroMQ finishes closing a socket in the background, so the pause gives the endpoint
            // time to be released before the address is registered and handed out.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Registration comes before the reply is filled, so a client gets no address for a queue
        // the agent did not accept.
        if (!agent_->RegisterQueue(address, type, name)) {
            CQLOG(ZVF_LOG_ERROR, "queue " << name << " could not be registered");
            return ErrorReply(reply, kInternalError);
        }
        reply.Set("name", name);
        reply.Set("address", address);
        // The type sent back is the peer of the requested one, not an echo of the request.
        reply.Set("type", PeerSocketTypeName(typeName));
    } else if (command == "getVirtualChannelStatus") {
        CQLOG(ZVF_LOG_DEBUG, "call to Agent::IsConnected ");
        reply.Set("active", agent_->IsConnected());
        CQLOG(ZVF_LOG_DEBUG, "Process ID: " << CurrentProcessIdString());
        reply.Set("processID", CurrentProcessIdString());
    } else if (command == "getQueueStatus") {
        if (!hasName) {
            CQLOG(ZVF_LOG_ERROR, "Missing queue name in getQueueStatus request");
            return ErrorReply(reply, "Unknown or unspecified <name> in request");
        }
        if (!hasType) {
            CQLOG(ZVF_LOG_ERROR, "Missing or invalid queue type in getQueueStatus request");
            return ErrorReply(reply, "Unknown or unspecified <type> in request");
        }
        if (name.size() > kMaxQueueNameLength) {
            CQLOG(ZVF_LOG_ERROR, "queue name of " << name.size() << " bytes refused");
            return ErrorReply(reply, kNameTooLong);
        }
        CQLOG(ZVF_LOG_DEBUG, "call to Agent::IsQueueRoutable ");
        // A queue that is not routable is a normal answer with active set to false, not an error.
        reply.Set("active", agent_->IsQueueRoutable(SocketTypeFromString(typeName), name));
    } else {
        CQLOG(ZVF_LOG_ERROR, "Unknown command: " << command);
        ErrorReply(reply, "Unknown or unspecified <command> in request");
    }
}

}  // namespace VirtualChannelAgent
