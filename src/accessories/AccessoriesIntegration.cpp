/*
 * Connects the accessory provider, whose plug-ins drive headsets and similar devices, with the
 * broker and its device manager. The single instance starts a worker thread that fetches the
 * provider, registers this object on both sides, loads the plug-ins and then sleeps until it is
 * told to stop. From then on button presses come in as accessory actions, and changes of device,
 * volume and locale go out to the provider. The worker publishes provider_ while other threads
 * read it, so it is reached through atomic loads and stores. Teardown runs in a fixed order: stop
 * and join the worker, detach the provider, then leave the broker and device manager.
 */
#include "AccessoriesIntegration.h"

#include "QzCCBroker.h"
#include "cantlow/ZvfLogger.h"
#include "devicemgr/DeviceManager.h"
#include "zvf/Mutex.h"

using zvf::accessory::AccessoryProvider;
using zvf::accessory::toString;

namespace {

// Looked up on first use and then kept; the initialisation of a local static is thread-safe.
ZvfLogger* logger() {
    static ZvfLogger* l = ZvfLogger_getLogger("zvf.qzc.accessories");
    return l;
}

#define ALOG(level, expr) ZVF_LOG(logger(), level, expr)

}  // namespace

std::mutex AccessoriesIntegration::instanceLock_;
AccessoriesIntegration* AccessoriesIntegration::instance_ = nullptr;

// The arguments count only when the instance is created; later calls return the existing object
// and ignore theirs. The caller does not own the pointer, which is valid until deleteInstance().
AccessoriesIntegration* AccessoriesIntegration::getInstance(mrw::CallControlManagerPtr manager,
                                                           tolq::qzc::QzCCBroker* broker) {
    // Two stream threads may ask at once and the broker's thread may be deleting:
    // creation and deletion share one lock.
    std::lock_guard<std::mutex> g(instanceLock_);
    if (!instance_) {
        ALOG(ZVF_LOG_DEBUG, "Initialising New AM");
        instance_ = new AccessoriesIntegration(std::move(manager), broker);
    }
    return instance_;
}

void AccessoriesIntegration::deleteInstance() {
    // Held through the destructor, so that a new instance (and a new provider)
    // cannot start while the old one still unloads its plug-ins.
    std::lock_guard<std::mutex> g(instanceLock_);
    // Nothing that runs inside this delete, the joined worker included, may call getInstance(),
    // deleteInstance() or exists(): the lock is not recursive, and the join would wait for a
    // thread that waits for the lock. With no instance this deletes null, which does nothing.
    delete instance_;
    instance_ = nullptr;
}

bool AccessoriesIntegration::exists() {
    std::lock_guard<std::mutex> g(instanceLock_);
    return instance_ != nullptr;
}

// The broker may be null, and each use checks for that. It is not owned and must outlive this
// object, since the destructor still calls it. If the worker cannot start, the object exists
// without a provider and passes no notices on.
AccessoriesIntegration::AccessoriesIntegration(mrw::CallControlManagerPtr manager, tolq::qzc::QzCCBroker* broker)
    : broker_(broker), callControlManager_(std::move(manager)) {
    std::shared_ptr<zvf::accessory::AccessoryVersionInfo> version =
        zvf::accessory::AccessoryVersionInfo::getVersionDetails();
    ALOG(ZVF_LOG_TRACE, "AM - version: " << (version ? version->getVersionString() : std::string()));
    startAccMgrThread();
}

AccessoriesIntegration::~AccessoriesIntegration() {
    ALOG(ZVF_LOG_DEBUG, "~AccessoriesIntegration()");
    // The thread waits on members that go with this object: stop it and wait
    // for it first. It may still be loading plug-ins; it finishes that.
    stopAccMgrThread();
    // stopAccMgrThread() has already cleared running_, so started_ is what remembers that there is
    // a thread to join.
    if (started_) {
        thread_.join();
        started_ = false;
    }
    // Comes after the join, because until then the worker may still be storing provider_ and
    // handing out pointers to this object.
    uninitializeAccessoryProvider();
    if (broker_) {
        if (DeviceManager* devices = broker_->getDeviceManager()) {
            devices->removeObserver(this);
            devices->removeVolumeObserver(this);
        }
        broker_->removeListener(this);
    }
    // uninitializeAccessoryProvider() returns early when there is no provider; this call covers
    // that case as well.
    AccessoryProvider::deleteInstance();
}

