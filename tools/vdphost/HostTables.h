// A VDP service host's four interface tables with a journal, for the host tool
// and the plug-in's tests. One host per process (the tables carry no user data).
#pragma once

#include "vmware/VdpService.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vdphost {

struct Context {
    uint32_t id = 0;
    uint32_t command = 0;
    std::vector<VdpVariant> params;  // blob data owned by `owned`
    std::vector<std::unique_ptr<std::string>> owned;
    std::vector<std::string> returns;  // string return values
};

class Host {
public:
    Host();
    ~Host();
    static Host* Current();

    // What the plug-in asks for through VDPService_PluginInit.
    static VdpBool QueryInterface(const VdpGuid* iid, void* table);

    // Steering, as the host would change its states; each call reaches the
    // plug-in's sinks on the calling thread.
    void SetConnection(int current, int transient);
    void SetChannel(int current, int transient);
    void AnnouncePeer(const std::string& name);
    void SetObjectState(int state);
    // A received call: command and one parameter (a blob of the bytes, or a
    // string when blob is false). Returns the string return values the plug-in appended.
    std::vector<std::string> Deliver(uint32_t command, const std::string& bytes, bool blob = true);
    std::vector<std::string> DeliverVariant(uint32_t command, const VdpVariant& value);

    // Failures to play.
    std::atomic<bool> failQuery{false};
    std::atomic<bool> failContext{false};
    std::atomic<bool> zeroContextId{false};
    std::atomic<bool> failSetCommand{false};
    std::atomic<bool> failAppend{false};
    std::atomic<bool> failInvoke{false};
    std::atomic<bool> failThreadInit{false};

    // Every blob the plug-in invokes on the peer's object.
    std::function<void(const std::string&)> onSend;
    // Echo of each journal line (the host tool prints them).
    std::function<void(const std::string&)> onJournal;

    std::vector<std::string> Journal();
    int Count(const std::string& prefix);
    void Note(const std::string& line);
    std::vector<std::string> Sent();

    // The tables' operations.
    VdpBool ThreadInitialize(void* hostValue, uint32_t reserved);
    void Poll();
    VdpBool RegisterSink(const void* sink, void* userData, void** handle);
    VdpBool Connect();
    int ConnectionState();
    int ChannelState();
    uint32_t GetId(VdpContext context);
    uint32_t GetCommand(VdpContext context);
    VdpBool SetCommand(VdpContext context, uint32_t command);
    VdpBool AppendParam(VdpContext context, const VdpVariant* value);
    void GetParam(VdpContext context, int index, VdpVariant* value);
    void SetOption(VdpContext context, int value);
    void AppendReturn(VdpContext context, const VdpVariant* value);
    void Clear(VdpVariant* value);
    void SetString(VdpVariant* value, const char* text);
    VdpBool CreateObject(const char* name, const VdpObjectSink* sink, void* userData, uint32_t options,
                         VdpObjectHandle* handle);
    int ObjectState(VdpObjectHandle handle);
    VdpBool CreateContext(VdpObjectHandle handle, VdpContext* context);
    VdpBool DestroyContext(VdpContext* context);
    VdpBool Invoke(VdpObjectHandle handle, VdpContext context, const VdpInvokeSink* sink, void* userData);

    int connection = VDP_STATE_DISCONNECTED;
    int channel = VDP_STATE_DISCONNECTED;
    void* hostValueSeen = nullptr;

private:
    struct Object {
        std::string name;
        const VdpObjectSink* sink = nullptr;
        void* userData = nullptr;
        int state = VDP_STATE_PENDING;
    };
    std::mutex mutex_;
    std::vector<std::string> journal_;
    std::vector<std::string> sent_;
    const VdpNotifySink* notify_ = nullptr;
    void* notifyData_ = nullptr;
    const VdpNotifySink* logSink_ = nullptr;
    void* logData_ = nullptr;
    std::map<Object*, std::unique_ptr<Object>> objects_;
    Object* current_ = nullptr;
    uint32_t nextContextId_ = 1;
    std::map<Context*, std::unique_ptr<Context>> contexts_;
    std::vector<std::unique_ptr<char[]>> strings_;
};

}  // namespace vdphost
