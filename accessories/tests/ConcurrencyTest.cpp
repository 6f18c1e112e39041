// Two plug-in threads press headset buttons and query the manager while the
// call control reports a burst of events and the UC application changes its
// controllers and sends notifications. Built also with ThreadSanitizer
// (fennick_tsan), where any unsynchronised access fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AccessoriesManager.h"
#include "Fixtures.h"

using namespace zvf::accessory;
using namespace fennicktest;

namespace {

struct Proceed : AccessoryDeviceActionsController, AccessoryCallActionsController, AccessoryPreferenceSettings {
    void onAccessoryDeviceAction(Accessory_EventType, const std::string&, int) override {}
    bool onAccessoryDeviceAction(Accessory_EventType, Accessory_AccessoryType) override { return true; }
    bool onAccessoryDeviceAction(Accessory_EventType, const std::string&) override { return true; }
    std::string onAccessoryCallAction(Accessory_EventType) override { return ""; }
    bool onAccessoryMakeCallAction(const std::string&, std::string& n) override {
        n = "100";
        return true;
    }
    bool onAccessoryVisualVoicemail() override { return true; }
    int getVolume() override { return 50; }
    Accessory_VideoPreference getVideoPreference() override { return ACCESSORY_VIDEO_DIRECTION_SENDRECV; }
    Accessory_VoicemailPreference getVoicemailPreference() override { return ACCESSORY_VOICEMAIL; }
};

// A plug-in table that reads back through the interface from inside callbacks.
Accessory_CallControlAPI_v1_0_t g_api;
std::atomic<int> g_callbacks{0};
int16_t readBack(Accessory_CallInfo_v1_0_t*, Accessory_CallInfo_v1_0_t** all, int32_t n) {
    Accessory_CallInfo_v1_0_t copies[8];
    Accessory_CallInfo_v1_0_t* buffers[8];
    for (int i = 0; i < 8; ++i) buffers[i] = &copies[i];
    g_api.getAllCallInfo(buffers, 8);
    for (int32_t i = 0; i < n; ++i) (void)all[i]->callState;
    ++g_callbacks;
    return 0;
}
int16_t plain() {
    ++g_callbacks;
    return 0;
}

TEST(Concurrency, PluginThreadsCommandWhileTheDispatcherWorks) {
    auto mrw = std::make_shared<FakeMrw>();
    std::shared_ptr<AccessoryProvider> provider = AccessoryProvider::getInstance(mrw);
    AccessoriesManager* m = static_cast<AccessoriesManager*>(provider.get());
    ASSERT_EQ(0, getAccessoryAPI(Accessory_APIVersion_t{ACCESSORY_CALL_CONTROL, 1, 0}, &g_api));
    Accessory_Callbacks_v1_0_t tables[2]{};
    for (auto& t : tables) {
        t.onIncoming = t.onConnected = t.onHold = t.onOnHook = t.onCallWaiting = t.onRemoteAlerting = readBack;
        t.onMicrophoneAudioMute = t.onMicrophoneAudioUnmute = t.onVideoStart = t.onVideoStop = plain;
        g_api.registerCallbacks(&t);
    }
    mrw->addLine("2001", "Desk", true);
    mrw->setStatus(2);
    m->onConnectionStatusChange(mrw::ConnectionStatusEnum::eReady);
    std::vector<std::shared_ptr<FakeCall>> calls;
    for (int id = 1; id <= 5; ++id) {
        FakeCallState s;
        s.id = id;
        s.instance = id;
        s.state = 3;
        s.direction = 1;
        s.capabilities = {9, 10, 11, 12, 14, 35, 37, 38, 42, 23};
        s.parties = {mrw::CC_RemoteParty("Caller " + std::to_string(id), std::to_string(5000 + id))};
        calls.push_back(mrw->addCall(s));
    }

    Proceed proceed;
    std::atomic<bool> stop{false};
    auto pluginThread = [&](const char* device) {
        Accessory_CallInfo_v1_0_t copies[3];
        Accessory_CallInfo_v1_0_t* buffers[3] = {&copies[0], &copies[1], &copies[2]};
        Accessory_Subscriber_Info line;
        Accessory_Subscriber_Info* lines[1] = {&line};
        int32_t unread = 0;
        while (!stop) {
            g_api.answerCall(device);
            g_api.hold(device);
            g_api.resume(device);
            g_api.sendDigit(device, '1');
            g_api.micAudioMute(device);
            g_api.speakerVolumeUp(device);
            g_api.endCall(device);
            g_api.makeCall(device, nullptr);
            g_api.getAllCallInfo(buffers, 3);
            g_api.getSubscriberInfo(lines, 1);
            g_api.getVoicemails(&unread);
            g_api.isMicrophoneMuted();
            g_api.isVideoSending();
        }
    };
    std::thread a(pluginThread, "headset-a");
    std::thread b(pluginThread, "headset-b");

    // The call control's burst, from this thread as its event thread.
    const int states[] = {3, 5, 6, 5, 2, 9, 5, 1};
    mrw::CC_LinePtr line = mrw->lines().at(0);
    for (int round = 0; round < 60; ++round) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            FakeCallState s = calls[i]->state();
            s.state = states[(round + i) % (sizeof states / sizeof states[0])];
            s.muted = round % 2 == 0;
            calls[i]->update(s);
            m->onCallEvent(round % 7 == 0 ? mrw::CC_CallEventEnum::evMediaChanged
                                          : mrw::CC_CallEventEnum::evStateChanged,
                           calls[i], calls[i]->getCallInfo());
        }
        m->onLineEvent(mrw::CC_LineEventEnum::evRegistrationStateChanged, line, line->getLineInfo());
        m->onLineEvent(mrw::CC_LineEventEnum::evMessageWaitingChanged, line, line->getLineInfo());
        if (round % 10 == 0) m->onCallEvent(mrw::CC_CallEventEnum::evResync, calls[0], calls[0]->getCallInfo());
        // The UC application, on its own thread in the program; here interleaved.
        provider->setDeviceActionController(round % 3 ? &proceed : nullptr);
        provider->setCallActionController(round % 4 ? &proceed : nullptr);
        provider->setPreferences(round % 5 ? &proceed : nullptr);
        provider->setDoNotDisturb(round % 6 == 0);
        provider->onVolumeChanged(ACCESSORY_CALL_AUDIO, round);
        provider->onActiveDeviceChanged(ACCESSORY_HEADSET, "usb", "Headset");
    }
    drain(provider);
    stop = true;
    a.join();
    b.join();
    EXPECT_GT(g_callbacks.load(), 0);
    for (auto& t : tables) g_api.unregisterCallbacks(&t);
    provider.reset();
    AccessoryProvider::deleteInstance();
}

}  // namespace
