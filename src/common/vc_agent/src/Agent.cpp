/*
 * Runs one end of the link between local ZeroMQ streams and the agent at the far end of a virtual
 * channel. Channel records arrive in OnVirtualChannelReceiveData, which drives the connect
 * handshake and passes queue records to OnQueueRecord; from there a delivery goes into a local
 * socket, or a processing thread is started that carries a local socket's messages to
 * SendToChannel. A stream first calls RegisterQueue, and its queue starts once the two agents have
 * matched their records. State changes are published as text on the INFO queue. The queue table is
 * guarded by queuesMutex_, the channel pointer by channelMutex_ and each shared socket by its own
 * socketMutex.
 */
#include "vc_agent/Agent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cantlow/ZvfLogger.h"

namespace VirtualChannelAgent {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");
std::shared_ptr<Zvf::cantlow::LogController> const g_controller = Zvf::cantlow::LogController::GetInstance();
const char* const kSource = "src\\common\\vc_agent\\VirtualChannelAgent";

// Guards g_nextPort, which belongs to the process and not to one agent.
std::mutex g_portMutex;
uint16_t g_nextPort = 10000;

// Deliveries to these queues may be lost without a restart of every queue.
bool IsDeviceManagerQueue(const std::string& name) {
    return name == "Torlix_DeviceManagerPull" || name == "Torlix_DeviceManagerPush" || name == "DeviceManagerPull" ||
           name == "DeviceManagerPush";
}

// Serves both as table key and as log text: the INFO queue, a PUB socket of type 1, becomes
// "InfoQ/1". Two queues may share a name as long as their types differ.
std::string NameType(const std::string& name, int type) { return name + "/" + std::to_string(type); }

const int kEterm = ETERM;
// From this size a routed payload is handed to ZeroMQ rather than copied; below it
// the copy costs less than the allocation that hands it over.
const size_t kHandOverBytes = 1024;
// A payload handed to ZeroMQ, freed on one of its I/O threads. ZeroMQ passes it
// between threads on atomics of its own that a sanitizer cannot see in an
// uninstrumented build; this release/acquire pair shows it the same order.
struct HandedOver {
    explicit HandedOver(std::string&& d) : data(std::move(d)) {}
    std::string data;
    std::atomic<bool> published{false};
};
// Has the signature ZeroMQ expects of a free function. The first argument, the data pointer, is
// ignored because it points into the owner's string, which goes away with the owner.
void FreeHandedOver(void*, void* owner) {
    auto* h = static_cast<HandedOver*>(owner);
    (void)h->published.load(std::memory_order_acquire);
    delete h;
}
// A reading queue's longest wait per turn; a stop wakes it at once.
const int kIdleWaitMs = 500;
// Idle queues end their turns together, at the steady clock's 500 ms steps, so that
// their wake-ups share one wake of the processor instead of one each.
std::chrono::milliseconds IdleWait() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    // At a clock value of 12345678 ms the remainder is 178, so the wait is 322 ms and ends at
    // 12346000. Exactly on a step the remainder is 0 and the wait is the full 500 ms, so the
    // result lies between 1 and 500 and the caller cannot spin on a zero wait.
    return std::chrono::milliseconds(kIdleWaitMs - now % kIdleWaitMs);
}
}  // namespace

// Reads the member logPrefix_, so it works only inside non-static members; LogBinaryData is static
// and calls ZvfLog directly.
#define ALOG(level, function, expr) \
    ZVF_LOG_AT(logger, level, kSource, "VirtualChannelAgent::Agent::" function, logPrefix_ << expr)

void Agent::SetNextPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(g_portMutex);
    g_nextPort = port;
}

std::string Agent::Key(const std::string& name, int type) { return NameType(name, type); }

