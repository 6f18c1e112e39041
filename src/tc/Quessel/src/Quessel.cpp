// The VDP service plug-in: one instance per host session carries Tavrel's
// packets as RPC command 101 on the one object the hosted peer announced.
#include "quessel/Quessel.h"

#include "cantlow/ZvfLogger.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Carries packets between a VDP service host and the channel library reached through Tavrel().
// VDPService_PluginInit stores the host's query function, which VDPService_PluginCreateInstance
// needs to fill four function tables before it registers sinks, connects and hands AddDataToBuffer
// to the library. Outgoing data runs through AddDataToBuffer and SendData to an invoke on the
// peer's object. Incoming calls reach OnInvoke, which passes the blob to ReceiveData and answers
// "ACK". Instance pointers coming back from either side are looked up in g_live through Use, which
// also counts callers so that destruction can wait for them.
ZvfLogger* const g_log = ZvfLogger_getLogger("VirtualChannel");

const char kToken[] = "Tavrel";
const uint32_t kCommand = 101;

// Set by VDPService_PluginInit and read when an instance is created. While it is null, every
// interface query there counts as failed and the tables stay zeroed.
VdpQueryInterface g_queryInterface = nullptr;

// A table entry that a failed interface query left empty counts as a failed call.
template <class F, class R, class... A>
R Safe(F f, R fallback, A... args) {
    // The result takes the fallback's type. Callers choose a value that their own check reads as
    // failure: 0 for calls tested for success, -1 for states, which StateName prints as
    // UNINITIALIZED.
    return f ? f(args...) : fallback;
}
template <class F, class... A>
void SafeVoid(F f, A... args) {
    if (f) f(args...);
}

#define QLOG(level, function, expr) ZVF_LOG_AT(g_log, (level), __FILE__, (function), expr)

// The kind picks the row: 0 for the connection, 1 for the channel, 2 for the object. It is not
// range-checked, so callers must pass one of these three.
const char* StateName(int state, int kind) {
    static const char* const names[3][4] = {
        {"VDP_SERVICE_CONN_UNINITIALIZED", "VDP_SERVICE_CONN_DISCONNECTED", "VDP_SERVICE_CONN_PENDING",
         "VDP_SERVICE_CONN_CONNECTED"},
        {"VDP_SERVICE_CHAN_UNINITIALIZED", "VDP_SERVICE_CHAN_DISCONNECTED", "VDP_SERVICE_CHAN_PENDING",
         "VDP_SERVICE_CHAN_CONNECTED"},
        {"VDP_RPC_OBJ_UNINITIALIZED", "VDP_RPC_OBJ_DISCONNECTED", "VDP_RPC_OBJ_PENDING", "VDP_RPC_OBJ_CONNECTED"}};
    // States start at -1, so the column is the state plus one. State 2 with kind 1 reads
    // names[1][3], "VDP_SERVICE_CHAN_CONNECTED"; state 3 would run past the row and gives
    // "Unknown" instead.
    if (state < -1 || state > 2) return "Unknown";
    return names[kind][state + 1];
}

}  // namespace

// Holds what belongs to one host session: its copies of the function tables, the host value and
// the handle of the single peer object. It is freed by VDPService_PluginDestroyInstance or, when
// destroyed from inside a callback, by the last Use that leaves it.
class VDPService {
public:
    VDPService(const VdpChannelInterface& channel, const VdpContextInterface& context,
               const VdpVariantInterface& variant, const VdpObjectInterface& object)
        : channel_(channel), context_(context), variant_(variant), object_(object) {
        QLOG(ZVF_LOG_DEBUG, "VDPService::VDPService", "VDPService()");
    }
    ~VDPService() { QLOG(ZVF_LOG_DEBUG, "VDPService::~VDPService", "~VDPService()"); }

    void PrintStatus();
    int SendData(const void* data, int length);
    void OnState(bool connection, int current, int transient);
    void OnPeerObjectCreated(const char* name);
    void OnObjectStateChanged();
    void OnInvoke(VdpContext context);

