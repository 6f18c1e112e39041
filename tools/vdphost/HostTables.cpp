/*
 * Plays the host side of a plug-in interface: QueryInterface fills tables of plain functions, and
 * these forward to the one current Host. Calls are written to a journal that can be read or
 * counted, and flags make chosen calls fail. Blobs the plug-in invokes are kept and handed to
 * onSend; in the other direction Deliver calls the sink of the newest object. mutex_ guards the
 * journal, the sent blobs and the maps of objects and contexts, and is released before a callback
 * runs. A Host must exist whenever a table function is called.
 */
#include "HostTables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vdphost {

namespace {
// The forwarding functions use this without a test for null; only QueryInterface checks it.
Host* g_host = nullptr;

// A null id matches nothing, so QueryInterface answers it like an unknown interface.
bool SameGuid(const VdpGuid* a, const VdpGuid& b) { return a && std::memcmp(a, &b, sizeof b) == 0; }

std::string Ptr(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// The C entry points of the tables forward to the one host.
VdpBool CThreadInitialize(void* v, uint32_t r) { return g_host->ThreadInitialize(v, r); }
void CPoll() { g_host->Poll(); }
VdpBool CRegisterSink(const void* s, void* u, void** h) { return g_host->RegisterSink(s, u, h); }
VdpBool CConnect() { return g_host->Connect(); }
int CConnectionState() { return g_host->ConnectionState(); }
int CChannelState() { return g_host->ChannelState(); }
uint32_t CGetId(VdpContext c) { return g_host->GetId(c); }
uint32_t CGetCommand(VdpContext c) { return g_host->GetCommand(c); }
VdpBool CSetCommand(VdpContext c, uint32_t n) { return g_host->SetCommand(c, n); }
VdpBool CAppendParam(VdpContext c, const VdpVariant* v) { return g_host->AppendParam(c, v); }
void CGetParam(VdpContext c, int i, VdpVariant* v) { g_host->GetParam(c, i, v); }
void CSetOption(VdpContext c, int v) { g_host->SetOption(c, v); }
void CAppendReturn(VdpContext c, const VdpVariant* v) { g_host->AppendReturn(c, v); }
void CClear(VdpVariant* v) { g_host->Clear(v); }
void CSetString(VdpVariant* v, const char* t) { g_host->SetString(v, t); }
VdpBool CCreateObject(const char* n, const VdpObjectSink* s, void* u, uint32_t o, VdpObjectHandle* h) {
    return g_host->CreateObject(n, s, u, o, h);
}
int CObjectState(VdpObjectHandle h) { return g_host->ObjectState(h); }
VdpBool CCreateContext(VdpObjectHandle h, VdpContext* c) { return g_host->CreateContext(h, c); }
VdpBool CDestroyContext(VdpContext* c) { return g_host->DestroyContext(c); }
VdpBool CInvoke(VdpObjectHandle h, VdpContext c, const VdpInvokeSink* s, void* u) {
    return g_host->Invoke(h, c, s, u);
}
// A slot the plug-in must never call.
void Filler() { std::abort(); }
}  // namespace

Host::Host() { g_host = this; }
// The newest Host is the current one. Destroying an older Host must not unhook its successor,
// hence the test.
Host::~Host() {
    if (g_host == this) g_host = nullptr;
}
Host* Host::Current() { return g_host; }

// Works on the current host and fills the caller's table for one of four known ids. With an
// unknown id it returns 0 and leaves the table untouched.
VdpBool Host::QueryInterface(const VdpGuid* iid, void* table) {
    Host* h = g_host;
    if (!h || !table) return 0;
    if (h->failQuery) {
        h->Note("QueryInterface refused");
        return 0;
    }
    if (SameGuid(iid, kVdpChannelInterface)) {
        // The table is filled by position, so the order must follow the struct's declaration.
        // Slots not played here get Filler, which aborts the process at once if it is called.
        auto* t = static_cast<VdpChannelInterface*>(table);
        *t = VdpChannelInterface{&Filler, &CThreadInitialize, &Filler, &CPoll, &CRegisterSink, &Filler, &CConnect,
                                 &Filler, &CConnectionState, &CChannelState};
    } else if (SameGuid(iid, kVdpContextInterface)) {
        auto* t = static_cast<VdpContextInterface*>(table);
        *t = VdpContextInterface{&Filler, &CGetId,   &CGetCommand, &CSetCommand,   &Filler, &Filler,
                                 &Filler, &CAppendParam, &CGetParam, &Filler, &Filler, &Filler,
                                 &CSetOption, &Filler, &CAppendReturn, &Filler, &Filler, &Filler};
    } else if (SameGuid(iid, kVdpVariantInterface)) {
        auto* t = static_cast<VdpVariantInterface*>(table);
        *t = VdpVariantInterface{&Filler, &Filler, &Filler, &CClear,  &Filler,    &Filler, &Filler, &Filler,
                                 &Filler, &Filler, &Filler, &Filler, &Filler, &CSetString, &Filler};
    } else if (SameGuid(iid, kVdpObjectInterface)) {
        auto* t = static_cast<VdpObjectInterface*>(table);
        *t = VdpObjectInterface{&Filler,  &CCreateObject,  &Filler,         &CObjectState,
                                &Filler,  &CCreateContext, &CDestroyContext, &CInvoke};
    } else {
        return 0;
    }
    return 1;
}

// The callback is copied under the lock but called after it, so it may itself use Journal or
// Count. Code that already holds mutex_ must not call this, as it would lock twice; it adds to
// journal_ directly, and those lines are not echoed.
void Host::Note(const std::string& line) {
    std::function<void(const std::string&)> echo;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back(line);
        echo = onJournal;
    }
    if (echo) echo(line);
}