// Each caller gets a reference of its own, so the provider stays alive through the caller's use
// even if another thread clears provider_ meanwhile. Callers should load it once and keep that
// copy, and must expect null before the worker has stored it and after teardown.
std::shared_ptr<AccessoryProvider> AccessoriesIntegration::provider() const {
    return std::atomic_load(&provider_);
}

// AccMgr thread ------------------------------------------------------------------------

bool AccessoriesIntegration::startAccMgrThread() {
    ALOG(ZVF_LOG_TRACE, "Starting AccMgr Thread - start()");
    // Held from the start of the thread until running_ is true. Without it the worker could reach
    // its wait loop first, see false and exit at once.
    zvf::ScopedLock g(mutex_);
    int result = thread_.start(this);
    if (result != 0) {
        running_ = false;
        ALOG(ZVF_LOG_TRACE, "AccMgr thread could not be started, error " << result);
        return false;
    }
    running_ = true;
    started_ = true;
    ALOG(ZVF_LOG_TRACE, "AccMgr Completed");
    return true;
}

// Loads the plug-ins before taking mutex_, so stopAccMgrThread() is not held up by a slow load;
// the destructor's join does the waiting.
void AccessoriesIntegration::run() {
    ALOG(ZVF_LOG_TRACE, "Starting AccMgr thread - run().");
    initializeAccessoryProvider();
    {
        // A stop that came during loading has already set running_ to false, so the loop is
        // skipped and the early signal is not missed. The loop also covers waking up without a
        // signal.
        zvf::ScopedLock g(mutex_);
        while (running_) condition_.wait(mutex_);
    }
    ALOG(ZVF_LOG_TRACE, "Exiting thread");
}

// Only asks the worker to end and does not wait for it. The flag changes under the mutex that the
// worker checks it with, so the change cannot slip in between its check and its wait. A second
// call finds running_ false and merely logs.
void AccessoriesIntegration::stopAccMgrThread() {
    ALOG(ZVF_LOG_TRACE, "Stopping AccMgr Thread");
    zvf::ScopedLock g(mutex_);
    if (running_) {
        running_ = false;
        condition_.signal();
        ALOG(ZVF_LOG_TRACE, "  ... AccMgr thread stopped");
    } else {
        ALOG(ZVF_LOG_TRACE, "  ... AccMgr thread was not running");
    }
}

// Runs on the worker thread. provider_ is stored before this object registers as listener or
// observer, so a notice that arrives straight away finds it. The preferences and controllers are
// set before the plug-ins load, so that a plug-in's first event already has someone to answer it.
void AccessoriesIntegration::initializeAccessoryProvider() {
    std::shared_ptr<AccessoryProvider> provider = AccessoryProvider::getInstance(callControlManager_);
    std::atomic_store(&provider_, provider);
    if (broker_) broker_->addListener(this);
    if (provider) {
        provider->setPreferences(this);
        provider->setDeviceActionController(this);
        provider->setCallActionController(this);
    }
    loadPluginLibraries();
    DeviceManager* devices = broker_ ? broker_->getDeviceManager() : nullptr;
    if (devices) {
        devices->addObserver(this);
        devices->addVolumeObserver(this);
        // A device chosen before the observer was added brings no notice, so the current speaker
        // is reported once by hand.
        DeviceDescriptor speaker = devices->getSpeakerDevice();
        if (provider)
            provider->onActiveDeviceChanged(toAccessoryType(speaker.getBucketType()), speaker.getId(),
                                            speaker.getName());
    }
}

void AccessoriesIntegration::loadPluginLibraries() {
    ALOG(ZVF_LOG_DEBUG, "In loadPluginLibraries()");
    // The product is set before the plug-ins load, so it is already known when they start.
    if (std::shared_ptr<AccessoryProvider> p = AccessoryProvider::getInstance(callControlManager_))
        p->setProduct(NORVEL_TOLQ);
    if (std::shared_ptr<AccessoryProvider> p = AccessoryProvider::getInstance(callControlManager_))
        p->loadPluginsFromSystemDefault();
    ALOG(ZVF_LOG_DEBUG, "Leaving loadPluginLibraries()");
}

