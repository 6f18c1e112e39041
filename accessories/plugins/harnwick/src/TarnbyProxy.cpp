// The bridge to the vendor runtime.
#include "TarnbyProxy.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Text.h"
#include "win32/Module.h"

namespace harnwick {

namespace {

// Loads the vendor runtime from this module's folder, opens a session in it and carries traffic
// both ways. connectToTarnby resolves the entry points, starts the runtime, registers the session
// with its callbacks and attaches to the active device; shutDown takes this down and unloads the
// library last. Commands to the headset go through callCommand_, and callbacks from the runtime
// become events in the queue handed over at connect. Separate locks guard the queue pointer, the
// command object and the active device. Log lines go to the runtime's own log function while one
// is known, otherwise to emptyLog.
void emptyLog(int32_t, const char*, const char*, const char*) {}
// Never null, so runtimeLog can call it without a test. shutDown puts emptyLog back before it
// unloads the library that holds the runtime's function.
std::atomic<tarnby::LogFunction> gRuntimeLogger{emptyLog};

std::mutex gProxyLock;
QrnTorlixTarnbyProxy* gProxy = nullptr;

QrnTorlixPlugin* pluginLog() { return QrnTorlixPlugin::existingInstance(); }

std::string hexAddress(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}


}  // namespace

void runtimeLog(int level, const std::string& text, const char* function) {
    gRuntimeLogger.load()(level, text.c_str(), function, "<>");
}

QrnTorlixTarnbyProxy* QrnTorlixTarnbyProxy::getInstance() {
    std::lock_guard<std::mutex> g(gProxyLock);
    if (!gProxy) gProxy = new QrnTorlixTarnbyProxy();
    return gProxy;
}

void QrnTorlixTarnbyProxy::disposeInstance() { getInstance()->Dispose(); }

void QrnTorlixTarnbyProxy::Dispose() {
    {
        std::lock_guard<std::mutex> g(gProxyLock);
        // Cleared before the deletion, so a later getInstance makes a new bridge and does not
        // return the freed one.
        if (gProxy == this) gProxy = nullptr;
    }
    delete this;
}

int QrnTorlixTarnbyProxy::loadTarnbyEngine() {
    auto* p = pluginLog();
    if (p) p->log(kInfo, "Try to load Tarnby engine");
    std::string module;
    if (!moduleFile(module)) {
        if (p) p->log(kError, "GetModuleFileName() FAIL. Error code '%d' ", ENOENT);
        return -1;
    }
    // The runtime is looked for beside this module: "/opt/app/libHarnwick.so" gives the folder
    // "/opt/app" and the path "/opt/app/libTarnby.so".
    size_t cut = module.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? module : module.substr(0, cut);
    std::string path = folder + "/" + kRuntimeName;
    if (p) p->log(kDebug, "Try to load Tarnby engine from '%s' ", path.c_str());
    // The exact path or nothing: a path that is not valid text is not loaded.
    if (!isValidUtf8(path)) {
        if (p) p->log(kError, "LoadSharedLibrary() FAIL. Error code '%d' ", EILSEQ);
        return -1;
    }
    std::string error;
    void* h = win32::loadSharedLibrary(path, &error);
    if (!h) {
        if (p) p->log(kError, "LoadSharedLibrary() FAIL. Error code '%d' ", ENOENT);
        return -1;
    }
    // The handle sits in a heap cell, so a null library_ means that nothing is loaded. shutDown
    // frees the library first and then the cell.
    library_ = new void*(h);
    return 0;
}

int QrnTorlixTarnbyProxy::connectToTarnby(safeQueue<EventPtr>* queue) {
    {
        // The queue is set before any callback is registered, so the runtime's first event already
        // has a destination.
        std::lock_guard<std::mutex> g(queueLock_);
        eventQueue_ = queue;
    }
    int r = loadTarnbyEngine();
    if (r != 0) return r;
    auto* p = pluginLog();
    // This entry point is optional. Without it sessionManagerExt_ stays null, and the methods that
    // read or select the device path return an error code.
    auto getInt = reinterpret_cast<TarnbyGetSessionManagerIntFn>(win32::getProcAddress(*library_, "getSessionManagerInt"));
    auto get = reinterpret_cast<TarnbyGetSessionManagerFn>(win32::getProcAddress(*library_, "getSessionManager"));
    // Leaving here or at the next test keeps the library loaded. The plug-in's later disconnect
    // reaches shutDown, which unloads it.
    if (!get) {
        if (p) p->log(kError, "FAIL to get getSessionManager or getSessionManagerInt. The error code '%d' ", 127);
        return -1;
    }
    auto init = reinterpret_cast<TarnbyInitFn>(win32::getProcAddress(*library_, "InitTarnbyRuntime"));
    if (!init) {
        if (p) p->log(kError, "FAIL to get InitTarnbyRuntime. The error code '%d' ", 127);
        return -1;
    }
    init();
    r = get(&sessionManager_);
    tarnby::ISessionManagerExt* ext = nullptr;
    // Done before the result of get is judged, so that the failure messages below can already
    // reach the runtime's log.
    if (getInt && getInt(&ext) == 0 && ext) {
        if (auto fn = ext->getLogFunction()) gRuntimeLogger = fn;
        sessionManagerExt_ = ext;
    }

    const char* message = nullptr;
    // The chain stops at the first step that fails. Each condition stores its result in r, so the
    // log line below reports the code of exactly that step, and a session pointer left null counts
    // as a failure even when the code is 0.
    if (r != 0 || !sessionManager_) {
        message = "QrnTorlixTarnbyProxy: Failed to retrieve SessionManager instance from Tarnby3G. Returned error code: ";
    } else if ((r = sessionManager_->registerSession(u"Norvel Torlix", &session_)) != 0 || !session_) {
        message = "QrnTorlixTarnbyProxy: Failed to register Norvel Torlix session. Returned error code: ";
    } else if ((r = session_->registerCallEvents(this)) != 0) {
        message = "QrnTorlixTarnbyProxy: Failed to register session callbacks. Returned error code: ";
    } else if ((session_->getPluginId(&pluginId_), r = sessionManager_->setPluginState(pluginId_, tarnby::kPluginActive)) != 0) {
        message = "QrnTorlixTarnbyProxy: Failed to activate Torlix Plugin. Returned error code: ";
    } else if ((r = session_->getCallCommand(&callCommand_)) != 0) {
        message = "QrnTorlixTarnbyProxy: Failed to get call command from session. Returned error code: ";
    } else {
        // Stored in the member before it is registered, so shutDown finds and deletes it even when
        // the registration fails.
        events_ = new SessionManagerEvents(this);
        if ((r = sessionManager_->registerEvents(events_)) != 0)
            message = "QrnTorlixTarnbyProxy: Failed to register for session manager events. Returned error code: ";
    }
    if (message) {
        runtimeLog(kError, message + std::to_string(r), "QrnTorlixTarnbyProxy::connectToTarnby");
        // Works on a partly built connection because it tests each pointer before releasing what
        // it refers to.
        shutDown();
        return -1;
    }
    // Comes last because it needs session_ and pluginId_. A failure here is only logged: the
    // connection stands, and a later attachment notice tries again.
    attachToDevice();
    return 0;
}

int QrnTorlixTarnbyProxy::shutDown() {
    if (sessionManager_) {
        {
            std::lock_guard<std::mutex> g(deviceLock_);
            if (activeDevice_) activeDevice_->release();
            activeDevice_ = nullptr;
        }
        if (session_) {
            // The plug-in is set inactive and its call callbacks are unregistered while the
            // session still exists, since both steps need it.
            session_->getPluginId(&pluginId_);
            sessionManager_->setPluginState(pluginId_, tarnby::kPluginInactive);
            session_->unregisterCallEvents(this);
            {
                // A command that holds this lock finishes before the object is released, and a
                // later one finds null and reports failure.
                std::lock_guard<std::mutex> g(commandLock_);
                if (callCommand_) callCommand_->release();
                callCommand_ = nullptr;
            }
            sessionManager_->unregisterSession(session_);
            session_->release();
            session_ = nullptr;
        }
        if (events_) {
            // The runtime holds this pointer, so it is withdrawn before the object is deleted.
            sessionManager_->unregisterEvents(events_);
            delete events_;
            events_ = nullptr;
        }
        sessionManager_ = nullptr;
        // Looked up while the library is still loaded. A runtime without this entry point is
        // unloaded with no shutdown call.
        if (auto down = reinterpret_cast<TarnbyShutDownFn>(win32::getProcAddress(library_ ? *library_ : nullptr,
                                                                                   "ShutDownTarnbyRuntime"))) {
            if (auto* p = pluginLog()) p->log(kDebug, "Try to unload Tarnby engine");
            down();
        }
    }
    {
        std::lock_guard<std::mutex> g(queueLock_);
        // Events that arrive from now on are dropped by queue and do not reach a queue whose owner
        // may be about to go.
        eventQueue_ = nullptr;
    }
    sessionManagerExt_ = nullptr;
    gRuntimeLogger = emptyLog;
    if (library_) {
        win32::freeLibrary(*library_);
        delete library_;
        library_ = nullptr;
    }
    return 0;
}

void QrnTorlixTarnbyProxy::attachToDevice() {
    std::lock_guard<std::mutex> g(deviceLock_);
    // A repeated attach notice changes nothing. Fetching again would overwrite the pointer and
    // lose the reference already held.
    if (activeDevice_) return;
    const char* fn = "QrnTorlixTarnbyProxy::attachToDevice";
    if (!session_) {
        runtimeLog(kError, "Invalid session: NULL", fn);
        return;
    }
    int r = session_->getActiveDevice(&activeDevice_);
    if (r != 0) {
        // Forced to null because the other methods take a non-null pointer to mean an attached
        // device.
        activeDevice_ = nullptr;
        runtimeLog(kError, "Failed to get Active Device from SessionManager. Returned error code: " + std::to_string(r), fn);
        return;
    }
    if (IsDisplayDevice()) {
        tarnby::IDefaultHandler* handler = nullptr;
        if (sessionManager_ && sessionManager_->getDefaultHandler(&handler) == 0 && handler) {
            // The order matters: the plug-in's id is set second, so it is the value that remains.
            handler->setDefault(0);
            handler->setDefault(pluginId_);
            runtimeLog(kDebug, "QrnTorlixTarnbyProxy: set the plugin as default", fn);
        }
    }
}

void QrnTorlixTarnbyProxy::detachFromDevice() {
    std::lock_guard<std::mutex> g(deviceLock_);
    if (activeDevice_) activeDevice_->release();
    activeDevice_ = nullptr;
}

// Takes no lock, because attachToDevice calls it with deviceLock_ held and locking a std::mutex
// twice on one thread is undefined behaviour. Another caller would have to hold that lock as well.
bool QrnTorlixTarnbyProxy::IsDisplayDevice() {
    if (!activeDevice_) return false;
    tarnby::IHostCommand* cmd = nullptr;
    if (activeDevice_->getHostCommand(&cmd) != 0 || !cmd) {
        runtimeLog(kError, "IsDisplayDevice: getHostCommand failed.", "QrnTorlixTarnbyProxy::IsDisplayDevice");
        return false;
    }
    return cmd->query(tarnby::kQueryDisplayDevice);
}

int QrnTorlixTarnbyProxy::getActiveDevicePath(std::string& path) {
    tarnby::ISessionManagerExt* ext = sessionManagerExt_;
    if (!ext) return -1;
    ext->setSwitch(1);
    std::lock_guard<std::mutex> g(deviceLock_);
    if (!activeDevice_) return -1;
    // The buffer starts zeroed and its last element is zeroed again after the call, so the text
    // ends even if the runtime fills it completely. If the runtime writes nothing, the path is
    // empty and the result is still 0.
    std::vector<char16_t> buf(tarnby::kPathChars, 0);
    activeDevice_->getPath(buf.data(), tarnby::kPathChars);
    buf.back() = 0;
    path = narrowText(std::u16string(buf.data()));
    return 0;
}

int QrnTorlixTarnbyProxy::setActiveTarnbyDevice(const std::string& productId) {
    tarnby::ISessionManagerExt* ext = sessionManagerExt_;
    if (!ext) return -1;
    ext->setSwitch(1);
    tarnby::IDeviceEnumerator* en = nullptr;
    ext->getDeviceEnumerator(&en);
    if (!en) return -1;
    const char* fn = "QrnTorlixTarnbyProxy::setActiveTarnbyDevice";
    std::u16string wide = widenText(productId);
    int result = -1;
    bool decided = false;
    while (en->hasMore()) {
        tarnby::IDevice* d = en->next();
        // A null device ends the walk even though hasMore announced one.
        if (!d) break;
        std::u16string path;
        {
            std::vector<char16_t> buf(tarnby::kPathChars, 0);
            d->getPath(buf.data(), tarnby::kPathChars);
            buf.back() = 0;
            path = buf.data();
        }
        // A plain substring search that respects case: "pid_a1c3" is not found in a path
        // containing "PID_A1C3". An empty product id matches the first device.
        if (path.find(wide) != std::u16string::npos) {
            int r = ext->selectActiveDevice(path.c_str());
            runtimeLog(kDebug,
                       "QrnTorlixTarnbyProxy::setActiveDevice set active device with PID " + productId + " returns " +
                           std::to_string(r),
                       fn);
            d->release();
            // Only the first matching device is tried. If selecting it returns -1, the method ends
            // like a search without a match, while any other code goes back to the caller.
            if (r != -1) {
                result = r;
                decided = true;
            }
            break;
        }
        // Each device from next is released once, here or in the matching branch, and the
        // enumerator after them.
        d->release();
    }
    en->release();
    if (decided) return result;
    runtimeLog(kDebug, "QrnTorlixTarnbyProxy::setActiveTarnbyDevice( ) the device with PID " + productId + " was not found",
               fn);
    return -1;
}

int QrnTorlixTarnbyProxy::setActiveNonTarnbyDevice(const std::string& device) {
    tarnby::ISessionManagerExt* ext = sessionManagerExt_;
    // A separate code, so that a missing extension can be told from the -1 that selectActiveDevice
    // may return.
    if (!ext) return -2;
    return ext->selectActiveDevice(widenText(device).c_str());
}

// Common frame for the call commands: it checks the pointers, runs the command and logs the
// result. The commands are lambdas without captures, which convert to the plain function pointer
// taken here. commandLock_ is not recursive, so a caller that already holds it must pass false for
// lock.
bool QrnTorlixTarnbyProxy::perform(const char* function, const char* label, QrnTorlixCall* call, bool needContact,
                                   QrnTorlixContact* contact,
                                   int (*command)(tarnby::ICallCommand*, QrnTorlixCall*, QrnTorlixContact*), bool lock) {
    // Created unlocked, so one guard serves both cases and unlocks at the end only what it has
    // locked.
    std::unique_lock<std::mutex> g(commandLock_, std::defer_lock);
    if (lock) g.lock();
    std::string fn = std::string("QrnTorlixTarnbyProxy::") + function;
    if (!call || !callCommand_ || (needContact && !contact)) {
        runtimeLog(kError, std::string("QrnTorlixTarnbyProxy: Failed to perform ") + label + ": NULL", fn.c_str());
        return false;
    }
    int r = command(callCommand_, call, contact);
    // The callID in the log is the address of the call object, not the host's call number.
    std::string head = std::string("QrnTorlixTarnbyProxy: ") + label + ": callID = " + hexAddress(call);
    if (r == 0)
        runtimeLog(kInfo, head + " Successful", fn.c_str());
    else
        runtimeLog(kError, head + " Executing command returned error code: " + std::to_string(r), fn.c_str());
    return r == 0;
}

bool QrnTorlixTarnbyProxy::performIncomingCall(QrnTorlixCall* call, QrnTorlixContact* contact) {
    return perform("performIncomingCall", "Incoming Call", call, true, contact,
                   [](tarnby::ICallCommand* c, QrnTorlixCall* k, QrnTorlixContact* t) { return c->incoming(k, t, 0, 0); },
                   false);
}
bool QrnTorlixTarnbyProxy::performOutgoingCall(QrnTorlixCall* call, QrnTorlixContact* contact) {
    return perform("performOutgoingCall", "Outgoing Call", call, true, contact,
                   [](tarnby::ICallCommand* c, QrnTorlixCall* k, QrnTorlixContact* t) { return c->outgoing(k, t, 0); },
                   false);
}
bool QrnTorlixTarnbyProxy::performInsertCall(QrnTorlixCall* call, QrnTorlixContact* contact) {
    return perform("performInsertCall", "Insert Call", call, true, contact,
                   [](tarnby::ICallCommand* c, QrnTorlixCall* k, QrnTorlixContact* t) { return c->insert(k, t); }, true);
}
// Passes false for needContact, so the null contact is not taken as an error. The lambda ignores
// that argument.
bool QrnTorlixTarnbyProxy::performAnsweredCall(QrnTorlixCall* call) {
    return perform("performAnsweredCall", "Answer Call", call, false, nullptr,
                   [](tarnby::ICallCommand* c, QrnTorlixCall* k, QrnTorlixContact*) { return c->answered(k); }, false);
}
bool QrnTorlixTarnbyProxy::performHoldCall(QrnTorlixCall* call) {
    return perform("performHoldCall", "Hold Call", call, false, nullptr,
                   [](tarnby::ICallCommand* c, QrnTorlixCall* k, QrnTorlixContact*) { return c->hold(k); }, false);
}
bool QrnTorlixTarnbyProxy::performResumeCall(QrnTorlixCall* call) {
    return perform("performResumeCall", "Resume Call", call, false, nullptr,
                   [](tarnby::ICallCommand* c, QrnTorlixCall* k, QrnTorlixContact*) { return c->resume(k); }, false);
}
bool QrnTorlixTarnbyProxy::performTerminateCall(QrnTorlixCall* call) {
    return perform("performTerminateCall", "Terminate Call", call, false, nullptr,
                   [](tarnby::ICallCommand* c, QrnTorlixCall* k, QrnTorlixContact*) { return c->terminate(k); }, true);
}

// Muting has no call argument, and perform refuses a null call, so the same check, command and log
// steps are written out here.
bool QrnTorlixTarnbyProxy::performMuteCall(bool on) {
    std::lock_guard<std::mutex> g(commandLock_);
    const char* fn = "QrnTorlixTarnbyProxy::performMuteCall";
    if (!callCommand_) {
        runtimeLog(kError, "QrnTorlixTarnbyProxy: Failed to perform Mute Call: NULL", fn);
        return false;
    }
    int r = callCommand_->mute(on);
    std::string head = std::string("QrnTorlixTarnbyProxy: Mute Call: mute = ") + (on ? "true" : "false");
    if (r == 0)
        runtimeLog(kInfo, head + " Successful", fn);
    else
        runtimeLog(kError, head + " Executing command returned error code: " + std::to_string(r), fn);
    return r == 0;
}

void QrnTorlixTarnbyProxy::queue(EventPtr e) {
    // The lock covers the push as well as the test, so shutDown cannot clear the pointer between
    // them.
    std::lock_guard<std::mutex> g(queueLock_);
    if (eventQueue_) eventQueue_->push(std::move(e));
}

namespace {
// Stops at the first zero or at size, whichever comes first, so a completely filled field needs no
// end mark. A four-byte field holding '1', '2', 0, '7' gives "12".
std::string boundedText(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n]) ++n;
    return std::string(text, n);
}
}  // namespace

