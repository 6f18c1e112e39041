// Audio and video device selection; volumes, ringer and ringtone settings.
#include "BrokerLog.h"
#include "QzCCBroker.h"
#include "sounds/SoundsAndAlerts.h"
#include "devicemgr/DeviceManager.h"

namespace tolq {
namespace qzc {

#define BLOG(level, expr) BROKER_LOG(level, expr)

// Without a video control the result is the text "NoVideoControl", not an empty string, so a
// caller that tests for emptiness would take it for a device name.
std::string QzCCBroker::getCameraDevice() {
    mrw::VideoControlPtr vc = callControlManager_->getVideoControl();
    return vc ? vc->getCaptureDevice() : std::string("NoVideoControl");
}

// An empty list stands both for a missing video control and for a control that reports no cameras.
std::vector<std::string> QzCCBroker::getCameraDevices() {
    mrw::VideoControlPtr vc = callControlManager_->getVideoControl();
    return vc ? vc->getCaptureDevices() : std::vector<std::string>();
}

// The camera is selected first; then the Vosk connection derives a settings kind from the same
// device name and is given it as its video quality. Without a video control neither step runs, so
// the quality settings stay as they were.
void QzCCBroker::setCameraDevice(const std::string& name) {
    if (ZvfLog_isDebugEnabled(brokerLogger())) BLOG(ZVF_LOG_DEBUG, "setCameraDevice(" << name << ")");
    mrw::VideoControlPtr vc = callControlManager_->getVideoControl();
    if (!vc) return;
    vc->setCaptureDevice(name);
    std::string kind = voskConnection_.determineVideoSettings(name);
    voskConnection_.setVideoQualitySettings(kind);
}

// The placeholder text "NoAudioControl" comes back when there is no audio control;
// getMicrophoneDevice uses the same one.
std::string QzCCBroker::getSpeakerDevice() {
    mrw::AudioControlPtr ac = callControlManager_->getAudioControl();
    return ac ? ac->getPlayoutDevice() : std::string("NoAudioControl");
}

std::vector<std::string> QzCCBroker::getSpeakerDevices() {
    mrw::AudioControlPtr ac = callControlManager_->getAudioControl();
    return ac ? ac->getPlayoutDevices() : std::vector<std::string>();
}

// Without an audio control the choice is dropped with no log entry or error; setMicrophoneDevice
// does the same.
void QzCCBroker::setSpeakerDevice(const std::string& name) {
    if (mrw::AudioControlPtr ac = callControlManager_->getAudioControl()) ac->setPlayoutDevice(name);
}

std::string QzCCBroker::getMicrophoneDevice() {
    mrw::AudioControlPtr ac = callControlManager_->getAudioControl();
    return ac ? ac->getCaptureDevice() : std::string("NoAudioControl");
}

std::vector<std::string> QzCCBroker::getMicrophoneDevices() {
    mrw::AudioControlPtr ac = callControlManager_->getAudioControl();
    return ac ? ac->getCaptureDevices() : std::vector<std::string>();
}

void QzCCBroker::setMicrophoneDevice(const std::string& name) {
    if (mrw::AudioControlPtr ac = callControlManager_->getAudioControl()) ac->setCaptureDevice(name);
}

// Sets the level on the first connected call, if there is one, and then as the default.
// savedVolume_ changes after both steps succeed. A refusal by the call returns before the default
// is touched; with no connected call the default alone decides the result.
bool QzCCBroker::setVolume(int volume) {
    std::vector<mrw::CC_CallPtr> connected = getCallsInState(mrw::CC_CallStateEnum::CONNECTED);
    if (!connected.empty() && !connected.front()->setVolume(volume)) {
        BLOG(ZVF_LOG_INFO, "set call volume failed");
        return false;
    }
    if (!callControlManager_->setDefaultVolume(volume)) {
        BLOG(ZVF_LOG_INFO, "set default volume failed");
        return false;
    }
    savedVolume_ = volume;
    return true;
}

// The ends 0 and 100 are accepted; -1 and 101 are refused rather than clamped, unlike in
// setRingerVolume.
void QzCCBroker::passAppVolumeToDeviceManager(int volume) {
    BLOG(ZVF_LOG_INFO, "Setting application volume to " << volume);
    // The device library refuses a level off its scale, but the speaker would keep
    // it as the level to restore after a ringtone.
    if (volume < 0 || volume > 100) {
        BLOG(ZVF_LOG_WARN, "Application volume " << volume << " outside 0-100 refused");
        return;
    }
    if (!deviceManager_) return;
    // The call volume belongs to the device the call plays on: the selected speaker.
    // Handed over as that speaker's volume, so a ringtone that borrows the speaker
    // gives it back at this level.
    const std::string speaker = deviceManager_->getSpeakerDevice().getId();
    if (speaker.empty()) {
        BLOG(ZVF_LOG_WARN, "No speaker selected; the application volume is kept for none");
        return;
    }
    deviceManager_->setSpeakerVolume(volume, speaker);
    BLOG(ZVF_LOG_INFO, "Application volume " << volume << " applied to " << speaker);
}

void QzCCBroker::setRingerVolume(int volume) {
    mrw::RingerControlPtr ringer = callControlManager_->getRingerControl();
    BLOG(ZVF_LOG_INFO, "Setting ringer volume to: " << volume);
    if (!ringer) {
        BLOG(ZVF_LOG_INFO, "ringer is not available from Call Control Manager");
        return;
    }
    // Pulled to the nearest end of 0-100 before the ringer sees it: -5 becomes 0, 130 becomes 100,
    // and 40 passes unchanged.
    int clamped = volume < 0 ? 0 : (volume > 100 ? 100 : volume);
    if (ringer->setVolume(clamped))
        BLOG(ZVF_LOG_INFO, "set ringer volume succeeded");
    else
        BLOG(ZVF_LOG_INFO, "set ringer volume failed");
}

// A result of -1 means there is no ringer control; it lies outside the 0-100 that setRingerVolume
// hands over.
int QzCCBroker::getRingerVolume() {
    mrw::RingerControlPtr ringer = callControlManager_->getRingerControl();
    if (!ringer) {
        BLOG(ZVF_LOG_INFO, "failed to get ringer pointer");
        return -1;
    }
    return ringer->getVolume();
}

void QzCCBroker::playTestSound() {
    BLOG(ZVF_LOG_DEBUG, "Call Device Manager to Play test sound.");
    if (soundsAndAlerts_) soundsAndAlerts_->playTestSound();
}

// Copies the name under fieldsLock_ and logs the copy after release, so logging does not hold up a
// thread that waits for the lock.
std::string QzCCBroker::getPersonalRingtone() {
    std::string name;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        name = personalRingtone_;
    }
    BLOG(ZVF_LOG_INFO, "QzCCBroker::getPersonalRingtone: " << name);
    return name;
}

// The log entry shows the name being replaced, since it is written before the assignment. The
// sounds object is told after the lock is released, so fieldsLock_ is not held during its work.
void QzCCBroker::setPersonalRingtone(const std::string& name) {
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        BLOG(ZVF_LOG_INFO, "QzCCBroker::setPersonalRingtone: " << personalRingtone_);
        personalRingtone_ = name;
    }
    if (soundsAndAlerts_) soundsAndAlerts_->setPersonalRingtone(name);
}

// Only the exact text "true" passes on true; "True", "1" and an empty string all pass on false.
void QzCCBroker::setMuteRingtones(const std::string& value) {
    BLOG(ZVF_LOG_INFO, "QzCCBroker::setMuteRingtones");
    if (soundsAndAlerts_) soundsAndAlerts_->setMuteRingtones(value == "true");
}

// The comparison is exact here too: a value other than "DoNotDisturbSelected" turns the state off.
void QzCCBroker::setDNDState(const std::string& value) {
    BLOG(ZVF_LOG_INFO, "QzCCBroker::setDNDState");
    if (soundsAndAlerts_) soundsAndAlerts_->setDNDState(value == "DoNotDisturbSelected");
}

}  // namespace qzc
}  // namespace tolq
