// Provider singleton, the manager's life cycle, loader wrappers, the dispatcher's
// work items and the mode, line and active-device processing.
#include "AccessoriesManager.h"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "PluginApi.h"
#include "PluginLoader.h"

namespace zvf {
namespace accessory {

// Creates, shares and destroys the single accessories manager, and moves events from the calling
// threads to one dispatcher thread. Each observer callback logs its arguments and queues a work
// item, whose run() calls the matching processOn method, which in turn informs the plug-ins. The
// singleton slot and the count of unfinished destructions share one mutex, and getInstance waits
// for that count to reach zero before it looks at the slot. Destruction goes in a fixed order:
// observers are removed, the dispatcher is joined, the plug-ins are unloaded, and only then are
// the call and line records cleared.
ZvfLogger* lifecycleLogger() {
    static ZvfLogger* l = ZvfLogger_getLogger("zvf.accessory");
    return l;
}
// The static is set on the first call, and the language makes that safe when several threads
// arrive together; later calls return the same pointer.
ZvfLogger* apiLogger() {
    static ZvfLogger* l = ZvfLogger_getLogger("zvf.accessory.api");
    return l;
}
ZvfLogger* eventLogger() {
    static ZvfLogger* l = ZvfLogger_getLogger("zvf.accessory.event");
    return l;
}

namespace {

// The provider's own unit; it carries no lines.
ZvfLogger* const g_providerLogger = ZvfLogger_getLogger("zvf.accessory.provider");

// The singleton slot, guarded so that callers on different threads cannot tear it.
std::mutex g_instanceMutex;
// Holds just one of the references. Callers of getInstance hold others, so emptying this slot does
// not by itself destroy the manager.
std::shared_ptr<AccessoriesManager> g_instance;
// Managers released and not yet destroyed; a new one waits until they are gone, so
// that plug-ins and devices are never held by two managers at once.
int g_teardowns = 0;
// Never destroyed: a destroying thread may still signal it while the process exits.
std::condition_variable& teardownsEnded() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}
// The threads a teardown waits for or runs on; getInstance cannot wait there.
thread_local bool t_dispatcher = false;
// Set around the delete in destroyNow, so code that the destructor runs on this thread gets a null
// provider from getInstance instead of waiting for itself.
thread_local bool t_destroying = false;

class AccessoryVersionInfoImpl : public AccessoryVersionInfo {
public:
    int getMajor() override { return 1; }
    int getMinor() override { return 0; }
    int getRevision() override { return 0; }
    int getBuild() override { return 0; }
    std::string getMrwVersion() override { return std::string(); }
    std::string getVersionString() override {
        return std::to_string(getMajor()) + "." + std::to_string(getMinor()) + "." + std::to_string(getRevision()) +
               "." + std::to_string(getBuild());
    }
};

// ---- work items ----

class MrwCallEventTask : public tesk::WorkItem {
public:
    // The call and its info are moved into the item, which keeps both pointers held until the
    // dispatcher gets to it. The manager is a plain pointer, so it must outlive the item; its
    // destructor joins the dispatcher before any member goes.
    MrwCallEventTask(AccessoriesManager* m, mrw::CC_CallEvent e, mrw::CC_CallPtr c, mrw::CC_CallInfoPtr i)
        : manager_(m), event_(e), call_(std::move(c)), info_(std::move(i)) {}
    void run() override {
        EVT_LOG(ZVF_LOG_DEBUG, "Executing MrwCallEventTask " << mrw::CC_CallEventEnum::toString(event_));
        manager_->processOnCallEvent(event_, call_, info_);
    }

private:
    AccessoriesManager* manager_;
    mrw::CC_CallEvent event_;
    mrw::CC_CallPtr call_;
    mrw::CC_CallInfoPtr info_;
};

class MrwLineEventTask : public tesk::WorkItem {
public:
    MrwLineEventTask(AccessoriesManager* m, mrw::CC_LineEvent e, mrw::CC_LinePtr l, mrw::CC_LineInfoPtr i)
        : manager_(m), event_(e), line_(std::move(l)), info_(std::move(i)) {}
    // Runs on the dispatcher thread, after the items queued before it, so line events are handled
    // in the order they were queued.
    void run() override {
        EVT_LOG(ZVF_LOG_DEBUG, "Executing MrwLineEventTask " << mrw::CC_LineEventEnum::toString(event_));
        manager_->processOnLineEvent(event_, line_, info_);
    }

private:
    AccessoriesManager* manager_;
    mrw::CC_LineEvent event_;
    mrw::CC_LinePtr line_;
    mrw::CC_LineInfoPtr info_;
};

class MrwConnectionStatusTask : public tesk::WorkItem {
public:
    // Keeps the status as it was when reported. If it changes twice before the dispatcher catches
    // up, two items run, each with its own value.
    MrwConnectionStatusTask(AccessoriesManager* m, mrw::ConnectionStatus s) : manager_(m), status_(s) {}
    void run() override {
        EVT_LOG(ZVF_LOG_DEBUG, "Executing MrwConnectionStatusTask " << mrw::ConnectionStatusEnum::toString(status_));
        manager_->processOnConnectionStatusChange(status_);
    }

private:
    AccessoriesManager* manager_;
    mrw::ConnectionStatus status_;
};

class MrwCallControlModeTask : public tesk::WorkItem {
public:
    MrwCallControlModeTask(AccessoriesManager* m, mrw::CallControlMode mode) : manager_(m), mode_(mode) {}
    void run() override {
        EVT_LOG(ZVF_LOG_DEBUG, "Executing MrwCallControlModeTask " << mrw::CallControlModeEnum::toString(mode_));
        manager_->processOnCallControlModeChange(mode_);
    }

private:
    AccessoriesManager* manager_;
    mrw::CallControlMode mode_;
};

class AccessoriesActiveDeviceChangedTask : public tesk::WorkItem {
public:
    // Takes the strings by value and keeps them as members, because the caller's copies may be
    // gone by the time run() is reached.
    AccessoriesActiveDeviceChangedTask(AccessoriesManager* m, Accessory_AccessoryType t, std::string id,
                                       std::string name)
        : manager_(m), type_(t), id_(std::move(id)), name_(std::move(name)) {}
    void run() override {
        EVT_LOG(ZVF_LOG_DEBUG, "Executing AccessoriesActiveDeviceChangedTask "
                                   << "deviceType: " << static_cast<int>(type_) << "; deviceId: " << id_
                                   << "; deviceName: " << name_);
        manager_->processOnActiveDeviceChanged(type_, id_, name_);
    }

private:
    AccessoriesManager* manager_;
    Accessory_AccessoryType type_;
    std::string id_, name_;
};

// Marks the point in the queue that every earlier item has passed.
class DrainTask : public tesk::WorkItem {
public:
    DrainTask(std::mutex& m, std::condition_variable& cv, bool& done) : m_(m), cv_(cv), done_(done) {}
    void run() override {
        // Notifying with the mutex held matters: the condition variable is a local of
        // drainDispatcher, and the waiter cannot return and destroy it until it gets the mutex
        // back.
        std::lock_guard<std::mutex> g(m_);
        done_ = true;
        cv_.notify_all();
    }

private:
    std::mutex& m_;
    std::condition_variable& cv_;
    bool& done_;
};

// Sets a thread-local flag, which can only be done from the thread concerned, hence a work item.
// getInstance reads the flag to know that it must not wait there.
class MarkDispatcherTask : public tesk::WorkItem {
public:
    void run() override { t_dispatcher = true; }
};

// Lowers the count under the lock that getInstance holds when it tests it, so a waiter cannot miss
// the change between its test and its sleep. Each increment in destroyManager needs exactly one
// call of this.
void endTeardown() {
    {
        std::lock_guard<std::mutex> g(g_instanceMutex);
        --g_teardowns;
    }
    teardownsEnded().notify_all();
}

void destroyNow(AccessoriesManager* manager) {
    // The old value is kept for nested use: if a destruction already under way on this thread
    // leads to another, the inner one must leave the flag true, not reset it to false.
    const bool outer = t_destroying;
    t_destroying = true;
    delete manager;
    t_destroying = outer;
    // Comes after the delete, so a waiting getInstance builds a new manager only once the old
    // one's destructor has finished.
    endTeardown();
}

// The last reference may go inside a callback the dispatcher delivers, or inside a
// plug-in's call into the manager (the UC application consulted from a command).
// The frames below still use the manager there, and its destructor would wait for
// its own thread or unload the plug-in running the call, so it goes on a thread of
// its own, which waits for that call to return and for the dispatcher's item.
void destroyManager(AccessoriesManager* manager) {
    {
        std::lock_guard<std::mutex> g(g_instanceMutex);
        // Counted before the choice of thread, so a getInstance that takes the lock from here on
        // sees the destruction as pending even if the new thread has not started.
        ++g_teardowns;
    }
    // Asked for here, on the releasing thread, because the new thread is not the one inside the
    // plug-in's call. The lambda copies the pointer, which keeps the object alive until its wait
    // is over.
    std::shared_ptr<PluginEntryExit> entry = currentPluginEntryExit();
    if (!entry && !manager->onDispatcherThread()) {
        destroyNow(manager);
        return;
    }
    if (entry)
        ACC_LOG(ZVF_LOG_INFO, "Released inside a plug-in's call; destroying it once that call has returned");
    else
        ACC_LOG(ZVF_LOG_INFO, "Released on its dispatcher thread; destroying it once the current item has run");
    try {
        // The call's return is awaited first and the manager deleted second. The destructor's join
        // then covers a dispatcher item that may still be running.
        std::thread([manager, entry] {
            if (entry) entry->wait();
            destroyNow(manager);
        }).detach();
    } catch (const std::system_error&) {
        ACC_LOG(ZVF_LOG_ERROR, "Unable to start a thread to destroy the Accessories Manager; it is left in place");
        // The manager is not deleted on this path, but the count must still drop. With one release
        // it goes from 0 to 1 above and back to 0 here; left at 1, getInstance would wait forever.
        endTeardown();
    }
}

}  // namespace

// ---- provider singleton ----

std::shared_ptr<AccessoryProvider> AccessoryProvider::getInstance(mrw::CallControlManagerPtr callControlManager) {
    (void)g_providerLogger;
    // A unique_lock, since the wait below has to release the mutex while it sleeps; endTeardown
    // needs it to lower the count.
    std::unique_lock<std::mutex> lock(g_instanceMutex);
    if (g_teardowns > 0) {
        // On these threads the wait could never end, because the destruction needs this very
        // thread to move on. Callers therefore have to handle a null result.
        if (t_dispatcher || t_destroying || inPluginEntry()) {
            ACC_LOG(ZVF_LOG_WARN, "getInstance called on a thread the destruction of the released Accessories "
                                  "Manager waits for; no provider until it is gone");
            return nullptr;
        }
        ACC_LOG(ZVF_LOG_INFO, "Waiting for the released Accessories Manager to be destroyed");
        teardownsEnded().wait(lock, [] { return g_teardowns == 0; });
    }
    // Tested after the wait, as another waiter may have filled the slot by then; both callers then
    // get the same manager. The argument is used only when a manager is created and is ignored
    // otherwise.
    if (!g_instance)
        g_instance = std::shared_ptr<AccessoriesManager>(new AccessoriesManager(std::move(callControlManager)),
                                                         destroyManager);
    return g_instance;
}

// Gives up the slot's reference only. If a caller still holds one, the manager lives on until that
// is dropped, and destroyManager runs on whichever thread drops it. With an empty slot nothing
// happens.
void AccessoryProvider::deleteInstance() {
    std::shared_ptr<AccessoriesManager> gone;
    {
        std::lock_guard<std::mutex> g(g_instanceMutex);
        gone.swap(g_instance);
    }
    // Released outside the lock: the destructor unloads plug-ins, which may take time.
}

std::shared_ptr<AccessoryVersionInfo> AccessoryVersionInfo::getVersionDetails() {
    return std::make_shared<AccessoryVersionInfoImpl>();
}

// ---- construction and destruction ----

AccessoriesManager::AccessoriesManager(mrw::CallControlManagerPtr callControlManager)
    : callControlManager_(std::move(callControlManager)) {
    // Being first in the queue, it sets the flag before any event item can lead to a getInstance
    // call on that thread.
    dispatcherThread_.enqueue(new MarkDispatcherTask);  // ahead of every item
    ACC_LOG(ZVF_LOG_INFO, "Initializing Accessories Manager");
    std::shared_ptr<AccessoryVersionInfo> version = AccessoryVersionInfo::getVersionDetails();
    ACC_LOG(ZVF_LOG_INFO, "### Accessories Version Details ### :- " << version->getVersionString());
    ACC_LOG(ZVF_LOG_INFO, "### Built with MRW version ### :- " << version->getMrwVersion());
    if (callControlManager_) {
        // The device is stored before the observers are added, so callbacks that start arriving on
        // other threads find it already set.
        setActiveDevice(callControlManager_->getActiveDevice());
        callControlManager_->addCCObserver(this);
        callControlManager_->addMrwObserver(this);
        callControlManager_->addConnectionStatusObserver(this);
    }
    pluginLoader_.reset(new PluginLoader());
    // Puts the present status through the same queue as later changes, so the initial state is
    // processed on the dispatcher thread too. Without a call control manager the status is eNone.
    onConnectionStatusChange(callControlManager_ ? callControlManager_->getConnectionStatus()
                                                 : mrw::ConnectionStatusEnum::eNone);
    // Done last, so that calls through the plug-in interface do not reach this object before the
    // members above are set up.
    setPluginApiManager(this);
}

AccessoriesManager::~AccessoriesManager() {
    ACC_LOG(ZVF_LOG_INFO, "In AccessoriesManager destructor");
    // From here on processOnLineEvent drops line events, so items still in the queue do no more
    // work for lines during shutdown.
    phoneStatus_ = ACCESSORY_PHONE_NOT_REGISTERED;
    {
        // The inner block releases the map's lock before the join below; holding it there could
        // block an item that needs the map.
        ScopedLock lock(callIdMapMutex_);
        ACC_LOG(ZVF_LOG_INFO, "numCallsInMap = " << mapAccCallId_.size());
    }
    ACC_LOG(ZVF_LOG_INFO, "Removing CC Observer");
    if (callControlManager_) {
        // Observers are removed before the join, so that the call control manager stops feeding a
        // queue that is about to end.
        callControlManager_->removeCCObserver(this);
        callControlManager_->removeMrwObserver(this);
    }
    ACC_LOG(ZVF_LOG_INFO, "Removing Connection Status Observer");
    if (callControlManager_) callControlManager_->removeConnectionStatusObserver(this);
    // Must come before the loader is reset: items call into plug-ins through their callback
    // tables, and those must stay loaded until the last item has finished.
    dispatcherThread_.join();
    if (pluginLoader_)
        pluginLoader_.reset();
    else
        ACC_LOG(ZVF_LOG_WARN, "The plug-in loader instance is NULL, unable to unload the plug-ins.");
    // Plug-ins are gone; the interface no longer reaches this object.
    if (pluginApiManager() == this) setPluginApiManager(nullptr);
    ACC_LOG(ZVF_LOG_INFO, "Cleaning up the memory that was used");
    {
        ScopedLock lock(callListMutex_);
        // The loop only logs one line per record; clear() is what empties the list.
        for (std::size_t i = 0; i < callList_.size(); ++i)
            ACC_LOG(ZVF_LOG_DEBUG, "Cleaning up Accessory_CallInfo_v1_0_t that was used");
        callList_.clear();
    }
    clearMapSubscriberLines();
}

// Blocks until everything queued before this call has run. Items queued afterwards may still be
// pending. It must not be called on the dispatcher thread, where the marker could not run until
// this method returned.
void AccessoriesManager::drainDispatcher() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    dispatcherThread_.enqueue(new DrainTask(m, cv, done));
    std::unique_lock<std::mutex> lock(m);
    // The flag covers the case where the marker runs before the wait begins: done is then already
    // true and the wait returns at once. It also guards against spurious wake-ups.
    cv.wait(lock, [&] { return done; });
}