    // The tables are copied by value at creation. Their entries may be null after a failed query,
    // so calls through them go through Safe or SafeVoid.
    VdpChannelInterface channel_;
    VdpContextInterface context_;
    VdpVariantInterface variant_;
    VdpObjectInterface object_;
    void* hostValue_ = nullptr;
    void* notifySinkHandle_ = nullptr;
    // Written by the peer-object and state callbacks, read by the send thread.
    std::atomic<VdpObjectHandle> object{nullptr};
    bool threadInitialised_ = false;

    // Guarded by the registry's lock: callers inside the instance right now, and
    // whether the last of them frees it (destroyed from within its own callback).
    int users_ = 0;
    bool freeOnLastExit_ = false;
};

namespace {

// The instances the host holds. Tavrel keeps the send context, and the host keeps
// the sinks registered, after an instance is destroyed; every entry point looks the
// pointer up here first, so a late send or callback finds nothing instead of freed
// memory.
std::mutex g_liveMutex;
// Signalled by ~Use each time a caller leaves an instance; the destroy call waits on it, with
// g_liveMutex, for users_ to drop.
std::condition_variable g_liveLeft;
// Holds bare addresses, so a lookup compares pointers and never reads the memory behind a stale
// one.
std::unordered_set<const void*> g_live;
// The host may call the object sink on several threads at once, but the channel
// library takes received packets one at a time (its reassembly has no lock of its
// own). One lock for the process: every instance feeds the same channel.
std::mutex g_receiveMutex;
// Instances the current thread is inside (a host may destroy an instance from
// within one of its callbacks).
thread_local std::vector<VDPService*> t_inside;

// Scoped entry into an instance: while a Use that found its instance exists, the object is not
// deleted. Test it with operator bool before using the arrow, which returns null for an unknown
// pointer.
class Use {
public:
    explicit Use(void* pointer) {
        std::lock_guard<std::mutex> lock(g_liveMutex);
        // The cast and the first access to the instance come only after this lookup, because the
        // pointer may refer to freed memory.
        if (!pointer || !g_live.count(pointer)) return;
        service_ = static_cast<VDPService*>(pointer);
        // Counted under the same lock as the lookup. If the lock were dropped in between, a
        // destroy on another thread could see no users and free the instance before this caller
        // was counted.
        ++service_->users_;
        // Nested entries on one thread are pushed again, so the list holds one element per Use and
        // its count can be compared with users_.
        t_inside.push_back(service_);
    }
    ~Use() {
        if (!service_) return;
        // Removes one entry only, leaving those of outer Use objects in place. The list is
        // thread-local and needs no lock.
        t_inside.erase(std::find(t_inside.begin(), t_inside.end(), service_));
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(g_liveMutex);
            // The flag is read together with the decrement, under the lock. With two nested
            // entries and the flag set, users_ goes from 2 to 1 and nothing happens, then from 1
            // to 0 and the outer Use deletes the instance.
            last = --service_->users_ == 0 && service_->freeOnLastExit_;
            g_liveLeft.notify_all();
        }
        // Runs after the lock is released and uses the local result. Without the flag, a waiting
        // destroy call may already have freed the instance by now, so its members must not be read
        // here.
        if (last) delete service_;
    }
    // A copy would decrement users_ a second time for a single increment.
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    VDPService* operator->() const { return service_; }
    explicit operator bool() const { return service_ != nullptr; }

private:
    VDPService* service_ = nullptr;
};

}  // namespace

namespace {

void NullInstance(const char* function) {
    ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, function, "The host application passed us a NULL object.");
}

void UnknownInstance(const char* function) {
    ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, function,
           "The host application passed us an object that is not a live instance.");
}

void OnConnectionStateChanged(void* userData, int current, int transient) {
    const char* fn = "VDPServicePlugin_OnConnectionStateChanged";
    QLOG(ZVF_LOG_TRACE, fn, "VDPServicePlugin_OnConnectionStateChanged()");
    if (!userData) return NullInstance(fn);
    Use service(userData);
    // The Use lives to the end of the function, so the instance cannot be freed while OnState is
    // still running.
    if (!service) return UnknownInstance(fn);
    service->OnState(true, current, transient);
}