std::vector<std::string> Host::Journal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

int Host::Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // rfind with position 0 matches only at the start of a line. The prefix "CreateContext"
    // therefore also counts "CreateContext refused" and "CreateContext unknown object".
    for (const auto& l : journal_) n += l.rfind(prefix, 0) == 0;
    return n;
}

std::vector<std::string> Host::Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

VdpBool Host::ThreadInitialize(void* hostValue, uint32_t reserved) {
    hostValueSeen = hostValue;
    Note("ThreadInitialize " + Ptr(hostValue) + " " + std::to_string(reserved));
    return failThreadInit ? 0 : 1;
}

void Host::Poll() { Note("Poll"); }

// A non-null handle marks the notify sink, a null one the log sink. Only the pointers are kept, so
// sink and user data must stay alive as long as this host announces changes.
VdpBool Host::RegisterSink(const void* sink, void* userData, void** handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle) {
        notify_ = static_cast<const VdpNotifySink*>(sink);
        notifyData_ = userData;
        *handle = const_cast<void*>(sink);
        journal_.push_back("RegisterSink notify");
    } else {
        logSink_ = static_cast<const VdpNotifySink*>(sink);
        logData_ = userData;
        journal_.push_back("RegisterSink log");
    }
    return static_cast<const VdpNotifySink*>(sink)->version == 1;
}

VdpBool Host::Connect() {
    Note("Connect");
    return 1;
}
int Host::ConnectionState() { return connection; }
int Host::ChannelState() { return channel; }

// The new value is stored before the sinks are told, so a sink that asks ConnectionState sees it.
// No lock is held during the calls, and a sink may call back through the tables.
void Host::SetConnection(int current, int transient) {
    connection = current;
    Note("connection " + std::to_string(current) + " " + std::to_string(transient));
    if (logSink_) logSink_->OnConnectionStateChanged(logData_, current, transient);
    if (notify_) notify_->OnConnectionStateChanged(notifyData_, current, transient);
}

void Host::SetChannel(int current, int transient) {
    channel = current;
    Note("channel " + std::to_string(current) + " " + std::to_string(transient));
    if (logSink_) logSink_->OnChannelStateChanged(logData_, current, transient);
    if (notify_) notify_->OnChannelStateChanged(notifyData_, current, transient);
}