// ---- controllers and preferences ----

void AccessoriesManager::setCallActionController(AccessoryCallActionsController* controller) {
    API_LOG(ZVF_LOG_INFO, "setCallActionController Called");
    callActionController_ = controller;
}

void AccessoriesManager::setDeviceActionController(AccessoryDeviceActionsController* controller) {
    API_LOG(ZVF_LOG_INFO, "setDeviceActionController Called");
    deviceActionController_ = controller;
}

void AccessoriesManager::setPreferences(AccessoryPreferenceSettings* preferences) {
    API_LOG(ZVF_LOG_INFO, "setPreferences Called");
    preferences_ = preferences;
}

// ---- loader wrappers ----

void AccessoriesManager::ignorePlugin(const char* libraryFileName) {
    // There is no result to return here, so a missing loader shows up only in the log. The two
    // load methods report it as PLUGINS_ERROR_UNINITIALIZED as well.
    if (!pluginLoader_) {
        ACC_LOG(ZVF_LOG_ERROR, "Plugin Loader error: not initialized.");
        return;
    }
    pluginLoader_->ignorePlugin(libraryFileName);
}

void AccessoriesManager::setProduct(Accessory_PluginProductName product) {
    if (!pluginLoader_) {
        ACC_LOG(ZVF_LOG_ERROR, "Plugin Loader error: not initialized.");
        return;
    }
    pluginLoader_->setProduct(product);
}