bool QrnTorlixTarnbyProxy::OnCallStateChanged(const tarnby::CallStateRecord* record) {
    if (!record) return true;
    std::string device = narrowText(record->devicePath, tarnby::kPathChars);
    runtimeLog(kDebug,
               "QrnTorlixTarnbyProxy::OnCallStateChanged " + std::to_string(record->code) + "event is fired for device " +
                   device,
               "QrnTorlixTarnbyProxy::OnCallStateChanged");
    // Key events also carry both key texts. A device change is not queued here, because the
    // session manager's listener below queues it and the event would otherwise arrive twice.
    if (record->code == tarnby::kDtmfKey)
        queue(makeEvent(TARNBY_CALL_EVENT, record->callNumber, record->code, device,
                        boundedText(record->firstKey, sizeof record->firstKey),
                        boundedText(record->secondKey, sizeof record->secondKey)));
    else if (record->code != tarnby::kDeviceChange)
        queue(makeEvent(TARNBY_CALL_EVENT, record->callNumber, record->code, device));
    return true;
}

bool QrnTorlixTarnbyProxy::onDialRequest(const tarnby::DialRecord* record) {
    if (!record) return true;
    // The second number is preferred and the first is used only when it is empty. With an empty
    // second number and "5550100" as the first, the event's secondText is "5550100".
    std::string number = narrowText(record->secondNumber, 514);
    if (number.empty()) number = narrowText(record->firstNumber, 514);
    queue(makeEvent(QRN_TORLIX_MAKE_CALL_EVENT, 0, 0, {}, "phone", number));
    return true;
}

