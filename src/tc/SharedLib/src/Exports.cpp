// The twelve functions a VDI host calls. Everything else in the library is hidden.
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <new>

#include "cantlow/ZvfLogger.h"
#include "tavrel/tc/ChannelVariant.h"
#include "tavrel/tc/HostLink.h"

#define TAVREL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace Tavrel::tc;

namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");

// Each variant is made on first use and kept until the process ends.
CitrixVirtualChannel& Citrix() {
    static CitrixVirtualChannel* channel = new CitrixVirtualChannel();
    return *channel;
}
VMWareVirtualChannel& VMware() {
    static VMWareVirtualChannel* channel = new VMWareVirtualChannel();
    return *channel;
}
ChannelVariant* Selected() {
    switch (HostChannelType()) {
        case kCitrix: return &Citrix();
        case kVMware: return &VMware();
        default: return nullptr;
    }
}

typedef boost::timed_mutex HostMutex;

HostMutex* EnsureMutex(void** handle) {
    void* current = __atomic_load_n(handle, __ATOMIC_ACQUIRE);
    if (current != nullptr) return static_cast<HostMutex*>(current);
    HostMutex* fresh = new (std::nothrow) HostMutex();
    if (fresh == nullptr) return nullptr;
    void* expected = nullptr;
    // Two first users at once must end up with the same lock.
    if (!__atomic_compare_exchange_n(handle, &expected, static_cast<void*>(fresh), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        delete fresh;
        return static_cast<HostMutex*>(expected);
    }
    return fresh;
}
}  // namespace

TAVREL_EXPORT int InitialiseChannel(SendDataCallback callback, int channelType, void* context) {
    // Our own entry, not the exported name: another library in the host process may
    // export the same names.
    Tavrel::tc::LogMessage(1, "InitialiseChannel()");
    SetHostLink(callback, context, channelType);
    ChannelVariant* channel = Selected();
    if (channel == nullptr) return -1;
    channel->StartAgent();
    return 0;
}

TAVREL_EXPORT int ReceiveData(const void* data, int length) {
    Tavrel::tc::LogMessage(2, "ReceiveData()");
    if (ChannelVariant* channel = Selected()) channel->ReceiveData(static_cast<const uint8_t*>(data), length);
    return 0;
}

TAVREL_EXPORT void ChannelActive(int state) {
    if (state != 0 && state != 1) return;
    ChannelVariant* channel = Selected();
    if (channel == nullptr) return;
    if (Tavrel::Observer* o = channel->CurrentObserver()) o->OnVirtualChannelAvailabilityChange(state == 1);
}

TAVREL_EXPORT int AppendDataToBuffer(const void* data, int length, int flag) {
    Tavrel::tc::AppendDataToBuffer(static_cast<const uint8_t*>(data), length, flag);
    return 0;
}

TAVREL_EXPORT void LogMessage(int level, const char* text) { Tavrel::tc::LogMessage(level, text); }

TAVREL_EXPORT int Shutdown() {
    ChannelVariant* channel = Selected();
    if (channel) channel->Shutdown();
    // The host may unload its code once we return: no send of ours is left inside it
    // or about to enter it. What was still queued belonged to the agent just ended.
    CloseHostLink();
    if (channel) channel->Reset();
    return 0;
}

TAVREL_EXPORT void* MutexCreate() { return new (std::nothrow) HostMutex(); }

TAVREL_EXPORT void MutexLock(void** handle) {
    if (handle == nullptr) return;
    if (HostMutex* m = EnsureMutex(handle)) m->lock();
}

TAVREL_EXPORT int MutexTryLock(void** handle) {
    if (handle == nullptr) return 0;
    HostMutex* m = EnsureMutex(handle);
    return m != nullptr && m->try_lock() ? 1 : 0;
}

TAVREL_EXPORT void MutexUnlock(void** handle) {
    if (handle == nullptr || *handle == nullptr) return;
    static_cast<HostMutex*>(*handle)->unlock();
}

TAVREL_EXPORT void MutexDestroy(void* handle) { delete static_cast<HostMutex*>(handle); }

TAVREL_EXPORT void* PluginThreadCreate(void (*function)()) {
    if (function == nullptr) return nullptr;
    try {
        return new boost::thread(function);
    } catch (...) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "PluginThreadCreate: the thread could not be started.");
        return nullptr;
    }
}