Accessory_PluginLoaderResult AccessoriesManager::loadPluginsFromSystemDefault() {
    if (!pluginLoader_) {
        ACC_LOG(ZVF_LOG_ERROR, "Plugin Loader error: not initialized.");
        return PLUGINS_ERROR_UNINITIALIZED;
    }
    return pluginLoader_->loadPluginsFromSystemDefault();
}

Accessory_PluginLoaderResult AccessoriesManager::loadPluginsFromDirectory(const char* folder) {
    if (!pluginLoader_) {
        ACC_LOG(ZVF_LOG_ERROR, "Plugin Loader error: not initialized.");
        return PLUGINS_ERROR_UNINITIALIZED;
    }
    return pluginLoader_->loadPluginsFromDirectory(folder);
}

// ---- active device ----

mrw::CC_DevicePtr AccessoriesManager::activeDevice() {
    // The result is copied under the lock, so a setActiveDevice on another thread cannot swap the
    // pointer halfway through the copy.
    std::lock_guard<std::mutex> g(activeDeviceMutex_);
    return activeDevice_;
}

void AccessoriesManager::setActiveDevice(mrw::CC_DevicePtr device) {
    std::lock_guard<std::mutex> g(activeDeviceMutex_);
    activeDevice_.swap(device);
    // The previous device is released outside the lock, when `device` goes.
}