void OnChannelStateChanged(void* userData, int current, int transient) {
    const char* fn = "VDPServicePlugin_OnChannelStateChanged";
    QLOG(ZVF_LOG_TRACE, fn, "VDPServicePlugin_OnChannelStateChanged()");
    if (!userData) return NullInstance(fn);
    Use service(userData);
    if (!service) return UnknownInstance(fn);
    service->OnState(false, current, transient);
}

void OnPeerObjectCreated(void* userData, const char* name) {
    const char* fn = "VDPServicePlugin_OnPeerObjectCreated";
    QLOG(ZVF_LOG_TRACE, fn, "VDPServicePlugin_OnPeerObjectCreated()");
    if (!userData) return NullInstance(fn);
    Use service(userData);
    if (!service) return UnknownInstance(fn);
    service->OnPeerObjectCreated(name);
}

// The log sink's callbacks work from their arguments alone and ignore the user data, so they need
// no Use even when they arrive after the instance is gone.
void OnConnectionStateChangedLog(void*, int current, int transient) {
    QLOG(ZVF_LOG_TRACE, "VDPServicePlugin_OnConnectionStateChanged_Log",
         "Transient channel state " << transient << " current state " << current);
}

void OnChannelStateChangedLog(void*, int current, int transient) {
    QLOG(ZVF_LOG_TRACE, "VDPServicePlugin_OnChannelStateChanged_Log",
         "Transient channel state " << transient << " current state " << current);
}

void OnPeerObjectCreatedLog(void*, const char* name) {
    QLOG(ZVF_LOG_TRACE, "VDPServicePlugin_OnPeerObjectCreated_Log",
         "Peer object with name " << (name ? name : "") << " created.");
}

void OnInvoke(void* userData, VdpContext context) {
    const char* fn = "VDPServicePlugin_OnInvoke";
    QLOG(ZVF_LOG_TRACE, fn, "VDPServicePlugin_OnInvoke()");
    if (!userData) return NullInstance(fn);
    Use service(userData);
    if (!service) return UnknownInstance(fn);
    service->OnInvoke(context);
}

// The callback brings no state value; the instance asks the host for the object's current state
// itself.
void OnObjectStateChanged(void* userData) {
    const char* fn = "VDPServicePlugin_OnObjectStateChanged";
    QLOG(ZVF_LOG_TRACE, fn, "VDPServicePlugin_OnObjectStateChanged()");
    if (!userData) return NullInstance(fn);
    Use service(userData);
    if (!service) return UnknownInstance(fn);
    service->OnObjectStateChanged();
}

// The peer's answer is not examined, so completion of a call has no effect on the sending side.
void OnDone(void*, uint32_t, VdpContext) {}

void OnAbort(void*, uint32_t contextId) {
    QLOG(ZVF_LOG_TRACE, "VDPServicePlugin_CtxIdTestOnAbort", "Call with context id " << contextId << " failed.");
}

// The sink tables have static storage because registrations outlive instances; a table kept inside
// an instance would disappear with it.
const VdpNotifySink kNotifySink = {1, &OnConnectionStateChanged, &OnChannelStateChanged, &OnPeerObjectCreated};
const VdpNotifySink kLogSink = {1, &OnConnectionStateChangedLog, &OnChannelStateChangedLog,
                                &OnPeerObjectCreatedLog};
const VdpObjectSink kObjectSink = {1, &OnInvoke, &OnObjectStateChanged};
const VdpInvokeSink kInvokeSink = {1, &OnDone, &OnAbort};

}  // namespace