Agent::Agent(Tavrel::VirtualChannel* channel, const std::string& name) : logPrefix_(name + " - ") {
    ALOG(ZVF_LOG_DEBUG, "Agent", "Virtual Channel Agent created (PRINT_MESSAGES: " << "disabled" << ")");
    SetVirtualChannel(channel);
    // The login session stands in for the Windows session: each session gets its own port range.
    const pid_t session = ::getsid(0);
    uint32_t sessionId = 0;
    if (session < 0)
        ALOG(ZVF_LOG_ERROR, "Agent", "ProcessIdtoSessionId : Failed");
    else
        sessionId = static_cast<uint32_t>(session);
    // Session 1234 gives 123400, modulo 55000 that is 13400, so its ports start at 23400. The
    // result stays between 10000 and 64999 and fits the 16-bit counter. The product is unsigned,
    // so a large session id wraps instead of overflowing.
    SetNextPort(static_cast<uint16_t>((static_cast<uint32_t>(sessionId * 100u)) % 55000u + 10000u));
    try {
        context_ = std::make_shared<zmq::context_t>(10);
    } catch (const zmq::error_t&) {
        ALOG(ZVF_LOG_ERROR, "Agent", "Failed to obtain ZMQ context! This is a critical error!");
    }
    // Held until the constructor returns, including the sleep below. A notice from another thread
    // looks up the INFO queue through FindQueue, which needs this lock, and so waits until the
    // sleep is over.
    std::lock_guard<std::mutex> lock(queuesMutex_);
    if (QueuePtr info = CreateInternalQueue(kSocketPub, kInfoQueueName, kInfoQueueAddress))
        queues_[Key(kInfoQueueName, kSocketPub)] = info;
    // Gives subscribers time to attach before the first notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

Agent::~Agent() {
    // Set before anything else so that StartQueueProcessor refuses new threads while the existing
    // ones are being stopped.
    terminating_ = true;
    ALOG(ZVF_LOG_DEBUG, "~Agent", "Destroying Virtual Channel Agent");
    // Has to come before the channel is detached and the table cleared: the record to the peer
    // needs channel_, and the "channel down" notice needs the INFO queue.
    if (connected_) requestDisconnect();
    {
        std::lock_guard<std::mutex> lock(queuesMutex_);
        ALOG(ZVF_LOG_DEBUG, "~Agent", "Signal processing threads to stop");
        for (auto& q : queues_) {
            q.second->running = false;
            q.second->Wake();
        }
    }
    ALOG(ZVF_LOG_DEBUG, "~Agent", "Wait until they finish executing");
    // Waits at most ten rounds of 500 ms, about 5 seconds. Threads that are still running after
    // that are joined further down, outside the table lock.
    for (int round = 1; round <= 10; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int running = 0;
        {
            std::lock_guard<std::mutex> lock(queuesMutex_);
            for (auto& q : queues_) {
                auto& t = q.second->thread;
                if (t && t->joinable()) {
                    if (q.second->finished) t->join();
                    // A thread joined in this round is still counted, so the loop ends one round
                    // later. With a single thread that stops at once, round 1 joins it and counts
                    // 1, and round 2 counts 0 and breaks.
                    ++running;
                }
            }
        }
        ALOG(ZVF_LOG_DEBUG, "~Agent", running << " threads are still running (attempts left: " << 10 - round << ")");
        if (running == 0) break;
    }
    // Takes channelMutex_, so it waits for a send in progress. From here on SendToChannel returns
    // 0 for threads that are still running.
    SetVirtualChannel(nullptr);
    ALOG(ZVF_LOG_DEBUG, "~Agent", "Finished releasing resources");
    // The remaining threads are collected under the locks but joined after their release, because
    // a processing thread may itself need queuesMutex_ through IsCurrent and could then never end.
    std::vector<std::shared_ptr<std::thread>> threads;
    {
        std::lock_guard<std::mutex> lock(queuesMutex_);
        for (auto& q : queues_)
            if (q.second->thread && q.second->thread->joinable()) threads.push_back(q.second->thread);
        // Drops the table's references, which lets the bound sockets close. A ZeroMQ context
        // cannot finish terminating while one of its sockets is open, so this has to precede the
        // release of the context.
        queues_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(orphansMutex_);
        // Queues that StopThread gave up waiting for are no longer in the table, so their threads
        // have to be picked up from here.
        for (auto& q : orphans_) threads.push_back(q->thread);
        orphans_.clear();
    }
    // Ending the context makes a thread still blocked in ZeroMQ fail with ETERM.
    std::thread terminator;
    if (context_) {
        ContextPtr context = context_;
        context_.reset();
        terminator = std::thread([context]() mutable { context.reset(); });
    }
    for (auto& t : threads)
        if (t->joinable()) t->join();
    if (terminator.joinable()) terminator.join();
}

// Moves the observer registration from the old channel to the new one in one locked step, so no
// sender sees a half-made change. Passing null only detaches. The mutex is recursive, so a
// callback made on the same thread during these calls can still reach SendToChannel without
// blocking on itself.
void Agent::SetVirtualChannel(Tavrel::VirtualChannel* channel) {
    ALOG(ZVF_LOG_DEBUG, "SetVirtualChannel", "SetVirtualChannel( " << static_cast<void*>(channel) << " )");
    std::lock_guard<std::recursive_mutex> lock(channelMutex_);
    if (channel_ != nullptr) {
        ALOG(ZVF_LOG_DEBUG, "SetVirtualChannel", "Stop observing underline channel: " << static_cast<void*>(channel_));
        channel_->RemoveObserver(this);
    }
    channel_ = channel;
    if (channel != nullptr) {
        ALOG(ZVF_LOG_DEBUG, "SetVirtualChannel", "Start observing underline channel: " << static_cast<void*>(channel));
        channel->AddObserver(this);
    }
}

// Returns 0 when no channel is set, otherwise what SendData returns. The lock is kept during the
// send, so records from several processing threads go out one at a time and the channel cannot be
// swapped in the middle of one. It does not look at connected_, since the handshake itself has to
// pass through here.
int Agent::SendToChannel(const Message& message) {
    std::lock_guard<std::recursive_mutex> lock(channelMutex_);
    if (channel_ == nullptr) return 0;
    std::string buffer;
    // The partial form does not insist on required fields, matching the partial parse on the
    // receiving side, where the presence of fields is checked by hand.
    message.SerializePartialToString(&buffer);
    return channel_->SendData(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<int>(buffer.size()));
}

// Opens the handshake. This side counts as connected only when CTL_CONNECT_READY comes back, or
// when the peer's own handshake ends with CTL_CONNECTED.
void Agent::requestConnect() {
    ALOG(ZVF_LOG_INFO, "requestConnect", "requestConnect()");
    Message m;
    m.set_ctrlop(CTL_CONNECT);
    SendToChannel(m);
}

// Does not wait for an answer: the local state changes as soon as the record has been passed on,
// whatever the send returned.
void Agent::requestDisconnect() {
    ALOG(ZVF_LOG_INFO, "requestDisconnect", "requestDisconnect()");
    Message m;
    m.set_ctrlop(CTL_DISCONNECT);
    SendToChannel(m);
    setDisconnected();
}

void Agent::setConnected() {
    ALOG(ZVF_LOG_INFO, "setConnected", "Virtual Channel Agents are connected");
    // The exchange lets just one caller see the change from down to up, so a handshake repeated on
    // a live connection publishes nothing. RestartAllQueues therefore sends its own notices.
    if (connected_.exchange(true)) return;
    ALOG(ZVF_LOG_INFO, "setConnected", "Virtual Channel Agents is loaded by process id: " << CurrentProcessIdString());
    notifyInfoQ("process id" + CurrentProcessIdString());
    notifyInfoQ("channel up");
}

void Agent::setDisconnected() {
    ALOG(ZVF_LOG_INFO, "setDisconnected", "Virtual Channel Agents are disconnected");
    // Shutdown, loss of the channel and the peer's disconnect can follow one another; the exchange
    // makes them publish a single "channel down".
    if (!connected_.exchange(false)) return;
    notifyInfoQ("channel down");
}

void Agent::OnVirtualChannelAvailabilityChange(bool available) {
    ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelAvailabilityChange",
         "OnVirtualChannelAvailabilityChange: " << (available ? "available " : "not available "));
    // An unchanged state is logged but still handled: a second "available" while not connected
    // sends another CTL_CONNECT.
    if (available == available_.load())
        ALOG(ZVF_LOG_WARN, "OnVirtualChannelAvailabilityChange", "Availability didn't actually change");
    if (available && !connected_) {
        ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelAvailabilityChange", "Check if remote side is able to talk to us");
        requestConnect();
    } else if (!available) {
        ALOG(ZVF_LOG_WARN, "OnVirtualChannelAvailabilityChange", "Virtual Channel is not available");
        setDisconnected();
    }
    available_ = available;
}

void Agent::OnVirtualChannelShutdown() {
    ALOG(ZVF_LOG_WARN, "OnVirtualChannelShutdown", "Virtual Channel shutting down");
    setDisconnected();
}

void Agent::LogBinaryData(const uint8_t* data, unsigned size) {
    if (!ZvfLog_isDebugEnabled(logger)) return;
    std::ostringstream s;
    s << "HEX DATA ( " << size << " bytes  ): " << std::hex;
    // Caps the dump at 128 bytes while the header gives the full size, so a record of 300 bytes is
    // logged as 300 but shows the first 128. The size is written before std::hex takes effect and
    // is decimal; the bytes are hexadecimal without leading zeros.
    const unsigned shown = size < 128 ? size : 128;
    for (unsigned i = 0; i < shown; ++i) s << static_cast<unsigned>(data[i]) << ' ';
    ZvfLog(logger, ZVF_LOG_DEBUG, kSource, __LINE__, "VirtualChannelAgent::Agent::LogBinaryData", s.str());
}