// Returns its own local copy rather than reading the member again, so the caller gets the device
// fetched here even if another thread stores a different one meanwhile. Without a call control
// manager the stored device becomes null.
mrw::CC_DevicePtr AccessoriesManager::refreshActiveDevice() {
    mrw::CC_DevicePtr device = callControlManager_ ? callControlManager_->getActiveDevice() : nullptr;
    setActiveDevice(device);
    return device;
}

// Asks the call control manager afresh instead of using the stored device. A missing manager,
// device or device info gives an empty list, so callers cannot tell those cases from a device with
// no calls.
std::vector<mrw::CC_CallPtr> AccessoriesManager::activeDeviceCalls() {
    if (!callControlManager_) return {};
    mrw::CC_DevicePtr device = callControlManager_->getActiveDevice();
    if (!device) return {};
    mrw::CC_DeviceInfoPtr info = device->getDeviceInfo();
    if (!info) return {};
    return info->getCalls();
}

mrw::CC_LinePtr AccessoriesManager::getFirstLineOfActiveDevice() {
    if (!callControlManager_) return nullptr;
    mrw::CC_DevicePtr device = callControlManager_->getActiveDevice();
    if (!device) return nullptr;
    mrw::CC_DeviceInfoPtr info = device->getDeviceInfo();
    if (!info) return nullptr;
    // Kept in a local so that the list is fetched once and the empty test and front() look at the
    // same lines; front() on an empty vector is undefined.
    std::vector<mrw::CC_LinePtr> lines = info->getLines();
    return lines.empty() ? nullptr : lines.front();
}