void VDPService::PrintStatus() {
    // Returns before any state is queried, so the frequent status calls cost no host calls when
    // tracing is off.
    if (!ZvfLog_isTraceEnabled(g_log)) return;
    std::string line = std::string(" | Connection Status: ") + StateName(Safe(channel_.GetConnectionState, -1), 0) +
                       " | Channel Status: " + StateName(Safe(channel_.GetChannelState, -1), 1);
    if (VdpObjectHandle handle = object.load())
        line += std::string(" | Object Status: ") + StateName(Safe(object_.GetObjectState, -1, handle), 2);
    line += " |";
    ZvfLog(g_log, ZVF_LOG_TRACE, __FILE__, __LINE__, "VDPService::PrintStatus", line);
}

void VDPService::OnState(bool connection, int current, int transient) {
    const char* fn = connection ? "VDPServicePlugin_OnConnectionStateChanged" : "VDPServicePlugin_OnChannelStateChanged";
    PrintStatus();
    // Only a report in which both values agree is acted on. With transient 0 and current 2, for
    // example, a warning is logged and neither the object nor the channel library is touched.
    if (transient != current) {
        ZvfLog(g_log, ZVF_LOG_WARN, __FILE__, __LINE__, fn,
               "Transient channel state " + std::to_string(transient) + " does not match current state " +
                   std::to_string(current));
        return;
    }
    QLOG(ZVF_LOG_TRACE, fn, (connection ? "New connection state: " : "New channel state: ") << current);
    // Reached for the connection and for the channel, so one outage can report the channel down
    // twice. The matching ChannelActive(1) comes from OnObjectStateChanged.
    if (current == VDP_STATE_DISCONNECTED) {
        QLOG(ZVF_LOG_DEBUG, fn, "Broadcasting connection state down.");
        // The host may keep this instance across a reconnect: the peer's next
        // object must be accepted then.
        object.store(nullptr);
        quessel::Tavrel().ChannelActive(0);
    }
    // A connected channel is only logged here: the channel library is told it is up once the peer
    // object is connected too.
    if (!connection && current == VDP_STATE_CONNECTED) PrintStatus();
}

void VDPService::OnPeerObjectCreated(const char* name) {
    const char* fn = "VDPServicePlugin_OnPeerObjectCreated";
    PrintStatus();
    const char* shown = name ? name : "";
    QLOG(ZVF_LOG_TRACE, fn, "Peer object with name " << shown << " created.");
    // The first announced object keeps the slot until a disconnect clears it; later announcements
    // are ignored until then.
    if (object.load()) {
        QLOG(ZVF_LOG_TRACE, fn, "Object created earlier! Only one object at a time supported.");
        return;
    }
    VdpObjectHandle handle = nullptr;
    // Passes this as user data, which the object callbacks get back and look up through Use. If
    // the table entry is empty, handle stays null and the slot remains free for a later
    // announcement.
    if (!Safe(object_.CreateObject, 0, shown, &kObjectSink, static_cast<void*>(this), 1u, &handle))
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Failed to create object!");
    object.store(handle);
    PrintStatus();
    QLOG(ZVF_LOG_TRACE, fn, "Object Created.");
}

void VDPService::OnObjectStateChanged() {
    const char* fn = "VDPServicePlugin_OnObjectStateChanged";
    PrintStatus();
    if (VdpObjectHandle handle = object.load()) {
        const int state = Safe(object_.GetObjectState, -1, handle);
        QLOG(ZVF_LOG_TRACE, fn, "Object state changed to: " << state);
        // Other object states cause no call to the channel library; going down is reported by
        // OnState.
        if (state == VDP_STATE_CONNECTED) {
            PrintStatus();
            quessel::Tavrel().ChannelActive(1);
        }
    } else {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "The object handle is NULL.");
    }
    QLOG(ZVF_LOG_TRACE, fn, "Returning from VDPServicePlugin_OnObjectStateChanged().");
}