// Entry point for everything the peer sends. It checks the shape of the record and then acts on
// its control operation; queue records go on to OnQueueRecord and log settings to OnLogConf.
void Agent::OnVirtualChannelReceiveData(const uint8_t* data, size_t length) {
    ALOG(ZVF_LOG_TRACE, "OnVirtualChannelReceiveData",
         "OnVirtualChannelReceiveData(" << static_cast<const void*>(data) << "," << length << ")");
    if (data == nullptr) {
        ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData",
             "A NULL message was received; the other side may speak the protocol of an older thin-client "
             "hardware model [DE18836]");
        return;
    }
    Message m;
    m.ParsePartialFromArray(data, static_cast<int>(length));
    // A queue part is optional, but if there is one it must carry both name and type. The cases
    // below therefore test only has_queue() before they read the two.
    const bool accepted = m.has_ctrlop() && (!m.has_queue() || (m.queue().has_name() && m.queue().has_type()));
    if (!accepted) {
        ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData", "Message broken and cannot be processed [see DE18661]");
        LogBinaryData(data, static_cast<unsigned>(length));
        return;
    }
    switch (m.ctrlop()) {
        case CTL_NOOP:
            ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Received CTL_NOOP");
            break;
        // Answering does not make this side connected. The full exchange is CONNECT, CONNECT_READY
        // back, then CONNECTED; the side that asked is connected at the second step and the side
        // that answered at the third.
        case CTL_CONNECT: {
            ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Received CTL_CONNECT. Reply with CTL_CONNECT_READY");
            Message reply;
            reply.set_ctrlop(CTL_CONNECT_READY);
            SendToChannel(reply);
            break;
        }
        case CTL_CONNECT_READY: {
            ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Received CTL_CONNECT_READY. Reply with CTL_CONNECTED");
            setConnected();
            Message reply;
            reply.set_ctrlop(CTL_CONNECTED);
            SendToChannel(reply);
            break;
        }
        case CTL_CONNECTED:
            ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Received CTL_CONNECTED");
            setConnected();
            break;
        case CTL_DISCONNECT:
            ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Received CTL_DISCONNECT");
            setDisconnected();
            break;
        case CTL_Q_CREATE:
            if (!m.has_queue()) {
                ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData", "CTL_Q_CREATE without queue details. Broken protocol!");
                break;
            }
            ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Received CTL_Q_CREATE - " << NameType(m.queue().name(), m.queue().type()));
            OnQueueRecord(m);
            break;
        case CTL_Q_CREATED:
            ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Received CTL_Q_CREATED");
            if (!m.has_queue()) {
                ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData", "Queue details not provided. Broken protocol!");
                break;
            }
            OnQueueRecord(m);
            break;
        case CTL_Q_ROUTE:
            ALOG(ZVF_LOG_TRACE, "OnVirtualChannelReceiveData", "Received CTL_Q_ROUTE");
            if (!m.has_queue()) {
                ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData",
                     "Message routing not possible - destination not specified");
                break;
            }
            OnQueueRecord(m);
            break;
        case CTL_Q_ERROR:
            if (m.has_queue()) {
                ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData", "Remote agent communicated an error in "
                                                                    << NameType(m.queue().name(), m.queue().type()));
                // A queue the peer refused and never started holds its socket for nothing.
                ReleaseUnroutedQueue(PeerSocketType(m.queue().type()), m.queue().name());
            } else
                ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData",
                     "Remote agent communicated a queue related error, without specifying the queue");
            break;
        case CTL_LOGCONF:
            ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Received CTL_Q_LOGWRITING.");
            OnLogConf(m);
            break;
        default:
            ALOG(ZVF_LOG_WARN, "OnVirtualChannelReceiveData",
                 "Unknown ctrlOp code received '" << static_cast<int>(m.ctrlop()) << "'");
            break;
    }
}

// Handles the three records that name a queue. The type in them is the sender's socket type, so
// the local counterpart is looked up under the matching type. An unknown type maps to -1 and is
// treated as a queue that does not exist here.
void Agent::OnQueueRecord(Message& m) {
    const std::string& name = m.queue().name();
    const int type = m.queue().type();
    const int peer = PeerSocketType(type);
    QueuePtr local = peer == -1 ? nullptr : FindQueue(peer, name);
    switch (m.ctrlop()) {
        case CTL_Q_CREATE:
            // Without a local queue nothing is answered, which is normal when the peer's stream
            // registers first. Once the local stream registers, RegisterQueue sends its own
            // CTL_Q_CREATE, the peer finds its queue and confirms, and both sides start.
            if (local) {
                ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData",
                     "Queue exists locally. Confirm to remote agent, and start processing it.");
                // The confirmation is sent before the processor starts, so it goes out ahead of
                // the first CTL_Q_ROUTE record the new thread could produce.
                SendMessageToChanneAboutQueue(CTL_Q_CREATED, local->type, name);
                StartQueueProcessor(local);
            }
            break;
        case CTL_Q_CREATED:
            if (local) {
                ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Queue exists locally. Start processing it.");
                StartQueueProcessor(local);
            } else {
                ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData",
                     "Queue '" << NameType(name, peer) << "' doesn't exist locally.");
                // Lets the peer drop a queue that has no counterpart here; on receipt,
                // ReleaseUnroutedQueue frees it if it is not running.
                SendMessageToChanneAboutQueue(CTL_Q_ERROR, peer, name);
            }
            break;
        case CTL_Q_ROUTE:
            if (local) {
                // Passes the payload as mutable so that a large one can be moved out of the
                // record. Nothing may read the data of m after this call.
                ProcessRoutableMessage(*m.mutable_data(), local);
            } else if (!IsDeviceManagerQueue(name)) {
                ALOG(ZVF_LOG_ERROR, "OnVirtualChannelReceiveData", "Queue doesn't exist locally. This is an abnormal state.");
                SendMessageToChanneAboutQueue(CTL_Q_ERROR, peer, name);
                // A routed message means that the peer believes the queue is up while this side
                // has none, so the two tables disagree. The restart notices prompt the streams to
                // register again.
                RestartAllQueues(NameType(name, type));
            }
            break;
        default:
            break;
    }
}