// Called from the destructor once the worker has ended. Without a provider there is nothing to
// detach.
void AccessoriesIntegration::uninitializeAccessoryProvider() {
    std::shared_ptr<AccessoryProvider> provider = this->provider();
    if (!provider) return;
    ALOG(ZVF_LOG_DEBUG, "Uninitializing Accessories Provider");
    // A thread in a notice may hold the provider past this object, and its plug-ins
    // keep pressing buttons until it goes: it must not answer them through us.
    provider->setCallActionController(nullptr);
    provider->setDeviceActionController(nullptr);
    provider->setPreferences(nullptr);
    // Both references held here, the local one and the member, go before the provider's own
    // instance is deleted. After that, only a notice still running on another thread can keep it
    // alive.
    provider.reset();
    std::atomic_store(&provider_, std::shared_ptr<AccessoryProvider>());
    AccessoryProvider::deleteInstance();
}

// Call actions ---------------------------------------------------------------------------

std::string AccessoriesIntegration::onAccessoryCallAction(Accessory_EventType event) {
    ALOG(ZVF_LOG_DEBUG, "Received call action event: " << toString(event));
    return std::string();
}

bool AccessoriesIntegration::onAccessoryMakeCallAction(const std::string& deviceId, std::string& number) {
    // number is left as it came: returning false means that there is nothing for the manager to
    // dial.
    ALOG(ZVF_LOG_DEBUG, "Received make call action");
    // The hosted client dials: it shows its dial pad, the manager dials nothing.
    if (broker_) broker_->receivedShowDialPadRequest();
    return false;
}

bool AccessoriesIntegration::onAccessoryVisualVoicemail() { return false; }

// Device actions --------------------------------------------------------------------------

void AccessoriesIntegration::onAccessoryDeviceAction(Accessory_EventType event, const std::string& deviceId,
                                                     int volumeLevel) {
    ALOG(ZVF_LOG_INFO, "Received device action event: " << toString(event) << " for device ID: " << deviceId
                                                         << " volume level: " << volumeLevel);
}

bool AccessoriesIntegration::onAccessoryDeviceAction(Accessory_EventType event, Accessory_AccessoryType type) {
    ALOG(ZVF_LOG_INFO, "Received device action event: " << toString(event) << " for accessory: " << toString(type));
    // The one event that has an effect here. The accessory type is mapped to a bucket, so
    // ACCESSORY_SPEAKER selects BUCKET_HANDS_FREE. The result is false for every event, this one
    // included.
    if (event == ACC_SET_DEFAULT_AUDIO_PATH && broker_)
        if (DeviceManager* devices = broker_->getDeviceManager()) devices->setAudioDevice(toBucket(type));
    return false;
}