void VDPService::OnInvoke(VdpContext context) {
    const char* fn = "VDPServicePlugin_OnInvoke";
    PrintStatus();
    QLOG(ZVF_LOG_TRACE, fn, "Remote procedure call!");
    // The fallback 0 differs from kCommand, so a missing table entry ends in the early return
    // below.
    const uint32_t command = Safe(context_.GetCommand, 0u, context);
    QLOG(ZVF_LOG_TRACE, fn, "Command " << command << " received.");
    // Calls with another command get neither processing nor an "ACK".
    if (command != kCommand) return;
    VdpVariant value;
    // Zeroed first so that the type and blob fields have defined values even if GetParam is
    // missing from the table.
    std::memset(&value, 0, sizeof value);
    SafeVoid(context_.GetParam, context, 0, &value);
    if (value.vt == VDP_VT_BLOB) {
        const uint32_t size = value.u.blob.size;
        // ReceiveData takes its length as int. A blob size of 3000000000 fits uint32_t but would
        // turn negative in the cast below, so it is dropped here along with empty blobs.
        if (!value.u.blob.data || size == 0 || size > static_cast<uint32_t>(INT_MAX)) {
            // Nothing the channel could take: dropped, still acknowledged.
            ZvfLog(g_log, ZVF_LOG_WARN, __FILE__, __LINE__, fn,
                   "Dropped a received blob of " + std::to_string(size) + " bytes" +
                       (value.u.blob.data ? "" : " without data"));
        } else {
            // The lock covers ReceiveData alone; the answer is built and appended after it is
            // released.
            std::lock_guard<std::mutex> lock(g_receiveMutex);
            quessel::Tavrel().ReceiveData(value.u.blob.data, static_cast<int>(size));
        }
    }
    SafeVoid(context_.SetOption, context, 0);
    // The parameter's variant is reused for the answer; the host's string operation fills it anew.
    std::memset(&value, 0, sizeof value);
    SafeVoid(variant_.SetString, &value, "ACK");
    SafeVoid(context_.AppendReturn, context, static_cast<const VdpVariant*>(&value));
    // Comes last because AppendReturn reads the answer through a pointer to this variant.
    SafeVoid(variant_.Clear, &value);
}

// Returns -1 only while no context exists yet, for bad arguments or a failed CreateContext. Later
// failures are logged, and the function still destroys the context and returns 0.
int VDPService::SendData(const void* data, int length) {
    const char* fn = "VDPService::SendData";
    QLOG(ZVF_LOG_DEBUG, fn, "VDPService::SendData()");
    // The flag is set whatever the result, so ThreadInitialize is tried on the first send of an
    // instance and not repeated after a failure.
    if (!threadInitialised_) {
        QLOG(ZVF_LOG_DEBUG, fn, "Call ThreadInitialize.");
        if (Safe(channel_.ThreadInitialize, 0, hostValue_, 0u))
            QLOG(ZVF_LOG_DEBUG, fn, "ThreadInitialize call success.");
        else
            ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "ThreadInitialize call failed.");
        threadInitialised_ = true;
    }
    QLOG(ZVF_LOG_TRACE, fn, "Polling for any events.");
    SafeVoid(channel_.Poll);
    PrintStatus();
    // A length of 0 passes even with null data and is sent as an empty blob; a positive length
    // needs a pointer.
    if (length < 0 || (length > 0 && !data)) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Nothing to send: " + std::to_string(length) + " bytes");
        return -1;
    }

    // Read after Poll and only once, so CreateContext and Invoke work on the same handle even if a
    // disconnect clears the slot in between.
    const VdpObjectHandle target = object.load();
    VdpContext context = nullptr;
    if (!Safe(object_.CreateContext, 0, target, &context)) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Unable to create context.");
        return -1;
    }
    // The checks form one if-else chain instead of returning early, so that each outcome reaches
    // DestroyContext below.
    if (Safe(context_.GetId, 0u, context) == 0) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Received invalid channel context id.");
    } else if (!Safe(context_.SetCommand, 0, context, kCommand)) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Unable to set command on the context.");
    } else {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "command set");
        // The blob points into this copy, so it must stay alive and unresized until Invoke has
        // returned.
        std::vector<char> copy(static_cast<const char*>(data), static_cast<const char*>(data) + length);
        VdpVariant value;
        std::memset(&value, 0, sizeof value);
        value.vt = VDP_VT_BLOB;
        value.u.blob.size = static_cast<uint32_t>(length);
        value.u.blob.data = copy.data();
        // Packets need not end in a zero byte, so strnlen bounds the text by the copy's size. The
        // bytes a, b, 0, c are logged as "ab".
        QLOG(ZVF_LOG_TRACE, fn, "Contents of blob: " << std::string(copy.data(), strnlen(copy.data(), copy.size())));
        if (!Safe(context_.AppendParam, 0, context, static_cast<const VdpVariant*>(&value)))
            ZvfLog(g_log, ZVF_LOG_FATAL, __FILE__, __LINE__, fn, "Append Failed DISASTER!!");
        // The user data is this, but neither callback of kInvokeSink uses it, so a completion that
        // arrives after the instance is destroyed does not touch it.
        if (Safe(object_.Invoke, 0, target, context, &kInvokeSink, static_cast<void*>(this)))
            QLOG(ZVF_LOG_TRACE, fn, "Invoke succeeded.");
        else
            ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Invoke call failed.");
    }
    if (!Safe(object_.DestroyContext, 0, &context))
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Failed to destroy context");
    return 0;
}

