/*
 * Speaks the desktop end of a queue protocol made of protobuf records. Incoming records enter
 * through OnMessage, which runs the handshake, confirms queues and passes payloads to Deliver;
 * Command turns text lines into outgoing records or local changes. Both sides share one map of
 * queues keyed by name and this agent's socket type, so a record carrying the other end's type is
 * looked up under its peer type. The public methods that touch queues or send records take the
 * recursive mutex, and the private helpers rely on their caller holding it.
 */
#include "Agent.h"

#include <sstream>

#include "VCProtocol.pb.h"

namespace hostedsim {
namespace {
using VirtualChannelAgent::Message;

// Matching is case-sensitive, and an unknown name gives -1, which Peer also maps to -1. The
// numbers go out unchanged in the queue records, so this table and Peer must stay in step.
int TypeNumber(const std::string& name) {
    static const std::map<std::string, int> types = {{"PAIR", 0}, {"PUB", 1}, {"SUB", 2}, {"REQ", 3},
                                                     {"REP", 4},  {"PULL", 7}, {"PUSH", 8}};
    auto it = types.find(name);
    return it == types.end() ? -1 : it->second;
}

// Gives the socket type at the other end of a queue. The mapping is its own inverse (7 gives 8, 8
// gives 7), so it serves both to turn a stream's type into the agent's and to turn an incoming
// record's type into the local one.
int Peer(int type) {
    switch (type) {
        case 0: return 0;
        case 1: return 2;
        case 2: return 1;
        case 3: return 4;
        case 4: return 3;
        case 7: return 8;
        case 8: return 7;
        default: return -1;
    }
}

// The type is part of the key so that one name can exist in two directions, as "A/7" and "A/8".
std::string Key(const std::string& name, int type) { return name + "/" + std::to_string(type); }

Bytes FromHex(const std::string& hex) {
    Bytes b;
    // The bound is i + 1 < size() because size() is unsigned and subtracting from it would wrap on
    // an empty string. A single digit left at the end is dropped: "0a1" gives the one byte 0x0a.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}
}  // namespace

// The pointer refers into a std::map, whose elements stay in place when others are inserted, so
// opening more queues does not invalidate it.
Agent::LocalQueue* Agent::Find(const std::string& name, int agentType) {
    auto it = queues_.find(Key(name, agentType));
    return it == queues_.end() ? nullptr : &it->second;
}

void Agent::SendRecord(const Message& m) {
    std::string bytes;
    // Partial serialization skips the check for required fields, so a record with fields left
    // unset can still be sent.
    m.SerializePartialToString(&bytes);
    link_->Send(Bytes(bytes.begin(), bytes.end()));
}

void Agent::SendQueueRecord(int op, const std::string& name, int type, const Bytes* data) {
    Message m;
    m.set_ctrlop(static_cast<VirtualChannelAgent::ControlOperation>(op));
    m.mutable_queue()->set_name(name);
    m.mutable_queue()->set_type(type);
    // A null pointer leaves the data field unset, while a pointer to an empty buffer sets it with
    // zero length.
    if (data) m.set_data(data->data(), data->size());
    SendRecord(m);
}

void Agent::Announce() {
    for (auto& q : queues_) {
        // Cuts at the last slash, so a name that itself contains slashes survives: "a/b/8" gives
        // "a/b".
        const std::string name = q.first.substr(0, q.first.rfind('/'));
        SendQueueRecord(VirtualChannelAgent::CTL_Q_CREATE, name, q.second.agentType);
    }
}

void Agent::Push(const std::string& name, const Bytes& data) {
    LocalQueue* q = nullptr;
    // The first type found wins and one record is sent. Types 8 and 1 are absent because those
    // agent sockets feed a local receiving stream, the opposite direction. Whether the queue has
    // been confirmed is not considered.
    for (int t : {7, 2, 0, 3, 4}) {
        if ((q = Find(name, t))) {
            SendQueueRecord(VirtualChannelAgent::CTL_Q_ROUTE, name, t, &data);
            return;
        }
    }
    // Not opened here: route it anyway, as a peer that skipped the set-up would.
    SendQueueRecord(VirtualChannelAgent::CTL_Q_ROUTE, name, 7, &data);
}

void Agent::Deliver(const std::string& name, LocalQueue& q, const Bytes& data) {
    say_("ROUTE " + name + " " + std::to_string(data.size()) + " " + Fnv1a(data));
    // An echo target takes precedence over a consumer, and a consumer over the inbox; a message
    // takes just one of these ways.
    if (!q.echoTo.empty()) {
        Push(q.echoTo, data);
        return;
    }
    if (q.consumer) {
        // Runs with the agent's mutex held. Because that mutex is recursive, a consumer may call
        // PushData from here on the same thread.
        q.consumer(data);
        return;
    }
    q.inbox.push_back(data);
    // Keeps the newest 1000 messages: the 1001st arrival pushes out the oldest.
    if (q.inbox.size() > 1000) q.inbox.pop_front();
}

void Agent::OnMessage(const Bytes& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Message m;
    m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
    // The presence of fields decides here, not the result of the parse. A record without a queue
    // passes, since handshake records need none; the cases that need a queue check for it again.
    if (!m.has_ctrlop() || (m.has_queue() && (!m.queue().has_name() || !m.queue().has_type()))) {
        say_("BROKEN " + std::to_string(bytes.size()));
        return;
    }
    const std::string name = m.has_queue() ? m.queue().name() : std::string();
    const int type = m.has_queue() ? m.queue().type() : -1;
    switch (m.ctrlop()) {
        // Either end can start the handshake: CONNECT is answered with CONNECT_READY, and that
        // with CONNECTED. Receiving CONNECT alone does not yet count as connected.
        case VirtualChannelAgent::CTL_CONNECT: {
            say_("RECV CTL_CONNECT");
            Message reply;
            reply.set_ctrlop(VirtualChannelAgent::CTL_CONNECT_READY);
            SendRecord(reply);
            break;
        }
        case VirtualChannelAgent::CTL_CONNECT_READY: {
            say_("RECV CTL_CONNECT_READY");
            Message reply;
            reply.set_ctrlop(VirtualChannelAgent::CTL_CONNECTED);
            SendRecord(reply);
            if (!connected_) say_("AGENT connected");
            connected_ = true;
            // Comes after the CONNECTED reply, so that record precedes the queue announcements.
            // Queues opened before the link was up are announced here for the first time.
            Announce();
            break;
        }
        case VirtualChannelAgent::CTL_CONNECTED:
            say_("RECV CTL_CONNECTED");
            if (!connected_) say_("AGENT connected");
            connected_ = true;
            Announce();
            break;
        case VirtualChannelAgent::CTL_DISCONNECT:
            say_("RECV CTL_DISCONNECT");
            if (connected_) say_("AGENT disconnected");
            connected_ = false;
            break;
        case VirtualChannelAgent::CTL_Q_CREATE:
            if (!m.has_queue()) break;
            say_("RECV CTL_Q_CREATE " + name + " " + std::to_string(type));
            // The record carries the sender's type, so a create for type 8 looks for a local queue
            // of type 7. If there is none, nothing is sent back, unlike the CREATED case below.
            if (LocalQueue* q = Find(name, Peer(type))) {
                // With confirmation off the queue is not marked running here; a CTL_Q_CREATED from
                // the other end can still do that.
                if (!confirm_) break;
                SendQueueRecord(VirtualChannelAgent::CTL_Q_CREATED, name, q->agentType);
                if (!q->running) say_("QUEUE up " + name);
                q->running = true;
            }
            break;
        case VirtualChannelAgent::CTL_Q_CREATED:
            if (!m.has_queue()) break;
            say_("RECV CTL_Q_CREATED " + name + " " + std::to_string(type));
            if (LocalQueue* q = Find(name, Peer(type))) {
                if (!q->running) say_("QUEUE up " + name);
                q->running = true;
            } else {
                SendQueueRecord(VirtualChannelAgent::CTL_Q_ERROR, name, Peer(type));
            }
            break;
        case VirtualChannelAgent::CTL_Q_ROUTE:
            if (!m.has_queue()) break;
            // Delivery does not depend on the running flag: a queue that exists here accepts data
            // before it is confirmed.
            if (LocalQueue* q = Find(name, Peer(type))) {
                Deliver(name, *q, Bytes(m.data().begin(), m.data().end()));
            } else {
                say_("UNROUTABLE " + name + " " + std::to_string(type));
                SendQueueRecord(VirtualChannelAgent::CTL_Q_ERROR, name, Peer(type));
            }
            break;
        case VirtualChannelAgent::CTL_Q_ERROR:
            say_("QERROR " + name + " " + std::to_string(type));
            break;
        default:
            say_("RECV " + std::to_string(static_cast<int>(m.ctrlop())));
            break;
    }
}

void Agent::Open(const std::string& name, int agentType) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Opening an existing queue keeps its inbox, consumer, echo target and running flag, which is
    // what lets Consume come first.
    LocalQueue& q = queues_[Key(name, agentType)];
    q.agentType = agentType;
    if (connected_) SendQueueRecord(VirtualChannelAgent::CTL_Q_CREATE, name, agentType);
}

// Creates the entry if needed but sends nothing itself. The entry is already part of the map, so
// the next handshake announces it even if Open has not been called.
void Agent::Consume(const std::string& name, Consumer consumer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LocalQueue& q = queues_[Key(name, 8)];
    q.agentType = 8;
    q.consumer = std::move(consumer);
}

void Agent::PushData(const std::string& name, const Bytes& data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Push(name, data);
}

// Returns false just for an unknown command word; bad arguments are reported and still return
// true. Branches that print their own result return early, the others fall through to the common
// OK line.
bool Agent::Command(const std::string& cmd, std::istream& in) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (cmd == "agent") {
        std::string v;
        in >> v;
        enabled_ = v != "off";
    } else if (cmd == "connect") {
        Message m;
        m.set_ctrlop(VirtualChannelAgent::CTL_CONNECT);
        SendRecord(m);
    } else if (cmd == "disconnect") {
        Message m;
        m.set_ctrlop(VirtualChannelAgent::CTL_DISCONNECT);
        SendRecord(m);
        // Takes effect at once, without waiting for an answer. The queues keep their running
        // flags.
        connected_ = false;
    } else if (cmd == "open" || cmd == "echo") {
        // open NAME STREAMTYPE: a local stream of that type on this side.
        // echo FROM TO: what arrives on FROM is sent back on TO.
        std::string a, b;
        in >> a >> b;
        std::vector<std::pair<std::string, int>> opened;
        if (cmd == "open") {
            const int streamType = TypeNumber(b);
            if (a.empty() || Peer(streamType) < 0) {
                say_("ERROR bad queue " + a + " " + b);
                return true;
            }
            // The user names the stream's type but the map holds the agent's: "open A PULL" turns
            // 7 into 8 and is stored as "A/8".
            opened.push_back({a, Peer(streamType)});
        } else {
            if (a.empty() || b.empty()) {
                say_("ERROR echo needs two queues");
                return true;
            }
            opened.push_back({a, 8});  // the local stream receives: this agent pushes
            opened.push_back({b, 7});  // the local stream sends: this agent pulls
        }
        for (auto& o : opened) Open(o.first, o.second);
        // Open has just created this entry, and the mutex is held throughout, so no message can
        // arrive before the echo target is set.
        if (cmd == "echo") queues_[Key(a, 8)].echoTo = b;
    } else if (cmd == "push" || cmd == "pushhex") {
        std::string name;
        in >> name;
        Bytes data;
        if (cmd == "push") {
            size_t n = 0;
            uint32_t seed = 0;
            in >> n >> seed;
            data = PatternBytes(n, seed);
        } else {
            std::string hex;
            in >> hex;
            data = FromHex(hex);
        }
        Push(name, data);
        // Same size and digest layout as the ROUTE line, so a payload that comes back can be
        // matched with the one sent.
        say_("PUSHED " + name + " " + std::to_string(data.size()) + " " + Fnv1a(data));
        return true;
    } else if (cmd == "read") {
        // read NAME: the oldest message that arrived on the queue.
        std::string name;
        in >> name;
        LocalQueue* q = Find(name, 8);
        if (!q || q->inbox.empty()) {
            say_("EMPTY " + name);
        } else {
            Bytes b = q->inbox.front();
            q->inbox.pop_front();
            std::ostringstream hex;
            for (uint8_t c : b) hex << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
            say_("DATA " + name + " " + std::to_string(b.size()) + " " + hex.str());
        }
        return true;
    } else if (cmd == "logconf") {
        // logconf writing|detailed|flush|NUMBER [VALUE]; without VALUE the text is left out.
        std::string kind, value;
        in >> kind;
        const bool hasValue = static_cast<bool>(in >> value);
        Message m;
        m.set_ctrlop(VirtualChannelAgent::CTL_LOGCONF);
        auto* conf = m.mutable_logconf();
        if (kind == "writing") conf->set_type(VirtualChannelAgent::CTL_LOGWRITING);
        else if (kind == "detailed") conf->set_type(VirtualChannelAgent::CTL_DETAILEDLOGGING);
        else if (kind == "flush") conf->set_type(VirtualChannelAgent::CTL_FLUSH);
        if (hasValue) conf->set_string_data(value);
        SendRecord(m);
    } else if (cmd == "qerror") {
        std::string name, type;
        in >> name >> type;
        // The type is sent as named, without Peer; an unknown name goes out as -1.
        SendQueueRecord(VirtualChannelAgent::CTL_Q_ERROR, name, TypeNumber(type));
    } else if (cmd == "record") {
        // record HEX: any bytes as one agent message
        std::string hex;
        in >> hex;
        link_->Send(FromHex(hex));
    } else if (cmd == "confirm") {
        std::string v;
        in >> v;
        confirm_ = v != "off";
    } else if (cmd == "status") {
        std::ostringstream s;
        s << "STATUS connected=" << (connected_ ? 1 : 0);
        // Lists keys in map order, for example "A/7:down A/8:up".
        for (auto& q : queues_) s << " " << q.first << (q.second.running ? ":up" : ":down");
        say_(s.str());
        return true;
    } else {
        return false;
    }
    say_("OK " + cmd);
    return true;
}

}  // namespace hostedsim