bool AccessoriesIntegration::onAccessoryDeviceAction(Accessory_EventType event, const std::string& deviceId) {
    ALOG(ZVF_LOG_INFO, "Received device action event: " << toString(event) << " for device ID: " << deviceId);
    DeviceManager* devices = broker_ ? broker_->getDeviceManager() : nullptr;
    // The result tells the accessory manager whether to go on with the event itself: true lets it,
    // false keeps it out.
    switch (event) {
    case ACC_NONE:
        ALOG(ZVF_LOG_INFO, "Ignoring");
        return false;
    case ACC_MAKE_CALL:
    case ACC_ANSWER_CALL:
    case ACC_ACTIVE_DEVICE_CHANGED:
        // The headset the button was pressed on carries the call.
        if (devices) {
            // Speaker and microphone are both moved to the same device id, so that the call does
            // not hear through one device and speak through another.
            devices->setDevice(deviceId, DEVICE_TYPE_SPEAKER);
            devices->setDevice(deviceId, DEVICE_TYPE_MICROPHONE);
        }
        ALOG(ZVF_LOG_INFO, "Allowing");
        return true;
    // These need no work on the device side, so they are passed to the manager unchanged.
    case ACC_END_CALL:
    case ACC_AUDIO_MUTE:
    case ACC_AUDIO_UNMUTE:
    case ACC_START_VIDEO:
    case ACC_STOP_VIDEO:
    case ACC_REDIAL:
    case ACC_HOLD:
    case ACC_RESUME:
    case ACC_SEND_DIGIT:
    case ACC_VOICEMAIL:
    case ACC_AUDIO_DISCONNECTED:
    case ACC_REJECT_CALL:
        ALOG(ZVF_LOG_INFO, "Allowing");
        return true;
    case ACC_VOLUME_UP:
        // The volume step is made here through the device manager, and the false below stops the
        // manager from making it a second time.
        if (devices) devices->increaseSpeakerVolume();
        ALOG(ZVF_LOG_INFO, "Disallowing AM from handling volume up");
        return false;
    case ACC_VOLUME_DOWN:
        if (devices) devices->decreaseSpeakerVolume();
        ALOG(ZVF_LOG_INFO, "Disallowing AM from handling volume down");
        return false;
    // Also catches known events that do not belong in this overload, such as
    // ACC_SET_DEFAULT_AUDIO_PATH, which is acted on in the one taking an accessory type.
    default:
        ALOG(ZVF_LOG_WARN, "Unexpected event " << toString(event) << ". Ignoring");
        return false;
    }
}

// Preferences ------------------------------------------------------------------------------

int AccessoriesIntegration::getVolume() { return broker_ ? broker_->getVolume() : 0; }

Accessory_VideoPreference AccessoriesIntegration::getVideoPreference() {
    ALOG(ZVF_LOG_INFO, "Received getVideoPreference");
    // Without a broker the preference counts as 0. That value, 4 and any unknown one all give the
    // inactive direction, so video is offered only for 1, 2 and 3.
    switch (broker_ ? broker_->getMediaTypePreference() : 0) {
    case 0:
        ALOG(ZVF_LOG_INFO, "Returning VIDEO_DIRECTION_INACTIVE");
        return ACCESSORY_VIDEO_DIRECTION_INACTIVE;
    case 1:
        ALOG(ZVF_LOG_INFO, "Returning VIDEO_DIRECTION_SENDONLY");
        return ACCESSORY_VIDEO_DIRECTION_SENDONLY;
    case 2:
        ALOG(ZVF_LOG_INFO, "Returning VIDEO_DIRECTION_RECVONLY");
        return ACCESSORY_VIDEO_DIRECTION_RECVONLY;
    case 3:
        ALOG(ZVF_LOG_INFO, "Returning VIDEO_DIRECTION_SENDRECV");
        return ACCESSORY_VIDEO_DIRECTION_SENDRECV;
    case 4:
        ALOG(ZVF_LOG_INFO, "Returning VIDEO_DIRECTION_INACTIVE");
        return ACCESSORY_VIDEO_DIRECTION_INACTIVE;
    default:
        ALOG(ZVF_LOG_INFO, "Unknown video direction received. Returning VIDEO_DIRECTION_INACTIVE");
        return ACCESSORY_VIDEO_DIRECTION_INACTIVE;
    }
}

Accessory_VoicemailPreference AccessoriesIntegration::getVoicemailPreference() { return ACCESSORY_VOICEMAIL; }

// Device manager ------------------------------------------------------------------------------

void AccessoriesIntegration::onDeviceAdded(const DeviceDescriptor& device) {
    ALOG(ZVF_LOG_INFO, "The device " << device.getName() << " has just been plugged in");
}

void AccessoriesIntegration::onDeviceChanged(const DeviceDescriptor&) {}

void AccessoriesIntegration::onDeviceRemoved(const DeviceDescriptor& device) {
    ALOG(ZVF_LOG_INFO, "The device " << device.getName() << " has just been removed");
}