// ---- observers: log, copy, queue ----

void AccessoriesManager::onCallEvent(mrw::CC_CallEvent event, mrw::CC_CallPtr call, mrw::CC_CallInfoPtr info) {
    // Call and info may each be null, and an empty string is logged in their place. The logging
    // has to precede the enqueue below, which moves both pointers away.
    EVT_LOG(ZVF_LOG_INFO, "Received onCallEvent - " << mrw::CC_CallEventEnum::toString(event)
                                                    << " call: " << (call ? call->getCallHandle() : std::string())
                                                    << " state: "
                                                    << (info ? mrw::CC_CallStateEnum::toString(info->getCallState())
                                                             : std::string()));
    ACC_LOG(ZVF_LOG_DEBUG, "Adding MrwCallEventTask to dispatcherThread");
    dispatcherThread_.enqueue(new MrwCallEventTask(this, event, std::move(call), std::move(info)));
}

void AccessoriesManager::onLineEvent(mrw::CC_LineEvent event, mrw::CC_LinePtr line, mrw::CC_LineInfoPtr info) {
    EVT_LOG(ZVF_LOG_INFO, "Received onLineEvent - " << mrw::CC_LineEventEnum::toString(event));
    ACC_LOG(ZVF_LOG_DEBUG, "Adding MrwLineEventTask to dispatcherThread");
    dispatcherThread_.enqueue(new MrwLineEventTask(this, event, std::move(line), std::move(info)));
}

