/*
 * Holds the host's callback, context and channel type for the whole process and passes outgoing
 * blocks to it. The send thread goes through a gate: SendThroughHost counts itself in while the
 * gate is open, and CloseHostLink shuts it and waits for the count to drain. SetHostLink opens it
 * again. Logging is set up on the first LogMessage, which a first send triggers as well.
 */
#include "tavrel/tc/HostLink.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "cantlow/ZvfLogger.h"
#include "tavrel/tc/FileWatcher.h"

namespace Tavrel {
namespace tc {
namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("VirtualChannel");

std::atomic<SendDataCallback> g_callback{nullptr};
std::atomic<void*> g_context{nullptr};
std::atomic<int> g_type{kNoChannel};

// The send thread's calls into the host, counted so that a shutdown can wait for them.
std::mutex g_sendMutex;
std::condition_variable g_sendIdle;
// Closed at first, so SendThroughHost returns false until SetHostLink has run.
bool g_sendOpen = false;
int g_sending = 0;
thread_local bool t_sending = false;

std::once_flag g_logOnce;
// Kept until the process ends; nothing stops the watcher.
FlushLogsObserver* g_flushObserver = nullptr;
FileWatcher* g_watcher = nullptr;

void VirtualChannelTCLogger_init() {
    ZvfLogger_initialize(ChannelLogFilePath().c_str());
    ZVF_LOG(logger, ZVF_LOG_INFO, "*------------------------------------------------------*");
    ZVF_LOG(logger, ZVF_LOG_INFO, "Logging Started for Norvel Tolq Virtual channel");
    ZVF_LOG(logger, ZVF_LOG_INFO, "Operating System: " << "Windows");
}

void FirstLogSetUp() {
    VirtualChannelTCLogger_init();
    g_flushObserver = new FlushLogsObserver();
    g_watcher = new FileWatcher(g_flushObserver);
    g_watcher->Start(g_flushObserver->GetFileLocation());
}
}  // namespace

void SetHostLink(SendDataCallback callback, void* context, int channelType) {
    g_callback.store(callback);
    g_context.store(context);
    g_type.store(channelType);
    std::lock_guard<std::mutex> lock(g_sendMutex);
    // Opened last, when callback, context and type are stored. A null callback opens it too; sends
    // then return true without calling anything.
    g_sendOpen = true;
}

int HostChannelType() { return g_type.load(); }

void AppendDataToBuffer(const uint8_t* data, int length, int flag) {
    if (flag != 0) LogMessage(2, "AppendDataToBuffer()");
    SendDataCallback cb = g_callback.load();
    if (cb != nullptr) (void)cb(data, length, flag, g_context.load());
}

bool SendThroughHost(const uint8_t* data, int length) {
    {
        std::lock_guard<std::mutex> lock(g_sendMutex);
        // Check and count share one lock, so CloseHostLink either sees this call or keeps it out.
        if (!g_sendOpen) return false;
        ++g_sending;
    }
    t_sending = true;
    LogMessage(2, "AppendDataToBuffer()");
    SendDataCallback cb = g_callback.load();
    if (cb != nullptr) (void)cb(data, length, 1, g_context.load());
    t_sending = false;
    {
        std::lock_guard<std::mutex> lock(g_sendMutex);
        --g_sending;
    }
    g_sendIdle.notify_all();
    return true;
}

void CloseHostLink() {
    std::unique_lock<std::mutex> lock(g_sendMutex);
    g_sendOpen = false;
    // A host that shuts down from within its send callback is not waited for.
    const int own = t_sending ? 1 : 0;
    // Called from another thread, own is 0 and a running send is waited for. Called inside the
    // callback, own is 1 and matches the caller's own count, where waiting for 0 would block
    // forever.
    g_sendIdle.wait(lock, [own] { return g_sending == own; });
}

void LogMessage(int level, const char* text) {
    // Runs before the checks, so even a null text or an unknown level sets up the log.
    std::call_once(g_logOnce, FirstLogSetUp);
    if (text == nullptr) return;
    int entry = 0;
    switch (level) {
        case 1: entry = ZVF_LOG_DEBUG; break;
        case 2: entry = ZVF_LOG_TRACE; break;
        case 3: entry = ZVF_LOG_INFO; break;
        case 4: entry = ZVF_LOG_WARN; break;
        case 5: entry = ZVF_LOG_ERROR; break;
        case 6: entry = ZVF_LOG_FATAL; break;
        default: return;
    }
    if (ZvfLog_isEnabled(logger, entry)) ZvfLog(logger, entry, __FILE__, __LINE__, "LogMessage", text);
}

}  // namespace tc
}  // namespace Tavrel
