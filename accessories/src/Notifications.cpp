// News from the UC application handed on to every plug-in on the caller's thread.
#include "AccessoriesManager.h"

namespace zvf {
namespace accessory {

typedef Accessory_Callbacks_v1_0_t CB;

// Clamps the level to 0..100 before a table sees it: -5 goes out as 0, 130 as 100, 73 unchanged.
// The first log line keeps the level as received, the second shows the one sent.
bool AccessoriesManager::onVolumeChanged(Accessory_AudioType type, int level) {
    API_LOG(ZVF_LOG_INFO, "UC Application called OnVolumeChanged with Audio Type " << toString(type)
                                                                                   << " and Volume Level " << level);
    const int clamped = level < 0 ? 0 : (level > 100 ? 100 : level);
    EVT_LOG(ZVF_LOG_INFO, "Sending Volume Changed Update to Plugin: audioType = " << toString(type)
                                                                                 << " | volumeLevel = " << clamped);
    // The lambda captures locals by reference, so forEachTable must run it before returning; a
    // walk put off to later would read dead variables. The member pointer names the slot to call
    // in whichever table is at hand.
    forEachTable([&](const CB* t) {
        callSlot(t, &CB::onSpeakerVolumeChanged, "onSpeakerVolumeChanged NOT-initialized/NULL in Plugin.",
                 static_cast<int32_t>(type), static_cast<int32_t>(clamped));
    });
    // True says only that the walk ended; what a plug-in did with the news is not reported back.
    return true;
}

bool AccessoriesManager::onSpeakerMute(Accessory_AudioType type) {
    API_LOG(ZVF_LOG_INFO, "UC Application called OnSpeakerMute with Audio Type " << toString(type));
    EVT_LOG(ZVF_LOG_INFO, "Sending Speaker Audio Mute to Plugins: audioType = " << toString(type));
    forEachTable([&](const CB* t) {
        callSlot(t, &CB::onSpeakerAudioMute, "onSpeakerAudioMute NOT-initialized/NULL in Plugin.",
                 static_cast<int32_t>(type));
    });
    return true;
}

// The string is a copy owned by this call, and plug-ins get a pointer into it. The pointer dies
// with the call, so a plug-in that wants the text later must copy it.
bool AccessoriesManager::onDialDigitsEntered(std::string digits) {
    API_LOG(ZVF_LOG_INFO, "UC Application called OnDialDigitsEntered with digits " << digits);
    EVT_LOG(ZVF_LOG_INFO, "Sending digits to Plugins.");
    forEachTable([&](const CB* t) {
        callSlot(t, &CB::onDialDigitsEntered, "onDialDigitsEntered NOT-initialized/NULL in Plugin.", digits.c_str());
    });
    return true;
}

bool AccessoriesManager::setDeviceMicrophoneVolume(std::string deviceId, int level) {
    API_LOG(ZVF_LOG_INFO, "UC Application called SetDeviceMicrophoneVolume with Device ID "
                              << deviceId << " and Volume Level " << level);
    EVT_LOG(ZVF_LOG_INFO, "Sending SetDeviceMicrophoneVolume to Plugins: volumeLevel - " << level);
    // No plug-in is chosen by device here: the id travels with the level to each table in the
    // walk.
    forEachTable([&](const CB* t) {
        callSlot(t, &CB::setDeviceMicrophoneVolume, "setDeviceMicrophoneVolume NOT-initialized/NULL in Plugin.",
                 deviceId.c_str(), static_cast<int32_t>(level));
    });
    return true;
}

bool AccessoriesManager::setDeviceSpeakerVolume(std::string deviceId, int level) {
    API_LOG(ZVF_LOG_INFO, "UC Application called SetDeviceSpeakerVolume with Device ID "
                              << deviceId << " and Volume Level " << level);
    EVT_LOG(ZVF_LOG_INFO, "Sending SetDeviceSpeakerVolume to Plugins: volumeLevel - " << level);
    forEachTable([&](const CB* t) {
        callSlot(t, &CB::setDeviceSpeakerVolume, "setDeviceSpeakerVolume NOT-initialized/NULL in Plugin.",
                 deviceId.c_str(), static_cast<int32_t>(level));
    });
    return true;
}

bool AccessoriesManager::setLocale(std::string locale) {
    API_LOG(ZVF_LOG_INFO, "UC Application called setLocale with locale string " << locale);
    EVT_LOG(ZVF_LOG_INFO, "Sending locale to plugins: " << locale);
    // Calls the slot directly rather than through callSlot, because the reply is looked at here.
    // The return in the lambda ends only this table's turn, and a refusal is logged without
    // stopping the walk.
    forEachTable([&](const CB* t) {
        if (!t->setLocale) return;  // a table without it is skipped silently
        if (t->setLocale(locale.c_str()) != 0) EVT_LOG(ZVF_LOG_WARN, "Unable to set the locale on the plug-in.");
    });
    return true;
}

// Stores the flag and sends nothing to plug-ins.
void AccessoriesManager::setDoNotDisturb(bool enabled) {
    API_LOG(ZVF_LOG_INFO, "UC Application called setDoNotDisturb: " << (enabled ? 1 : 0));
    doNotDisturb_ = enabled;
}

}  // namespace accessory
}  // namespace zvf