void Host::AnnouncePeer(const std::string& name) {
    Note("peer " + name);
    if (logSink_) logSink_->OnPeerObjectCreated(logData_, name.c_str());
    if (notify_) notify_->OnPeerObjectCreated(notifyData_, name.c_str());
}

VdpBool Host::CreateObject(const char* name, const VdpObjectSink* sink, void* userData, uint32_t options,
                           VdpObjectHandle* handle) {
    auto object = std::make_unique<Object>();
    object->name = name ? name : "";
    object->sink = sink;
    object->userData = userData;
    // Taken before the move below empties the pointer. This address is both the map key and the
    // handle given to the plug-in.
    Object* raw = object.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        objects_[raw] = std::move(object);
        // The newest object becomes the target of SetObjectState and of deliveries.
        current_ = raw;
    }
    if (handle) *handle = raw;
    Note("CreateObject " + std::string(name ? name : "") + " options " + std::to_string(options));
    return 1;
}

void Host::SetObjectState(int state) {
    Object* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        object = current_;
        if (object) object->state = state;
    }
    Note("objectstate " + std::to_string(state));
    // Called after the lock is released, because the sink may ask for ObjectState, which takes it.
    if (object && object->sink) object->sink->OnObjectStateChanged(object->userData);
}

int Host::ObjectState(VdpObjectHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle is only looked up, not followed, so an unknown one yields the uninitialised
    // state.
    auto it = objects_.find(static_cast<Object*>(handle));
    return it == objects_.end() ? VDP_STATE_UNINITIALIZED : it->second->state;
}

VdpBool Host::CreateContext(VdpObjectHandle handle, VdpContext* context) {
    if (failContext || !context) {
        Note("CreateContext refused");
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!objects_.count(static_cast<Object*>(handle))) {
        journal_.push_back("CreateContext unknown object");
        return 0;
    }
    auto c = std::make_unique<Context>();
    // With zeroContextId set, the plug-in gets id 0 and the counter does not move.
    c->id = zeroContextId ? 0 : nextContextId_++;
    *context = c.get();
    contexts_[c.get()] = std::move(c);
    journal_.push_back("CreateContext");
    return 1;
}

VdpBool Host::DestroyContext(VdpContext* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing frees the context with its parameters and blob copies. The caller's pointer is then
    // cleared, so a repeated call finds nothing and returns 0.
    if (!context || !contexts_.erase(static_cast<Context*>(*context))) return 0;
    *context = nullptr;
    journal_.push_back("DestroyContext");
    return 1;
}

// The context is used without a lookup in contexts_, since one passed to OnInvoke is never listed
// there. It must therefore be a live one.
uint32_t Host::GetId(VdpContext context) { return static_cast<Context*>(context)->id; }
uint32_t Host::GetCommand(VdpContext context) { return static_cast<Context*>(context)->command; }

VdpBool Host::SetCommand(VdpContext context, uint32_t command) {
    // Noted before the failure test, so the journal shows the attempted command even when it is
    // refused.
    Note("SetCommand " + std::to_string(command));
    if (failSetCommand) return 0;
    static_cast<Context*>(context)->command = command;
    return 1;
}

VdpBool Host::AppendParam(VdpContext context, const VdpVariant* value) {
    if (failAppend) {
        Note("AppendParam refused");
        return 0;
    }
    auto* c = static_cast<Context*>(context);
    VdpVariant copy = *value;
    if (value->vt == VDP_VT_BLOB) {
        // The host takes the parameter's bytes now: the caller frees them after the invoke.
        c->owned.push_back(std::make_unique<std::string>(static_cast<const char*>(value->u.blob.data),
                                                         value->u.blob.size));
        // Points the stored variant at the host's own copy. Each copy sits behind a unique_ptr so
        // that its address holds when owned grows; other kinds of value keep the caller's
        // pointers.
        copy.u.blob.data = &(*c->owned.back())[0];
    }
    c->params.push_back(copy);
    Note("AppendParam vt " + std::to_string(value->vt) + " size " +
         std::to_string(value->vt == VDP_VT_BLOB ? value->u.blob.size : 0));
    return 1;
}

