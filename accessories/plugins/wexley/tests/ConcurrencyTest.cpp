// The link's receive thread handling a burst of SDK events while the host's
// threads call the callbacks, which send on the same socket and change the same
// mirror. Built also under ThreadSanitizer (wexley_tsan).
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "Plugin.h"
#include "SdkPeer.h"

namespace {

using namespace wexleytest;

TEST(WexleyConcurrency, EventsAndCallbacksAtOnce) {
    resetHost();
    wexley::setWaitScale(0.001);
    Profile profile;
    profile.setRelease(379893);
    std::string sdk = profile.root + "/sdk";
    ::mkdir(sdk.c_str(), 0755);
    std::ofstream(sdk + "/NurvoSDK.exe") << "#!/bin/sh\nexit 0\n";
    ::chmod((sdk + "/NurvoSDK.exe").c_str(), 0755);
    profile.setSdkFolder(sdk);
    SdkPeer peer(profile.localAppData());
    ASSERT_EQ(initialize(getApi), 0);
    ASSERT_TRUE(peer.waitName("ReqEstablishConnection"));

    const int kEvents = 150;
    std::thread sdkSide([&] {
        for (int i = 0; i < kEvents; ++i) {
            peer.sendEvent(i % 2 ? "EvtUnmuteSoftphone" : "EvtMuteSoftphone", {{"HeadsetPath", "USB\\VID_1B3F&PID_1"}});
            peer.sendEvent("EvtGetSFMuteStatus");
        }
    });
    std::thread hostSide([&] {
        for (int i = 0; i < 60; ++i) {
            auto c = call(100 + i, CALL_STATE_INCOMING, CALL_DIRECTION_INCOMING);
            Accessory_CallInfo_v1_0_t* all[] = {&c};
            wexley::onIncoming(&c, all, 1);
            wexley::onOffHook(&c, all, 1);
            c.callState = CALL_STATE_CONNECTED;
            wexley::onConnected(&c, all, 1);
            wexley::onHold(&c, all, 1);
            wexley::onMicrophoneAudioMute();
            wexley::onMicrophoneAudioUnmute();
            wexley::onActiveDeviceChanged(1, i % 2 ? "USB\\VID_1B3F&PID_1&MI_00" : "USB\\VID_0001&PID_2", "x");
            wexley::onOnHook(&c, all, 1);
        }
    });
    sdkSide.join();
    hostSide.join();
    // Every status request was answered once, every mute event reached the host once.
    EXPECT_TRUE(peer.waitName("RespSFMuteStatus", kEvents));
    EXPECT_EQ(peer.count("RespSFMuteStatus"), kEvents);
    auto announced = [&] { return peer.count("ReqFirstIncomingCall") + peer.count("ReqIncomingCall"); };
    EXPECT_TRUE(waitFor([&] { return announced() >= 60; }));
    EXPECT_EQ(announced(), 60);
    int mutes = 0, unmutes = 0;
    for (auto& c : hostCalls()) {
        mutes += c.rfind("micAudioMute ", 0) == 0;
        unmutes += c.rfind("micAudioUnmute ", 0) == 0;
    }
    EXPECT_EQ(mutes, kEvents / 2);
    EXPECT_EQ(unmutes, kEvents / 2);
    EXPECT_EQ(uninitialize(), 0);
    wexley::setWaitScale(1.0);
}

}  // namespace