namespace quessel {

const VdpNotifySink& NotifySink() { return kNotifySink; }
const VdpNotifySink& LogSink() { return kLogSink; }
const VdpObjectSink& ObjectSink() { return kObjectSink; }
const VdpInvokeSink& InvokeSink() { return kInvokeSink; }

// Called by the channel library with the context given to InitialiseChannel, which is the instance
// pointer. The flag only controls a log line. A result of 0 means that the instance was live,
// whatever SendData returned; -1 means null or no longer registered.
int AddDataToBuffer(const void* data, int length, int flag, void* context) {
    QLOG(ZVF_LOG_TRACE, "AddDataToBuffer", "AddDataToBuffer()");
    if (flag) Tavrel().LogMessage(2, "AddDataToBuffer()");
    if (!context) {
        Tavrel().LogMessage(5, "The object passed in to AddDataToBuffer() is NULL.");
        return -1;
    }
    Use service(context);
    if (!service) {
        // Tavrel still resends what the destroyed instance left unanswered.
        Tavrel().LogMessage(5, "The object passed in to AddDataToBuffer() is no longer an instance.");
        return -1;
    }
    service->SendData(data, length);
    return 0;
}

}  // namespace quessel

QUESSEL_EXPORT VdpBool VDPService_PluginInit(void*, VdpQueryInterface queryInterface) {
    quessel::Tavrel().LogMessage(2, "VDPService_PluginInit()");
    g_queryInterface = queryInterface;
    return 1;
}

QUESSEL_EXPORT VdpBool VDPService_PluginGetTokenName(char* buffer, int32_t size) {
    quessel::Tavrel().LogMessage(2, "VDPService_PluginGetTokenName()");
    // The size of kToken includes the terminating zero: six letters make 7 bytes, so a buffer of 6
    // is refused and nothing is written.
    if (!buffer || size < static_cast<int32_t>(sizeof kToken)) {
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, "VDPService_PluginGetTokenName",
               "The plugin token name is not within the allocated size.");
        return 0;
    }
    std::memcpy(buffer, kToken, sizeof kToken);
    return 1;
}