void Agent::OnLogConf(const Message& m) {
    // Records without a type or a string value are dropped silently; even a flush needs the string
    // field to be present.
    if (!m.has_logconf() || !m.logconf().has_type() || !m.logconf().has_string_data()) return;
    const std::string& value = m.logconf().string_data();
    switch (m.logconf().type()) {
        case CTL_LOGWRITING:
            if (value == "Never") {
                // Logged before writing is switched off, since the line would otherwise be lost.
                // The other branch switches writing on first for the same reason, and the two log
                // levels below follow the same order.
                ALOG(ZVF_LOG_DEBUG, "onLogWritingDesktopChanged", "onLogWritingDesktopChanged: Never");
                g_controller->setLogWritingEnabled(false);
            } else if (value == "Always" || value == "UserCanEnable") {
                g_controller->setLogWritingEnabled(true);
                ALOG(ZVF_LOG_DEBUG, "onLogWritingDesktopChanged", "onLogWritingDesktopChanged: Always or UserCanEnable");
            } else {
                // An unrecognised value leaves the current setting as it is.
                ALOG(ZVF_LOG_DEBUG, "onLogWritingDesktopChanged", "onLogWritingDesktopChanged: Unknown");
            }
            break;
        case CTL_DETAILEDLOGGING:
            if (value == "Detailed") {
                g_controller->setLogLevel(ZVF_LOG_DEBUG);
                ALOG(ZVF_LOG_DEBUG, "onUserToggleDetailedLogging", "onUserToggleDetailedLogging: Detailed");
            } else if (value == "Basic") {
                ALOG(ZVF_LOG_DEBUG, "onUserToggleDetailedLogging", "onUserToggleDetailedLogging: Basic");
                g_controller->setLogLevel(ZVF_LOG_INFO);
            } else {
                ALOG(ZVF_LOG_DEBUG, "onUserToggleDetailedLogging", "onUserToggleDetailedLogging: Unknown");
            }
            break;
        case CTL_FLUSH:
            ALOG(ZVF_LOG_DEBUG, "FlushLogs", "FlushLogs.");
            g_controller->flush();
            break;
    }
}

// The value is sent unchecked. The receiving OnLogConf acts on "Never", "Always" and
// "UserCanEnable" and ignores others. Like the two senders below, this one does not require the
// agents to be connected.
void Agent::sendWritingDesktopChanged(const std::string& value) {
    ALOG(ZVF_LOG_INFO, "sendWritingDesktopChanged", "sendWritingDesktopChanged(" << value << ")");
    Message m;
    m.set_ctrlop(CTL_LOGCONF);
    m.mutable_logconf()->set_type(CTL_LOGWRITING);
    m.mutable_logconf()->set_string_data(value);
    SendToChannel(m);
}

void Agent::sendDetailedLoggingLevel(const std::string& value) {
    ALOG(ZVF_LOG_INFO, "sendDetailedLoggingLevel", "sendDetailedLoggingLevel(" << value << ")");
    Message m;
    m.set_ctrlop(CTL_LOGCONF);
    m.mutable_logconf()->set_type(CTL_DETAILEDLOGGING);
    m.mutable_logconf()->set_string_data(value);
    SendToChannel(m);
}

void Agent::sendFlushLogs() {
    ALOG(ZVF_LOG_INFO, "sendFlushLogs", "sendFlushLogs()");
    Message m;
    m.set_ctrlop(CTL_LOGCONF);
    m.mutable_logconf()->set_type(CTL_FLUSH);
    // The text is not read for a flush, but OnLogConf drops a record that has no string_data, so
    // some value has to be set.
    m.mutable_logconf()->set_string_data("aaa");
    SendToChannel(m);
}

// ---- queues ----

bool Agent::RegisterQueue(std::string& address, int type, const std::string& name) {
    // The type is that of the local stream, and the agent keeps the matching peer type. The
    // address works both ways: it comes in as the address the stream wants and goes out as the one
    // the queue really has, or empty when there is no room or no queue could be made.
    ALOG(ZVF_LOG_DEBUG, "RegisterQueue", "RegisterQueue( " << name << ", " << address << ", " << type << " )");
    const bool info = name == kInfoQueueName;
    if (info && type != kSocketSub) {
        ALOG(ZVF_LOG_ERROR, "RegisterQueue", "It's only possible to subscribe to INFO queue: " << type << "/" << type);
        return false;
    }
    if (!IsValidSocketType(type)) {
        ALOG(ZVF_LOG_ERROR, "RegisterQueue", "RegisterQueue: unsupported or unknown queue type: " << type);
        return false;
    }
    // A binding stream owns its address and the agent connects to it, so the agent has to be told
    // where. A connecting stream may leave the address empty, because the agent then binds and
    // reports the result.
    if (IsBindableSocketType(type) && address.empty()) {
        ALOG(ZVF_LOG_ERROR, "RegisterQueue", "Can't register a " << SocketTypeToString(type) << " queue without an address");
        return false;
    }
    const int peer = PeerSocketType(type);
    if (!info && !HasRoomForQueue(type, name)) {
        ALOG(ZVF_LOG_ERROR, "RegisterQueue", "RegisterQueue: too many queues, refusing " << NameType(name, peer));
        address.clear();
        return false;
    }
    QueuePtr queue;
    if (IsBindableSocketType(type)) {
        // A stream that registers again at the same address keeps its queue: a new
        // one would leave it sending into a socket nobody reads until it re-binds.
        QueuePtr existing = FindQueue(peer, name);
        // All three conditions matter: a queue whose thread has ended would carry nothing, and one
        // at another address would stay connected to the wrong place.
        if (existing && IsLive(*existing) && existing->address == address) {
            ALOG(ZVF_LOG_DEBUG, "RegisterQueue", "Queue exists and is alive: " << NameType(name, peer));
            queue = existing;
        } else {
            // The old queue is stopped and removed first, so that two threads do not read for the
            // same name and type.
            DeleteInternalQueue(peer, name);
            queue = CreateInternalQueue(peer, name, address);
        }
    } else {
        // For a connecting stream the agent holds the bound socket, so later streams of the same
        // name and type share it. The requested address is ignored then, and the existing one is
        // returned.
        queue = FindQueue(peer, name);
        if (!queue) queue = CreateInternalQueue(peer, name, address);
    }
    if (!queue) {
        ALOG(ZVF_LOG_ERROR, "RegisterQueue", "Queue creation failed");
        address.clear();
        return false;
    }
    address = queue->address;
    {
        // The queue must be in the table before CTL_Q_CREATE goes out. The peer's confirmation is
        // resolved through FindQueue, and one that arrived too early would be answered with
        // CTL_Q_ERROR.
        std::lock_guard<std::mutex> lock(queuesMutex_);
        queues_[Key(name, peer)] = queue;
    }
    if (!info) {
        ALOG(ZVF_LOG_DEBUG, "RegisterQueue", "Tell the Agent on the other side about this queue");
        SendMessageToChanneAboutQueue(CTL_Q_CREATE, queue->type, queue->name);
    }
    ALOG(ZVF_LOG_INFO, "RegisterQueue", "RegisterQueue: " << name << " / " << address << " / " << type);
    return true;
}