void Host::GetParam(VdpContext context, int index, VdpVariant* value) {
    auto* c = static_cast<Context*>(context);
    // An index out of range gives a zeroed variant. Otherwise the copy is shallow, and its
    // pointers hold only as long as the data behind the context.
    if (index < 0 || static_cast<size_t>(index) >= c->params.size()) {
        std::memset(value, 0, sizeof *value);
        return;
    }
    *value = c->params[static_cast<size_t>(index)];
}

void Host::SetOption(VdpContext, int value) { Note("SetOption " + std::to_string(value)); }

void Host::AppendReturn(VdpContext context, const VdpVariant* value) {
    auto* c = static_cast<Context*>(context);
    // A value that is no string still adds an entry, so the number of returns stays right.
    c->returns.push_back(value->vt == VDP_VT_LPSTR && value->u.str ? value->u.str : "<not a string>");
}

// Overwrites the variant without freeing what it held. The text is a heap copy that Clear must
// free, and a null text becomes an empty one.
void Host::SetString(VdpVariant* value, const char* text) {
    std::memset(value, 0, sizeof *value);
    value->vt = VDP_VT_LPSTR;
    value->u.str = strdup(text ? text : "");
}

void Host::Clear(VdpVariant* value) {
    if (value->vt == VDP_VT_LPSTR) std::free(value->u.str);
    std::memset(value, 0, sizeof *value);
}

// Only a blob in the first parameter counts as sent data; an invoke without one is just noted and
// still succeeds. The bytes are copied out first, and onSend runs on the caller's thread before
// this returns. The invoke sink is not called.
VdpBool Host::Invoke(VdpObjectHandle handle, VdpContext context, const VdpInvokeSink* sink, void* userData) {
    auto* c = static_cast<Context*>(context);
    if (failInvoke) {
        Note("Invoke refused");
        return 0;
    }
    std::string bytes;
    bool blob = !c->params.empty() && c->params[0].vt == VDP_VT_BLOB;
    if (blob) bytes.assign(static_cast<const char*>(c->params[0].u.blob.data), c->params[0].u.blob.size);
    Note("Invoke command " + std::to_string(c->command) + " params " + std::to_string(c->params.size()) +
         (blob ? " blob " + std::to_string(bytes.size()) : std::string()));
    std::function<void(const std::string&)> send;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blob) sent_.push_back(bytes);
        send = onSend;
    }
    if (blob && send) send(bytes);
    (void)handle;
    (void)sink;
    (void)userData;
    return 1;
}

// Runs the plug-in's OnInvoke on this thread and returns what it appended. The context lives on
// the stack, so the plug-in must not keep it. Command 5 gets id 0x10005. With no object or no sink
// the result is empty.
std::vector<std::string> Host::DeliverVariant(uint32_t command, const VdpVariant& value) {
    Object* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        object = current_;
    }
    if (!object || !object->sink) return {};
    Context context;
    context.id = 0x10000 + command;
    context.command = command;
    context.params.push_back(value);
    object->sink->OnInvoke(object->userData, &context);
    return context.returns;
}

std::vector<std::string> Host::Deliver(uint32_t command, const std::string& bytes, bool blob) {
    VdpVariant value;
    std::memset(&value, 0, sizeof value);
    // The variant needs a writable pointer, and this copy lives until the delivery returns. An
    // empty blob is passed as a null pointer with size 0; text carries no length, so its reader
    // stops at the first zero byte.
    std::string copy = bytes;
    if (blob) {
        value.vt = VDP_VT_BLOB;
        value.u.blob.size = static_cast<uint32_t>(copy.size());
        value.u.blob.data = copy.empty() ? nullptr : &copy[0];
    } else {
        value.vt = VDP_VT_LPSTR;
        value.u.str = &copy[0];
    }
    return DeliverVariant(command, value);
}

}  // namespace vdphost