bool QrnTorlixTarnbyProxy::SessionManagerEvents::OnCallStateChanged(const tarnby::CallStateRecord* record) {
    if (!record) return true;
    int code = record->code;
    // Lets through codes 25 to 29 and the device change, and ignores the rest. Code 27, for
    // example, is queued with the call number -1, since the event belongs to a device and not to a
    // call.
    if (!((code >= 25 && code <= 29) || code == tarnby::kDeviceChange)) return true;
    std::string device = narrowText(record->devicePath, tarnby::kPathChars);
    runtimeLog(kDebug,
               "QrnTorlixTarnbyProxy::SessionManagerEvents::OnCallStateChanged " + std::to_string(code) +
                   "event is fired for device " + device,
               "QrnTorlixTarnbyProxy::SessionManagerEvents::OnCallStateChanged");
    owner_->queue(makeEvent(TARNBY_CALL_EVENT, -1, code, device));
    return true;
}

bool QrnTorlixTarnbyProxy::SessionManagerEvents::onAttachmentChanged(const tarnby::AttachmentRecord* record) {
    if (!record) return true;
    if (record->state == tarnby::kAttached) {
        // The device is attached before the calls are synchronised again, and attachToDevice has
        // released deviceLock_ by then.
        owner_->attachToDevice();
        if (auto* p = QrnTorlixPlugin::existingInstance()) p->resyncCalls();
    } else if (record->state == tarnby::kDetached) {
        // Only the device is released. Session and command object stay, so a later attach needs
        // nothing but the new device.
        owner_->detachFromDevice();
    }
    return true;
}

}  // namespace harnwick