// Hands out the next port number without testing whether it is free; that shows when the address
// is bound. Returns an empty string for types that do not bind.
std::string Agent::RecommendAddress(int type, const std::string& name) {
    ALOG(ZVF_LOG_TRACE, "RecommendAddress", "Agent::RecommendAddress(" << type << ")");
    if (IsBindableSocketType(type)) {
        std::lock_guard<std::mutex> lock(addressMutex_);
        std::string address;
        {
            std::lock_guard<std::mutex> portLock(g_portMutex);
            address = "tcp://127.0.0.1:" + std::to_string(g_nextPort);
            g_nextPort = static_cast<uint16_t>(g_nextPort + 1);
            // The last port handed out is 65534: the counter then becomes 65535 and is set back to
            // 10000. Earlier numbers can therefore come round again in a long-lived process.
            if (g_nextPort >= 65535) g_nextPort = 10000;
        }
        ALOG(ZVF_LOG_DEBUG, "RecommendAddress", "Agent::RecommendAddress: " << address);
        return address;
    }
    if (type == kSocketSub || type == kSocketReq || type == kSocketPull)
        ALOG(ZVF_LOG_WARN, "RecommendAddress", "RecommendAddress - can't recommend an address for a CONNECTABLE socket");
    else
        ALOG(ZVF_LOG_WARN, "RecommendAddress", "Invalid queue type " << type);
    return std::string();
}

// Answers for a local stream, so the type is the stream's and the lookup uses its peer type. It
// needs connected agents, a queue in the table, a started queue and, for reading queues, an
// attached stream.
bool Agent::IsQueueRoutable(int type, const std::string& name) {
    ALOG(ZVF_LOG_TRACE, "IsQueueRoutable", "Agent::IsQueueRoutable(" << name << ", " << type << ")");
    if (!connected_) {
        ALOG(ZVF_LOG_DEBUG, "IsQueueRoutable", " NO, because agents are not connected");
        return false;
    }
    QueuePtr queue = FindQueue(PeerSocketType(type), name);
    if (!queue) {
        ALOG(ZVF_LOG_DEBUG, "IsQueueRoutable", " NO, because queue hasn't been requested on this side");
        return false;
    }
    // A reading queue is routable once the stream's socket is really at its other
    // end: a message sent before that would find no peer.
    const bool reading = queue->type == kSocketPull || queue->type == kSocketSub;
    if (queue->running && (!reading || queue->peerAttached)) {
        ALOG(ZVF_LOG_DEBUG, "IsQueueRoutable",
             " Agent::IsQueueRoutable(" << name << ", " << type << ") YES, it's being routed");
        return true;
    }
    ALOG(ZVF_LOG_DEBUG, "IsQueueRoutable", " NO, other side hasn't requested the queue yet");
    return false;
}

// Builds the record but does not enter it in the table; that is left to the caller. Types the
// agent connects with get no socket here, since ProcessingThread makes it later. The others are
// bound at once, and null is returned if no address can be bound.
Agent::QueuePtr Agent::CreateInternalQueue(int type, const std::string& name, const std::string& address) {
    ALOG(ZVF_LOG_DEBUG, "CreateInternalQueue", "CreateInternalQueue( " << name << ", " << address << ", " << type << " )");
    auto queue = std::make_shared<Queue>();
    queue->name = name;
    queue->type = type;
    queue->address = address;
    static std::atomic<uint64_t> serials{0};
    // Numbers grow across every agent in the process and let MakeRoomForQueue find the oldest
    // queues.
    queue->serial = ++serials;
    if (IsConnectableSocketType(type)) {
        // The processing thread polls this descriptor but does not read it, so it stays readable
        // after one Wake(). A stop signalled just before the thread enters its poll is therefore
        // not missed.
        queue->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return queue;
    }
    if (!address.empty()) {
        ALOG(ZVF_LOG_DEBUG, "CreateInternalQueue", "Binding to " << address);
        queue->socket = BindSocket(address, type, context_.get());
        if (!queue->socket)
            ALOG(ZVF_LOG_WARN, "CreateInternalQueue", "Bind to specified address failed. Will allocate dynamically.");
    }
    if (!queue->socket) {
        ALOG(ZVF_LOG_TRACE, "CreateInternalQueue", "Dynamically allocating an address");
        // Writes the address it chose into queue->address, which can differ from the one
        // requested. RegisterQueue returns that field to the stream.
        queue->socket = BindSocketAtRecommendedAddress(context_.get(), this, type, name, queue->address);
        if (!queue->socket) {
            ALOG(ZVF_LOG_ERROR, "CreateInternalQueue", "Cannot find a suitable address for the queue!");
            return nullptr;
        }
    }
    return queue;
}

// The queue must have a thread. DeleteInternalQueue calls this with queuesMutex_ held, so an
// unconditional join could deadlock: the thread may be waiting for that same mutex in IsCurrent.
// Hence the bounded wait and the list of orphans.
void Agent::StopThread(const QueuePtr& queue, int waitMs) {
    queue->running = false;
    queue->Wake();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!queue->finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The thread sets finished as its last step, so this join returns almost at once.
    if (queue->finished) {
        queue->thread->join();
    } else {
        ALOG(ZVF_LOG_WARN, "DeleteInternalQueue", "Processing thread didn't close in allocated time interval");
        std::lock_guard<std::mutex> lock(orphansMutex_);
        orphans_.push_back(queue);  // joined once it has ended, at the latest when the agent ends
    }
}

void Agent::DeleteInternalQueue(int type, const std::string& name) {
    ALOG(ZVF_LOG_DEBUG, "DeleteInternalQueue", "DeleteInternalQueue( " << name << ", " << type << " )");
    std::lock_guard<std::mutex> lock(queuesMutex_);
    auto it = queues_.find(Key(name, type));
    if (it == queues_.end()) {
        ALOG(ZVF_LOG_DEBUG, "DeleteInternalQueue", "Queue isn't there");
        return;
    }
    ReapOrphans();
    // Cleared for queues without a thread as well, so that code still holding a pointer to the
    // record sees it as stopped.
    it->second->running = false;
    if (it->second->thread && it->second->thread->joinable()) {
        ALOG(ZVF_LOG_DEBUG, "DeleteInternalQueue", "Stopping its processing thread");
        StopThread(it->second, 500);
    }
    ALOG(ZVF_LOG_DEBUG, "DeleteInternalQueue", "Forget it.");
    // Removes just the table's reference. The record and its wake descriptor live on while a
    // thread, the orphan list or a caller still holds it.
    queues_.erase(it);
}