// Picks the text between the first '(' and the first ')': "Speakers (USB Headset)" has them at 9
// and 21, so the 11 characters from 10 on give "USB Headset". A name without '(' comes back whole.
// If ')' is missing or stands before '(', everything after '(' is returned.
std::string AccessoriesIntegration::headsetName(const std::string& name) {
    const size_t open = name.find('(');
    if (open == std::string::npos) return name;
    const size_t close = name.find(')');
    if (close == std::string::npos || close < open) return name.substr(open + 1);
    return name.substr(open + 1, close - open - 1);
}

void AccessoriesIntegration::onDeviceSelected(const DeviceDescriptor& device) {
    // The type is a set of bits, so one test covers cameras and ringers; neither decides which
    // accessory carries the call.
    if (device.getType() & (DEVICE_TYPE_CAMERA | DEVICE_TYPE_RINGER)) return;
    std::shared_ptr<AccessoryProvider> provider = this->provider();
    DeviceManager* devices = broker_ ? broker_->getDeviceManager() : nullptr;
    if (!provider || !devices) return;
    DeviceDescriptor speaker = devices->getSpeakerDevice();
    DeviceDescriptor microphone = devices->getMicrophoneDevice();
    // An accessory counts as active only when speaker and microphone are in the same bucket. With
    // both on a headset the provider hears ACCESSORY_HEADSET and the short name of the speaker.
    // With a headset speaker and a hands-free microphone it hears ACCESSORY_NONE and the full name
    // of the device just selected.
    if (speaker.getBucketType() == microphone.getBucketType())
        provider->onActiveDeviceChanged(toAccessoryType(device.getBucketType()), device.getId(),
                                        headsetName(speaker.getName()));
    else
        provider->onActiveDeviceChanged(ACCESSORY_NONE, device.getId(), device.getName());
}

void AccessoriesIntegration::onBucketChanged(int, const DeviceDescriptor& device) {
    ALOG(ZVF_LOG_INFO, "The device " << device.getName() << " is now active for bucket "
                                     << bucketTypeToString(device.getBucketType()));
}

void AccessoriesIntegration::onDeviceVolumeChanged(const DeviceDescriptor& device, int volume) {
    ALOG(ZVF_LOG_INFO, "AccessoriesIntegration::onDeviceVolumeChanged " << device.getName() << " volume " << volume
                                                                        << ". Passing to AM");
    // Sent as system audio whichever device changed; without a provider the notice ends here.
    if (std::shared_ptr<AccessoryProvider> provider = this->provider())
        provider->onVolumeChanged(ACCESSORY_SYSTEM_AUDIO, volume);
}

// Broker ----------------------------------------------------------------------------------------

void AccessoriesIntegration::localeChange(std::string locale) {
    ALOG(ZVF_LOG_DEBUG, "Locale information received: " << locale);
    // Without a provider the locale is only logged; it is not kept for a provider that comes
    // later.
    if (std::shared_ptr<AccessoryProvider> provider = this->provider()) {
        ALOG(ZVF_LOG_DEBUG, "Sending locale to the accessory provider...");
        provider->setLocale(locale);
    }
}

// Mappings ---------------------------------------------------------------------------------------

Accessory_AccessoryType AccessoriesIntegration::toAccessoryType(int bucket) {
    // Buckets and accessory types name the same things differently: hands-free here is the speaker
    // there. A bucket without a counterpart becomes ACCESSORY_NONE.
    switch (bucket) {
    case BUCKET_HANDSET: return ACCESSORY_HANDSET;
    case BUCKET_HANDS_FREE: return ACCESSORY_SPEAKER;
    case BUCKET_HEADSET: return ACCESSORY_HEADSET;
    default: return ACCESSORY_NONE;
    }
}

// The reverse of toAccessoryType() for headset, handset and speaker; a new pair has to be added to
// both. Other types give BUCKET_NONE, which onAccessoryDeviceAction() passes on to the device
// manager as it is.
int AccessoriesIntegration::toBucket(Accessory_AccessoryType type) {
    switch (type) {
    case ACCESSORY_HEADSET: return BUCKET_HEADSET;
    case ACCESSORY_HANDSET: return BUCKET_HANDSET;
    case ACCESSORY_SPEAKER: return BUCKET_HANDS_FREE;
    default: return BUCKET_NONE;
    }
}