void AccessoriesManager::onConnectionStatusChange(mrw::ConnectionStatus status) {
    EVT_LOG(ZVF_LOG_INFO, "Received onConnectionStatusChange - " << mrw::ConnectionStatusEnum::toString(status));
    ACC_LOG(ZVF_LOG_DEBUG, "Adding MrwConnectionStatusTask to dispatcherThread_");
    // The constructor also calls this method directly to queue the initial status.
    dispatcherThread_.enqueue(new MrwConnectionStatusTask(this, status));
}

void AccessoriesManager::onCallControlModeChange(mrw::CallControlMode mode) {
    EVT_LOG(ZVF_LOG_INFO, "Received onCallControlModeChange - " << mrw::CallControlModeEnum::toString(mode));
    ACC_LOG(ZVF_LOG_DEBUG, "Adding MrwCallControlModeTask to dispatcherThread");
    dispatcherThread_.enqueue(new MrwCallControlModeTask(this, mode));
}

bool AccessoriesManager::onActiveDeviceChanged(Accessory_AccessoryType type, std::string deviceId,
                                               std::string deviceName) {
    EVT_LOG(ZVF_LOG_INFO, "Received onActiveDeviceChanged - " << deviceName);
    ACC_LOG(ZVF_LOG_DEBUG, "Adding AccessoriesActiveDeviceChangedTask to dispatcherThread");
    dispatcherThread_.enqueue(
        new AccessoriesActiveDeviceChangedTask(this, type, std::move(deviceId), std::move(deviceName)));
    // Means only that the change was queued; the plug-ins are told later, on the dispatcher
    // thread, and no outcome comes back.
    return true;
}

// ---- processing on the dispatcher thread ----

void AccessoriesManager::processOnCallControlModeChange(mrw::CallControlMode mode) {
    EVT_LOG(ZVF_LOG_INFO,
            "Processing processOnCallControlModeChange - " << mrw::CallControlModeEnum::toString(mode));
    // The mode is only logged here. The actual work is done from the first line's current info, so
    // with no device, line or info the change has no further effect.
    mrw::CC_LinePtr line = getFirstLineOfActiveDevice();
    if (!line) return;
    mrw::CC_LineInfoPtr info = line->getLineInfo();
    if (info) handleRegStateOrModeChange(line, info);
}