bool Agent::IsLive(const Queue& queue) { return !queue.finished; }

size_t Agent::QueueCount() {
    std::lock_guard<std::mutex> lock(queuesMutex_);
    // The INFO queue sits in the same table but does not count towards kMaxQueues.
    return queues_.size() - (queues_.count(Key(kInfoQueueName, kSocketPub)) ? 1 : 0);
}

// Returns at once while there is room. Otherwise it releases a batch of unconfirmed queues and
// reports whether that was enough; if every queue is routed, the answer is false and the new one
// is refused.
bool Agent::MakeRoomForQueue() {
    if (QueueCount() < kMaxQueues) return true;
    // Full: the queues the peer never confirmed go first, the oldest first. Routed
    // queues stay.
    std::vector<std::pair<std::string, int>> unrouted;
    {
        std::lock_guard<std::mutex> lock(queuesMutex_);
        std::vector<QueuePtr> candidates;
        for (auto& q : queues_)
            if (!q.second->running && q.second->name != kInfoQueueName) candidates.push_back(q.second);
        std::sort(candidates.begin(), candidates.end(),
                  [](const QueuePtr& a, const QueuePtr& b) { return a->serial < b->serial; });
        const size_t excess = queues_.size() - kMaxQueues + 1;
        // Goes beyond the bare need by an eighth of the limit, so that the next registrations do
        // not each trigger a clean-up. With 256 queues plus INFO the size is 257, excess is 2, and
        // up to 2 + 32 = 34 queues are released.
        for (size_t i = 0; i < candidates.size() && i < excess + kMaxQueues / 8; ++i)
            unrouted.emplace_back(candidates[i]->name, candidates[i]->type);
    }
    // Runs after the lock is released because DeleteInternalQueue takes queuesMutex_ itself and
    // the mutex is not recursive. Names and types are enough to find the queues again.
    for (auto& q : unrouted) {
        ALOG(ZVF_LOG_WARN, "RegisterQueue", "Releasing unrouted queue " << NameType(q.first, q.second));
        DeleteInternalQueue(q.second, q.first);
    }
    return QueueCount() < kMaxQueues;
}

bool Agent::HasRoomForQueue(int type, const std::string& name) {
    // The order of the tests matters: an existing queue needs no new slot, so MakeRoomForQueue,
    // which may delete other queues, is reached only for a new one.
    return name == kInfoQueueName || FindQueue(PeerSocketType(type), name) != nullptr || MakeRoomForQueue();
}

void Agent::ReleaseUnroutedQueue(int type, const std::string& name) {
    QueuePtr queue = FindQueue(type, name);
    // A queue that is already running stays even if the peer reports an error for it.
    if (!queue || queue->running) return;
    ALOG(ZVF_LOG_DEBUG, "OnVirtualChannelReceiveData", "Releasing refused queue " << NameType(name, type));
    DeleteInternalQueue(type, name);
}

std::string Agent::ReusableQueueAddress(int type, const std::string& name) {
    // Only a binding stream dictates the address, so only for such a stream is there an earlier
    // address worth offering again.
    if (!IsBindableSocketType(type)) return std::string();
    QueuePtr queue = FindQueue(PeerSocketType(type), name);
    return queue && IsLive(*queue) ? queue->address : std::string();
}