QUESSEL_EXPORT VdpBool VDPService_PluginCreateInstance(void* hostValue, void** instance) {
    const char* fn = "VDPService_PluginCreateInstance";
    quessel::Tavrel().LogMessage(2, "VDPService_PluginCreateInstance()");
    VdpChannelInterface channel;
    VdpContextInterface context;
    VdpVariantInterface variant;
    VdpObjectInterface object;
    // A failed query may leave its table unfilled. Zeroing makes those entries null, which Safe
    // and SafeVoid recognise; uninitialised ones would be called as functions.
    std::memset(&channel, 0, sizeof channel);
    std::memset(&context, 0, sizeof context);
    std::memset(&variant, 0, sizeof variant);
    std::memset(&object, 0, sizeof object);
    struct Query {
        const VdpGuid* iid;
        void* table;
        const char* failure;
    } queries[] = {
        {&kVdpChannelInterface, &channel, "Failed to query the channel interface."},
        {&kVdpContextInterface, &context, "Failed to query the context interface."},
        {&kVdpVariantInterface, &variant, "Failed to query the variant interface."},
        {&kVdpObjectInterface, &object, "Failed to query the object interface."},
    };
    // A failed query is logged but does not stop the others, and the instance is still created
    // with whatever tables were filled.
    for (const auto& q : queries)
        if (!g_queryInterface || !g_queryInterface(q.iid, q.table))
            ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, q.failure);

    auto* service = new VDPService(channel, context, variant, object);
    {
        // Must come before the sinks are registered: callbacks that arrive during RegisterSink,
        // Poll or Connect are turned away unless the instance is already in the set.
        std::lock_guard<std::mutex> lock(g_liveMutex);
        g_live.insert(service);
    }
    if (instance) *instance = service;
    service->hostValue_ = hostValue;
    if (!Safe(service->channel_.RegisterSink, 0, static_cast<const void*>(&kNotifySink), static_cast<void*>(service),
              &service->notifySinkHandle_))
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Failed to register the callbacks.");
    // Uses a second registration beside kNotifySink, so each notification can be logged
    // independently of whether the instance is still live. No handle is requested for it.
    if (!Safe(service->channel_.RegisterSink, 0, static_cast<const void*>(&kLogSink), static_cast<void*>(service),
              static_cast<void**>(nullptr)))
        ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Failed to register the log callbacks.");
    QLOG(ZVF_LOG_TRACE, fn, "Polling for any events.");
    SafeVoid(service->channel_.Poll);
    QLOG(ZVF_LOG_TRACE, fn, "Connecting to the channel.");
    if (!Safe(service->channel_.Connect, 0)) ZvfLog(g_log, ZVF_LOG_ERROR, __FILE__, __LINE__, fn, "Connect call failed.");
    service->PrintStatus();
    // Comes last, after the tables are in place, the sinks registered and the connection
    // attempted, because from here on the library holds the callback and may send through the
    // instance.
    quessel::Tavrel().InitialiseChannel(&quessel::AddDataToBuffer, 2, service);
    return 1;
}

QUESSEL_EXPORT VdpBool VDPService_PluginDestroyInstance(void* instance) {
    quessel::Tavrel().LogMessage(2, "VDPService_PluginDestroyInstance()");
    if (!instance) {
        NullInstance("VDPService_PluginDestroyInstance");
        return 1;
    }
    auto* service = static_cast<VDPService*>(instance);
    std::unique_lock<std::mutex> lock(g_liveMutex);
    // Erasing comes before the wait: no new Use can find the instance after this, so users_ can
    // only fall from here on.
    if (!g_live.erase(instance)) {
        // Destroyed already (or never ours): a second destroy must not free it again.
        lock.unlock();
        UnknownInstance("VDPService_PluginDestroyInstance");
        return 1;
    }
    // Another thread inside the instance (Tavrel's send worker, a host callback)
    // finishes first; a callback on this thread frees it when it returns.
    const int here = static_cast<int>(std::count(t_inside.begin(), t_inside.end(), service));
    // The wait releases g_liveMutex so that ~Use can take it. With this thread inside once and
    // another thread inside too, users_ is 2; the wait ends when it reaches 1.
    g_liveLeft.wait(lock, [&] { return service->users_ == here; });
    // The callback further up this thread's stack still uses the instance, so deletion is left to
    // its Use.
    if (here > 0) {
        service->freeOnLastExit_ = true;
        return 1;
    }
    lock.unlock();
    // By now the pointer is out of g_live and users_ is 0, so no other thread can reach the
    // instance and the lock is no longer needed.
    delete service;
    return 1;
}

// Ends the channel library for the whole process and passes its result to the host; instances are
// freed separately, through VDPService_PluginDestroyInstance.
QUESSEL_EXPORT int VDPService_PluginExit(void) {
    quessel::Tavrel().LogMessage(2, "VDPService_PluginExit()");
    return quessel::Tavrel().Shutdown();
}