void AccessoriesManager::processOnLineEvent(mrw::CC_LineEvent event, mrw::CC_LinePtr line,
                                            mrw::CC_LineInfoPtr info) {
    EVT_LOG(ZVF_LOG_INFO, "Processing OnLineEvent from MRW - " << mrw::CC_LineEventEnum::toString(event));
    // This covers registration events too, so a line event cannot itself take the phone out of the
    // unregistered state.
    if (phoneStatus_ == ACCESSORY_PHONE_NOT_REGISTERED) {
        EVT_LOG(ZVF_LOG_DEBUG, "Ignoring line event while phone not registered");
        return;
    }
    switch (event) {
    case mrw::CC_LineEventEnum::evRegistrationStateChanged:
        if (line && info) handleRegStateOrModeChange(line, info);
        break;
    case mrw::CC_LineEventEnum::evVoicemailWaitingChanged:
    case mrw::CC_LineEventEnum::evMessageWaitingChanged:
        if (!info) return;
        // Records whether voicemail is waiting, as 1 or 0, not how many messages there are. It is
        // set before the notification that follows.
        unreadVoicemailsPresent_ = info->hasVoicemailWaiting() ? 1 : 0;
        notifyObserversOfVoicemail();
        break;
    default:
        break;
    }
}

void AccessoriesManager::processOnActiveDeviceChanged(Accessory_AccessoryType type, std::string deviceId,
                                                      std::string deviceName) {
    API_LOG(ZVF_LOG_INFO, "UC Application called OnActiveDeviceChanged with Device Type: "
                              << toString(type) << ", Device ID: " << deviceId << "and Device Name: " << deviceName);
    EVT_LOG(ZVF_LOG_INFO, "Sending Active Device Change to Plugins: deviceType = " << toString(type));
    // Held until the method returns, so the device change and the mute state that follows go out
    // under one hold of the callback lock.
    ScopedLock lock(callbackMutex_);
    forEachTable([&](const Accessory_Callbacks_v1_0_t* t) {
        callSlot(t, &Accessory_Callbacks_v1_0_t::onActiveDeviceChanged,
                 "onActiveDeviceChanged NOT-initialized/NULL in Plugin.", static_cast<int32_t>(type),
                 deviceId.c_str(), deviceName.c_str());
    });
    // After a device change the plug-ins are also sent the microphone state of the current call.
    // With no such call they get the device change alone.
    mrw::CC_CallPtr call = getFirstControlableCall();
    if (!call) {
        API_LOG(ZVF_LOG_WARN, "No Connected Call available to check Mute Status ");
        return;
    }
    API_LOG(ZVF_LOG_INFO, "onActiveDeviceChanged() - Checking for Mute State");
    mrw::CC_CallInfoPtr info = call->getCallInfo();
    if (!info) {
        API_LOG(ZVF_LOG_WARN, "Could not get Call Info of Connected Call");
        return;
    }
    if (info->isAudioMuted()) {
        EVT_LOG(ZVF_LOG_INFO, "Sending Microphone Mute State on ActiveDeviceChange to Plugins.");
        // Only the text for the mute slot is supplied; the unmute branch below does the reverse.
        walkMicrophoneState(true, "onMicrophoneAudioMute NOT-initialized/NULL in Plugin.", nullptr);
    } else {
        EVT_LOG(ZVF_LOG_INFO, "Sending Microphone Unmute State on ActiveDeviceChange to Plugins.");
        walkMicrophoneState(false, nullptr, "onMicrophoneAudioUnmute NOT-initialized/NULL in Plugin.");
    }
}

// ---- accessors for tests ----

std::vector<Accessory_CallInfo_v1_0_t> AccessoriesManager::callRecords() {
    ScopedLock lock(callListMutex_);
    std::vector<Accessory_CallInfo_v1_0_t> out;
    for (const CallRecordPtr& r : callList_) out.push_back(*r);
    return out;
}

std::size_t AccessoriesManager::callIdMapSize() {
    ScopedLock lock(callIdMapMutex_);
    return mapAccCallId_.size();
}

std::size_t AccessoriesManager::subscriberLineCount() {
    ScopedLock lock(subscriberLineMutex_);
    return subscriberLines_.size();
}

}  // namespace accessory
}  // namespace zvf