// Ended queues are moved out under the lock and joined after it is released. Queues whose thread
// is still busy stay listed for a later call, so this does not wait for a running loop.
void Agent::ReapOrphans() {
    std::vector<QueuePtr> ended;
    {
        std::lock_guard<std::mutex> lock(orphansMutex_);
        for (auto it = orphans_.begin(); it != orphans_.end();) {
            if ((*it)->finished) {
                ended.push_back(*it);
                it = orphans_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& q : ended)
        if (q->thread->joinable()) q->thread->join();
}

Agent::QueuePtr Agent::FindQueue(int type, const std::string& name) {
    std::lock_guard<std::mutex> lock(queuesMutex_);
    auto it = queues_.find(Key(name, type));
    // Returns a shared pointer, so the record stays valid for the caller even if another thread
    // removes it from the table right afterwards. It may then be out of date, which IsCurrent can
    // tell.
    return it == queues_.end() ? nullptr : it->second;
}

// Called when the two agents have matched a queue. Marks it running, starts a thread for the types
// the agent connects with, waits until that thread has connected or failed, and announces the
// queue if it is ready. processorMutex_ lets one start happen at a time.
void Agent::StartQueueProcessor(const QueuePtr& queue) {
    ALOG(ZVF_LOG_DEBUG, "StartQueueProcessor", "StartQueueProcessor( " << queue->name << " )");
    std::lock_guard<std::mutex> lock(processorMutex_);
    if (terminating_) {
        ALOG(ZVF_LOG_WARN, "StartQueueProcessor",
             "Agent is terminating. Won't start processing: " << NameType(queue->name, queue->type));
        return;
    }
    bool current = false, alreadyRunning = false, threadStarted = false;
    {
        // Checked and started under the table's lock: a queue replaced meanwhile
        // gets no thread that nobody would stop, and announces nothing.
        std::lock_guard<std::mutex> tableLock(queuesMutex_);
        auto it = queues_.find(Key(queue->name, queue->type));
        current = it != queues_.end() && it->second == queue;
        if (current && queue->running) {
            alreadyRunning = true;
        } else if (current) {
            // Set before the thread exists, because its loop tests this flag and would end at once
            // if it were still false.
            queue->running = true;
            if (IsConnectableSocketType(queue->type)) {
                ContextPtr context = context_;
                // The lambda copies the queue and context pointers, so both outlive their removal
                // from the agent for as long as the thread runs. The agent itself is captured as a
                // plain pointer, which is why the destructor joins the threads.
                queue->thread =
                    std::make_shared<std::thread>([this, queue, context] { ProcessingThread(queue, context); });
                threadStarted = true;
            }
        }
    }
    if (!current) {
        ALOG(ZVF_LOG_DEBUG, "StartQueueProcessor",
             "Queue '" << NameType(queue->name, queue->type) << "' was replaced; not starting it");
        return;
    }
    if (alreadyRunning)
        ALOG(ZVF_LOG_WARN, "StartQueueProcessor", "Queue '" << queue->name << "' is already being processed. ");
    if (threadStarted) {
        std::unique_lock<std::mutex> started(startedMutex_);
        // The predicate covers a thread that signalled before this wait began. The thread also
        // signals when its connection fails; without that, this call would hang.
        processorStarted_.wait(started, [&] { return queue->started; });
    }
    // A reading queue is announced by its thread once the stream's socket has
    // attached (and again after every re-attachment).
    const bool reading = queue->type == kSocketPull || queue->type == kSocketSub;
    // Writing queues are announced here each time. A reading queue that was just started is left
    // to its thread, while one already running and attached is announced again, so a repeated
    // confirmation from the peer still yields a notice.
    if (!reading || (!threadStarted && queue->peerAttached)) NotifyQueueUp(queue);
}

// Compares records, not names: a replacement queue has the same key but is a different object.
bool Agent::IsCurrent(const QueuePtr& queue) { return FindQueue(queue->type, queue->name) == queue; }

void Agent::NotifyQueueUp(const QueuePtr& queue) {
    notifyInfoQ("queue up " + queue->name + " " + SocketTypeToString(PeerSocketType(queue->type)));
}

// Body of a queue's thread: connects to the stream, reports that it has started, then forwards
// each received message as a CTL_Q_ROUTE record until running is cleared. Reading queues also
// watch a monitor socket that tells when a stream attaches or leaves.
void Agent::ProcessingThread(QueuePtr queue, ContextPtr context) {
    ALOG(ZVF_LOG_DEBUG, "ProcessingThread", "ProcessingThread( " << queue->name << " )");
    ALOG(ZVF_LOG_DEBUG, "ProcessingThread", "Connecting to " << queue->address);
    const bool readOnly = queue->type == kSocketPull || queue->type == kSocketSub;
    SocketPtr monitor;
    std::string monitorEndpoint;
    if (readOnly) {
        static std::atomic<unsigned> monitors{0};
        // Each thread needs an inproc name of its own within the context; the counter supplies it,
        // so two queues do not receive each other's events.
        monitorEndpoint = "inproc://vc-agent-queue-" + std::to_string(::getpid()) + "-" + std::to_string(++monitors);
    }
    SocketPtr socket = ConnectSocket(context.get(), queue->address, queue->type, monitorEndpoint);
    if (socket && readOnly) {
        try {
            monitor = std::make_shared<zmq::socket_t>(*context, ZMQ_PAIR);
            monitor->set(zmq::sockopt::linger, 0);
            monitor->connect(monitorEndpoint);
        } catch (const zmq::error_t&) {
            // Losing the monitor is not fatal: the queue still runs and is taken as attached from
            // the start.
            monitor.reset();
        }
    }
    auto signalStarted = [&] {
        {
            // The flag changes under the mutex the waiter uses, so the wake-up cannot fall between
            // its test and its wait.
            std::lock_guard<std::mutex> lock(startedMutex_);
            queue->started = true;
        }
        processorStarted_.notify_all();
    };
    if (!socket) {
        ALOG(ZVF_LOG_ERROR, "ProcessingThread", "Connection to local queue failed.");
        signalStarted();
        queue->finished = true;
        return;
    }
    {
        // Makes the socket available to ProcessRoutableMessage, which drops deliveries while this
        // pointer is null.
        std::lock_guard<std::mutex> lock(queue->socketMutex);
        queue->socket = socket;
    }
    Message record;
    // The record is built once and reused; only its data changes per message. It carries this
    // agent's own socket type, which the receiver turns into its matching type.
    record.set_ctrlop(CTL_Q_ROUTE);
    record.mutable_queue()->set_name(queue->name);
    record.mutable_queue()->set_type(queue->type);
    ALOG(ZVF_LOG_DEBUG, "ProcessingThread", "Notify StartQueueProcessor and enter processing loop");
    signalStarted();
    // A queue the agent only reads from is polled without the socket lock (nothing
    // else touches its socket), so an idle queue sleeps in one wait per turn.
    if (readOnly && !monitor) queue->peerAttached = true;  // unobserved: assume attached, as before
    // After a message, the next one is taken without a poll; only an empty socket
    // waits, in one poll of up to 500 ms that a stop cuts short (wakeFd).
    bool mayHaveMore = true;
    while (queue->running) {
        // Becomes false after a REP queue has taken a request: a REP socket has to send its reply
        // before it may receive again. The thread stays off the socket until
        // ProcessRoutableMessage brings the reply.
        if (!queue->readyToReceive) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        zmq::message_t message;
        bool got = false;
        try {
            if (readOnly) {
                if (mayHaveMore) got = socket->recv(message, zmq::recv_flags::dontwait).has_value();
                if (!got) {
                    zmq::pollitem_t items[3] = {{static_cast<void*>(*socket), 0, ZMQ_POLLIN, 0},
                                                {nullptr, queue->wakeFd, ZMQ_POLLIN, 0},
                                                {monitor ? static_cast<void*>(*monitor) : nullptr, 0, ZMQ_POLLIN, 0}};
                    // Without a monitor the count is 2, which keeps the empty third entry out of
                    // the poll.
                    const int n = zmq::poll(items, monitor ? 3 : 2, IdleWait());
                    mayHaveMore = n > 0 && (items[0].revents & ZMQ_POLLIN);
                    if (n > 0 && monitor && (items[2].revents & ZMQ_POLLIN)) OnQueueSocketEvent(queue, *monitor);
                    // Goes back to the loop test even when a message is waiting, so a stop is
                    // noticed first; the message is then taken by the non-blocking receive above.
                    continue;
                }
            } else {
                // Short polls under the socket lock leave room for deliveries to the same socket.
                std::lock_guard<std::mutex> lock(queue->socketMutex);
                zmq::pollitem_t item{static_cast<void*>(*socket), 0, ZMQ_POLLIN, 0};
                if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) > 0)
                    got = socket->recv(message, zmq::recv_flags::dontwait).has_value();
            }
        } catch (const zmq::error_t& e) {
            ALOG(ZVF_LOG_ERROR, "ProcessingThread", "ProcessingThread error: " << e.what());
            // ETERM means the context is ending and later calls would fail too, so the loop stops.
            // Other errors are logged and the loop tries again.
            if (e.num() == kEterm) queue->running = false;
            continue;
        }
        if (!got) continue;
        ALOG(ZVF_LOG_TRACE, "ProcessingThread", "ProcessingThread: routing message to channel, Queue: " << queue->name);
        record.set_data(message.data(), message.size());
        SendToChannel(record);
        if (queue->type == kSocketRep) queue->readyToReceive = false;
    }
    {
        // Taken so that the socket is not removed while a delivery is using it.
        std::lock_guard<std::mutex> lock(queue->socketMutex);
        CloseSocket(queue->socket);
    }
    if (monitor) {
        zmq_socket_monitor(socket->handle(), nullptr, 0);
        CloseSocket(monitor);
    }
    CloseSocket(socket);
    ALOG(ZVF_LOG_DEBUG, "ProcessingThread", "Thread processing '" << NameType(queue->name, queue->type) << "' exiting");
    // Has to stay the last statement: StopThread, ReapOrphans and the destructor treat this flag
    // as a promise that a join will not wait long.
    queue->finished = true;
}

void Agent::OnQueueSocketEvent(const QueuePtr& queue, zmq::socket_t& monitor) {
    zmq::message_t event, endpoint;
    // Drains every pending event, since several may have queued up during one turn. An event is
    // two frames: the first begins with a 16-bit event number and the second holds the endpoint,
    // which is read only to keep the frames in step.
    while (monitor.recv(event, zmq::recv_flags::dontwait)) {
        if (event.more()) (void)monitor.recv(endpoint, zmq::recv_flags::dontwait);
        if (event.size() < 2) continue;
        uint16_t id;
        // Copied rather than cast, because the frame's bytes need not be aligned for a 16-bit
        // read.
        std::memcpy(&id, event.data(), sizeof id);
        if (id == ZMQ_EVENT_DISCONNECTED) {
            queue->peerAttached = false;
        } else if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            // Set before the notice below, so that a subscriber reacting to "queue up" by asking
            // IsQueueRoutable gets a yes.
            queue->peerAttached = true;
            // The stream (perhaps a new one at the same address) can send now.
            if (connected_ && queue->running && IsCurrent(queue)) NotifyQueueUp(queue);
        }
    }
}

// Delivers one payload from the channel to a local socket without waiting. A delivery that cannot
// be made is dropped and logged; device manager queues skip the final log line.
void Agent::ProcessRoutableMessage(std::string& data, const QueuePtr& queue) {
    ALOG(ZVF_LOG_TRACE, "ProcessRoutableMessage",
         "Received message -> CTL_Q_ROUTE -> ProcessRoutableMessage( " << NameType(queue->name, queue->type) << " )");
    // Kept aside because data may be moved from below, while the size is still needed for the
    // message and the log.
    const size_t size = data.size();
    std::unique_lock<std::mutex> routing(routingMutex_);
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(queue->socketMutex);
        // Null before the processing thread has connected and after it has closed the socket; the
        // payload is dropped in both cases.
        if (!queue->socket) return;
        // Set before the reply is sent, yet the thread cannot receive too early: it polls under
        // socketMutex, which is held here until the send is done.
        if (queue->type == kSocketRep) queue->readyToReceive = true;
        if (queue->type == kSocketPull || queue->type == kSocketSub) {
            // Its processing thread polls this socket without the lock; it cannot send anyway.
            ALOG(ZVF_LOG_ERROR, "ProcessRoutableMessage", "Error: " << zmq_strerror(ENOTSUP));
        } else {
            try {
                zmq::message_t message;
                if (size >= kHandOverBytes) {
                    // The parsed payload itself goes to the socket: no second copy of it.
                    std::unique_ptr<HandedOver> owned(new HandedOver(std::move(data)));
                    owned->published.store(true, std::memory_order_release);
                    // Points at the string inside the owner, not at the parameter, which has been
                    // moved from. A payload of 4096 bytes takes this path, while one of 200 bytes
                    // is copied in the other branch.
                    message.rebuild(&owned->data[0], size, &FreeHandedOver, owned.get());
                    // Ownership is given up only after rebuild has succeeded; if it throws, the
                    // unique_ptr still frees the payload.
                    owned.release();  // the message frees it now
                } else {
                    message.rebuild(data.data(), data.size());
                }
                // With dontwait, a socket that cannot accept the message returns an empty result
                // instead of blocking the thread that delivers channel data.
                sent = queue->socket->send(message, zmq::send_flags::dontwait).has_value();
            } catch (const zmq::error_t& e) {
                ALOG(ZVF_LOG_ERROR, "ProcessRoutableMessage", "Error: " << e.what());
            }
        }
    }
    if (sent) {
        ALOG(ZVF_LOG_TRACE, "ProcessRoutableMessage", size << " bytes delivered to address: " << queue->address);
        return;
    }
    if (IsDeviceManagerQueue(queue->name)) return;
    // The message is lost either way; restarting every queue for it would only
    // make every stream re-register and lose what is in flight on the others.
    ALOG(ZVF_LOG_ERROR, "ProcessRoutableMessage",
         "Could not deliver message to: " << NameType(queue->name, queue->type) << " ,on address: " << queue->address);
}

void Agent::RestartAllQueues(const std::string& trigger) {
    if (!connected_) {
        // Over a channel that is down a restart would announce a channel up that is not there.
        ALOG(ZVF_LOG_DEBUG, "RestartAllQueues", "No restart while the agents are not connected: " << trigger);
        return;
    }
    ALOG(ZVF_LOG_INFO, "RestartAllQueues",
         "Requesting restart of all Communication Queues with: notifyInfoQ = channel up, restart triggered by queue: "
             << trigger);
    // Published directly because connected_ stays true throughout: the CTL_CONNECT_READY answering
    // the request below reaches setConnected, which returns early and announces nothing.
    notifyInfoQ("channel down");
    notifyInfoQ("channel up");
    requestConnect();
}

void Agent::SendMessageToChanneAboutQueue(ControlOperation op, int type, const std::string& name) {
    // Queue records make sense only between connected agents, so they are discarded and not
    // stored. A queue registered while disconnected stays in the table, and the peer learns of it
    // only through a later registration or its own CTL_Q_CREATE.
    if (!connected_) {
        ALOG(ZVF_LOG_DEBUG, "SendMessageToChanneAboutQueue",
             "SendMessageToChanneAboutQueue - discarding message as Agents are not connected");
        return;
    }
    Message m;
    m.set_ctrlop(op);
    m.mutable_queue()->set_name(name);
    m.mutable_queue()->set_type(type);
    SendToChannel(m);
}

void Agent::notifyInfoQ(const std::string& text) {
    // Notices come from channel callbacks and from processing threads, and a ZeroMQ socket must
    // not be used by two threads at once. This lock keeps sends on the INFO socket one at a time.
    std::lock_guard<std::mutex> lock(infoMutex_);
    QueuePtr info = FindQueue(kSocketPub, kInfoQueueName);
    if (!info || !info->socket) {
        ALOG(ZVF_LOG_ERROR, "notifyInfoQ", "Cannot find INFO queue!");
        return;
    }
    // A PUB socket drops what nobody is subscribed to, so a successful send does not prove that a
    // stream received the notice.
    if (SendOnSocket(info->socket, text.data(), text.size(), ZMQ_DONTWAIT))
        ALOG(ZVF_LOG_DEBUG, "notifyInfoQ", "INFO-Q subscribers notified: '" << text << "'");
    else
        ALOG(ZVF_LOG_ERROR, "notifyInfoQ", "Can't notify INFO-Q subscribers!");
}

}  // namespace VirtualChannelAgent
