// Event scripts: call-control events in, ordered plug-in callbacks out. The first
// group drives the real call-control stand-in through its control interface with
// the recording plug-in loaded from the registry; the second drives a scriptable
// call-control manager where the stand-in cannot reach a case.
#include <gtest/gtest.h>

#include <algorithm>

#include "AccessoriesManager.h"
#include "Fixtures.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"
#include "morrow/Control.h"
#include "win32/Registry.h"

using namespace zvf::accessory;
using namespace fennicktest;
namespace capture = Zvf::cantlow::testing;
namespace ctl = mrw::control;

namespace {

class StandInScript : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, win32::regSetString(win32::Hive::LocalMachine,
                                         "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq Accessories\\Recorder", "",
                                         pluginPath("recorder"), win32::RegistryView::View64));
        provider = AccessoryProvider::getInstance(session.manager);
        m = static_cast<AccessoriesManager*>(provider.get());
        provider->setProduct(NORVEL_TOLQ);
        ASSERT_EQ(PLUGINS_SUCCESS, provider->loadPluginsFromSystemDefault());
        api = RecorderView::callControl();
        ASSERT_NE(nullptr, api);
        ASSERT_TRUE(session.registerDevice());
        settle();
    }
    void TearDown() override {
        m = nullptr;
        provider.reset();
        AccessoryProvider::deleteInstance();
        EXPECT_FALSE(RecorderView::loaded());
    }
    void settle() {
        ASSERT_TRUE(ctl::waitForEvents(session.manager));
        drain(provider);
    }
    std::vector<std::string> heard() {
        settle();
        std::vector<std::string> j = RecorderView::journal();
        RecorderView::clear();
        return j;
    }

    TempRegistry registry;
    MorrowSession session;
    std::shared_ptr<AccessoryProvider> provider;
    AccessoriesManager* m = nullptr;
    const Accessory_CallControlAPI_v1_0_t* api = nullptr;
};

TEST_F(StandInScript, RegistrationIncomingAnswerWaitingHoldEnd) {
    // The line registers while the phone is registering: it becomes the subscriber line.
    EXPECT_EQ((std::vector<std::string>{"onPhoneRegistrationStatusChanged 1", "notifySubscriberNumbers 1 1001|Alice",
                                        "onPhoneRegistrationStatusChanged 2", "onVoicemail 0"}),
              heard());
    EXPECT_EQ(ACCESSORY_PHONE_REGISTERED, m->phoneConnectionStatus());
    ctl::setLineRegistered(session.manager, true);
    EXPECT_TRUE(heard().empty()) << "already known";
    Accessory_Subscriber_Info line;
    Accessory_Subscriber_Info* lines[1] = {&line};
    EXPECT_EQ(0, api->getSubscriberInfo(lines, 1));
    EXPECT_STREQ("1001", line.lineNumber);

    mrw::CC_CallPtr first = ctl::incomingCall(session.manager, "5001", "Alice");
    ASSERT_TRUE(first);
    EXPECT_EQ(std::vector<std::string>{"onIncoming 1:7:2:5001:Alice calls=1 [1:7]"}, heard());

    EXPECT_EQ(0, api->answerCall("headset-1"));
    // Answered with the default video preference, send and receive.
    EXPECT_EQ((std::vector<std::string>{"onConnected 1:9:2:5001:Alice calls=1 [1:9]", "onMicrophoneAudioUnmute",
                                        "onVideoStart"}),
              heard());
    EXPECT_EQ(0, api->isMicrophoneMuted());
    EXPECT_EQ(1, api->isVideoSending());
    EXPECT_EQ(0, api->micAudioMute("headset-1"));
    heard();
    EXPECT_EQ(1, api->isMicrophoneMuted());
    EXPECT_EQ(0, api->micAudioUnmute("headset-1"));
    heard();

    mrw::CC_CallPtr second = ctl::incomingCall(session.manager, "5002", "Bob");
    ASSERT_TRUE(second);
    EXPECT_EQ(std::vector<std::string>{"onCallWaiting 2:7:2:5002:Bob calls=2 [1:9,2:7]"}, heard());

    EXPECT_EQ(0, api->hold("headset-1"));
    EXPECT_EQ((std::vector<std::string>{"onHold 1:10:2:5001:Alice calls=2 [1:10,2:7]", "onMicrophoneAudioUnmute",
                                        "onVideoStop"}),
              heard());
    EXPECT_EQ(1, m->lastHeldCallId());

    // The far end ends the ringing call: its end, then the held call re-announced.
    // The stand-in reports the end twice (state ONHOOK, then call ended), and each
    // report goes through the same end-of-call path.
    ASSERT_TRUE(ctl::remoteHangUp(session.manager, second->getCallId()));
    const std::vector<std::string> ended = {"onOnHook 2:1:2:5002:Bob calls=2 [1:10,2:1]",
                                            "onHold 1:10:2:5001:Alice calls=1 [1:10]", "onMicrophoneAudioUnmute",
                                            "onVideoStop"};
    std::vector<std::string> twice = ended;
    twice.insert(twice.end(), ended.begin(), ended.end());
    EXPECT_EQ(twice, heard());

    EXPECT_EQ(0, api->resume("headset-1"));
    std::vector<std::string> resumed = heard();
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ("onConnected 1:9:2:5001:Alice calls=1 [1:9]", resumed[0]);

    EXPECT_EQ(0, api->endCall("headset-1"));
    EXPECT_EQ(std::vector<std::string>(2, "onOnHook 1:1:2:5001:Alice calls=1 [1:1]"), heard());
    EXPECT_TRUE(m->callRecords().empty());
    EXPECT_EQ(0u, m->callIdMapSize());
}

TEST_F(StandInScript, DoNotDisturbResyncVoicemailAndUnregistration) {
    heard();
    provider->setDoNotDisturb(true);
    mrw::CC_CallPtr call = ctl::incomingCall(session.manager, "5003", "Carol");
    ASSERT_TRUE(call);
    EXPECT_TRUE(heard().empty()) << "no incoming-call notification while do-not-disturb is set";
    provider->setDoNotDisturb(false);

    // Event 22: status, voicemail, then the call's state.
    ASSERT_TRUE(ctl::fireCallEvent(session.manager, call->getCallId(), 22));
    EXPECT_EQ((std::vector<std::string>{"onPhoneRegistrationStatusChanged 2", "onVoicemail 0",
                                        "onIncoming 1:7:2:5003:Carol calls=1 [1:7]"}),
              heard());

    ctl::setMessageWaiting(session.manager, true);
    EXPECT_EQ(std::vector<std::string>{"onVoicemail 1"}, heard());
    int32_t unread = 0;
    EXPECT_EQ(0, api->getVoicemails(&unread));
    EXPECT_EQ(1, unread);

    EXPECT_EQ(0, api->rejectCall("headset-1"));
    std::vector<std::string> rejected = heard();
    ASSERT_FALSE(rejected.empty());
    EXPECT_EQ(0u, rejected[0].find("onOnHook 1:1:2:5003:Carol"));

    session.manager->disconnect();
    std::vector<std::string> gone = heard();
    EXPECT_NE(gone.end(), std::find(gone.begin(), gone.end(), "onPhoneRegistrationStatusChanged 0"));
    EXPECT_EQ(ACCESSORY_PHONE_NOT_REGISTERED, m->phoneConnectionStatus());
    EXPECT_EQ(-1, api->answerCall("headset-1"));
    EXPECT_EQ(-1, api->getVoicemails(&unread));
}

// ---- the scriptable call-control manager ----

class FakeScript : public ::testing::Test {
protected:
    void SetUp() override {
        mrw = std::make_shared<FakeMrw>();
        provider = AccessoryProvider::getInstance(mrw);
        m = static_cast<AccessoriesManager*>(provider.get());
        Accessory_APIVersion_t v{ACCESSORY_CALL_CONTROL, 1, 0};
        ASSERT_EQ(0, getAccessoryAPI(v, &api));
        api.registerCallbacks(&table.table);
        setStatus(2);
        takeNotes();
    }
    void TearDown() override {
        api.unregisterCallbacks(&table.table);
        m = nullptr;
        provider.reset();
        AccessoryProvider::deleteInstance();
    }
    void setStatus(int status) {
        mrw->setStatus(status);
        m->onConnectionStatusChange(static_cast<mrw::ConnectionStatus>(status));
        drain(provider);
    }
    std::shared_ptr<FakeCall> call(int id, int state, int direction = 1) {
        FakeCallState s;
        s.id = id;
        s.instance = id;
        s.state = state;
        s.direction = direction;
        s.capabilities = {9, 10, 11, 12, 14, 35, 37};
        return mrw->addCall(s);
    }
    void event(const std::shared_ptr<FakeCall>& c, int ev) {
        m->onCallEvent(static_cast<mrw::CC_CallEvent>(ev), c, c->getCallInfo());
    }
    void moveTo(const std::shared_ptr<FakeCall>& c, int state, int ev = 4) {
        FakeCallState s = c->state();
        s.state = state;
        c->update(s);
        event(c, ev);
    }
    std::vector<std::string> notes() {
        drain(provider);
        return takeNotes();
    }

    std::shared_ptr<FakeMrw> mrw;
    std::shared_ptr<AccessoryProvider> provider;
    AccessoriesManager* m = nullptr;
    Accessory_CallControlAPI_v1_0_t api{};
    NotingTable<0> table;
};

TEST_F(FakeScript, SecondConnectIsSuppressedUntilTheFirstEnds) {
    auto a = call(1, 3);
    event(a, 4);
    moveTo(a, 5);
    auto b = call(2, 3);
    event(b, 4);
    EXPECT_EQ((std::vector<std::string>{"T0 onIncoming 1:7 calls=1 [1:7]", "T0 onConnected 1:9 calls=1 [1:9]",
                                        "T0 onMicrophoneAudioUnmute", "T0 onVideoStop",
                                        "T0 onCallWaiting 2:7 calls=2 [1:9,2:7]"}),
              notes());
    capture::startCapture();
    moveTo(b, 5);
    EXPECT_EQ((std::vector<std::string>{"T0 onMicrophoneAudioUnmute", "T0 onVideoStop"}), notes());
    EXPECT_TRUE(capture::captured("Not sending CONNECTED event to plugins. There is a call already connected."));
    capture::stopCapture();
    EXPECT_EQ(CALL_STATE_INCOMING, m->callRecords().at(1).callState) << "not refreshed by that event";

    // The first ends: its end, then the second announced as connected.
    FakeCallState s = a->state();
    s.state = 1;
    a->update(s);
    mrw->removeCall(1);
    event(a, 1);
    EXPECT_EQ((std::vector<std::string>{"T0 onOnHook 1:1 calls=2 [1:1,2:7]", "T0 onConnected 2:9 calls=1 [2:9]"}),
              notes());
    EXPECT_TRUE(m->callConnected());
}

TEST_F(FakeScript, MediaEventsResendMuteAndVideo) {
    auto a = call(1, 5);
    FakeCallState s = a->state();
    s.parties = {mrw::CC_RemoteParty("Ann", "100")};
    a->update(s);
    event(a, 4);
    notes();
    event(a, 3);  // muting allowed, not muted
    EXPECT_EQ((std::vector<std::string>{"T0 onMicrophoneAudioUnmute", "T0 onVideoStop"}), notes());
    s.parties = {mrw::CC_RemoteParty("Anne", "100")};
    s.video = 3;
    a->update(s);
    event(a, 3);  // the name changed: the refreshed record follows
    EXPECT_EQ((std::vector<std::string>{"T0 onMicrophoneAudioUnmute", "T0 onVideoStart",
                                        "T0 onConnected 1:9 calls=1 [1:9]"}),
              notes());
    s.capabilities = {38};
    s.muted = true;
    a->update(s);
    event(a, 3);
    EXPECT_EQ((std::vector<std::string>{"T0 onMicrophoneAudioMute", "T0 onVideoStart"}), notes());
    EXPECT_EQ(1, api.isMicrophoneMuted());
    EXPECT_EQ(1, api.isVideoSending());
    moveTo(a, 6, 4);
    notes();
    event(a, 3);  // not connected: nothing
    event(a, 11);
    EXPECT_TRUE(notes().empty());
}

TEST_F(FakeScript, OffHookDialingAndCallStatesReachTheirSlots) {
    FakeCallState s;
    s.id = 4;
    s.instance = 0;
    s.state = 0;
    auto c = mrw->addCall(s);
    event(c, 4);
    EXPECT_TRUE(notes().empty()) << "off hook with instance 0 is dropped";
    s.instance = 4;
    c->update(s);
    event(c, 4);
    EXPECT_EQ(std::vector<std::string>{}, notes()) << "state 0: accepted without a record, nothing to tell";
    const std::pair<int, std::string> states[] = {{23, "onOffHook 4:2"}, {12, ""}, {2, "onRemoteAlerting 4:6"},
                                                  {9, "onBusy 4:5"},     {10, "onReorder 4:4"}};
    for (const auto& st : states) {
        moveTo(c, st.first);
        std::vector<std::string> n = notes();
        if (st.second.empty()) {
            EXPECT_TRUE(n.empty()) << st.first;
        } else {
            ASSERT_EQ(1u, n.size()) << st.first;
            EXPECT_EQ(0u, n[0].find("T0 " + st.second)) << n[0];
        }
    }
    // Dialling (Morrow 4) is announced as remote alerting when it is refreshed.
    FakeCallState d;
    d.id = 5;
    d.state = 8;
    auto c5 = mrw->addCall(d);
    event(c5, 4);
    EXPECT_EQ(0u, notes().at(0).find("T0 onConnected 5:9"));
}

TEST_F(FakeScript, PhoneStatusByModeWithItsNotifications) {
    setStatus(0);
    takeNotes();
    struct Case {
        int from, to, mode;
        Accessory_PhoneConnectionStatus expect;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {0, 2, 0, ACCESSORY_PHONE_REGISTERED, {"T0 onPhoneRegistrationStatusChanged 2", "T0 onVoicemail 0"}},
        {0, 2, 1, ACCESSORY_PHONE_NOT_REGISTERED, {}},
        {0, 1, 1, ACCESSORY_PHONE_REGISTERING, {"T0 onPhoneRegistrationStatusChanged 1"}},
        {0, 3, 0, ACCESSORY_PHONE_RECOVERY_PENDING, {}},
        {0, 3, 1, ACCESSORY_PHONE_NOT_REGISTERED, {}},
        {0, 4, 0, ACCESSORY_PHONE_NO_NETWORK, {"T0 onPhoneRegistrationStatusChanged 4"}},
        {0, 7, 0, ACCESSORY_PHONE_NOT_REGISTERED, {}},
        {2, 2, 0, ACCESSORY_PHONE_REGISTERED, {"T0 onVoicemail 0"}},
        {2, 3, 0, ACCESSORY_PHONE_RECOVERY_PENDING, {}},
        {3, 2, 0, ACCESSORY_PHONE_REGISTERED, {"T0 onPhoneRegistrationStatusChanged 2", "T0 onVoicemail 0"}},
        {2, 0, 0, ACCESSORY_PHONE_NOT_REGISTERED, {"T0 onPhoneRegistrationStatusChanged 0"}},
        {2, 5, 0, ACCESSORY_PHONE_NOT_REGISTERED, {"T0 onPhoneRegistrationStatusChanged 0"}},
    };
    for (const Case& c : cases) {
        mrw->setMode(0);
        setStatus(c.from);
        auto k = call(9, 5);
        m->updateAccCallInfoVector(k, k->getCallInfo());
        takeNotes();
        mrw->setMode(c.mode);
        setStatus(c.to);
        EXPECT_EQ(c.expect, m->phoneConnectionStatus()) << c.from << "->" << c.to << " mode " << c.mode;
        EXPECT_EQ(c.notes, takeNotes()) << c.from << "->" << c.to << " mode " << c.mode;
        const bool kept = c.expect == m->phoneConnectionStatus() &&
                          (c.expect == ACCESSORY_PHONE_RECOVERY_PENDING || c.notes.empty() ||
                           c.notes[0].find("onPhoneRegistrationStatusChanged") == std::string::npos);
        EXPECT_EQ(kept, !m->callRecords().empty()) << c.from << "->" << c.to << ": a real change empties the list";
        mrw->clearCalls();
        mrw->setMode(0);
        setStatus(0);
        takeNotes();
    }
}

TEST_F(FakeScript, SubscriberLinesFollowLineAndModeEvents) {
    mrw->addLine(std::string(40, '1'), "Front desk", true);
    mrw::CC_LinePtr line = mrw->lines().at(0);
    m->onLineEvent(mrw::CC_LineEventEnum::evRegistrationStateChanged, line, line->getLineInfo());
    EXPECT_EQ(std::vector<std::string>{"T0 notifySubscriberNumbers 1 " + std::string(32, '1') + "|Front desk"},
              notes());
    m->onLineEvent(mrw::CC_LineEventEnum::evRegistrationStateChanged, line, line->getLineInfo());
    EXPECT_TRUE(notes().empty()) << "already created";
    // Deskphone mode: the device entry decides; without one the line goes.
    mrw->setMode(1);
    m->onCallControlModeChange(mrw::CallControlModeEnum::eDeskphone);
    EXPECT_EQ(std::vector<std::string>{"T0 notifySubscriberNumbers 0"}, notes());
    mrw->setDeviceEntry(true);
    m->onCallControlModeChange(mrw::CallControlModeEnum::eDeskphone);
    EXPECT_EQ(std::vector<std::string>{"T0 notifySubscriberNumbers 1 " + std::string(32, '1') + "|Front desk"},
              notes());
    mrw->setLineRegistered(0, false);
    m->onLineEvent(mrw::CC_LineEventEnum::evRegistrationStateChanged, line, line->getLineInfo());
    EXPECT_EQ(std::vector<std::string>{"T0 notifySubscriberNumbers 0"}, notes());
    Accessory_Subscriber_Info out;
    Accessory_Subscriber_Info* lines[1] = {&out};
    EXPECT_EQ(-1, api.getSubscriberInfo(lines, 1));
    EXPECT_EQ(-1, api.getSubscriberInfo(lines, 2));

    // Two lines known: the one at the lower address is the first.
    mrw->setMode(0);
    mrw->setLineRegistered(0, true);
    mrw->addLine("2002", "Second", true);
    for (const mrw::CC_LinePtr& l : mrw->lines())
        m->onLineEvent(mrw::CC_LineEventEnum::evRegistrationStateChanged, l, l->getLineInfo());
    notes();
    EXPECT_EQ(2u, m->subscriberLineCount());
    ASSERT_EQ(0, api.getSubscriberInfo(lines, 1));
    const bool firstLower = mrw->lines()[0].get() < mrw->lines()[1].get();
    EXPECT_STREQ(firstLower ? std::string(32, '1').c_str() : "2002", out.lineNumber);
    // Unregistered: the map is emptied.
    setStatus(0);
    takeNotes();
    EXPECT_EQ(0u, m->subscriberLineCount());

    // Line events are dropped only while not registered.
    m->onLineEvent(mrw::CC_LineEventEnum::evRegistrationStateChanged, line, line->getLineInfo());
    EXPECT_TRUE(notes().empty());
    setStatus(4);
    takeNotes();
    m->onLineEvent(mrw::CC_LineEventEnum::evVoicemailWaitingChanged, line, line->getLineInfo());
    EXPECT_EQ(std::vector<std::string>{"T0 onVoicemail 0"}, notes());
}

TEST_F(FakeScript, EventsWhileNotRegisteredAreIgnoredExceptEndAndResync) {
    auto a = call(1, 3);
    event(a, 4);
    notes();
    setStatus(4);
    takeNotes();
    moveTo(a, 5);
    EXPECT_TRUE(notes().empty());
    event(a, 22);
    EXPECT_EQ((std::vector<std::string>{"T0 onPhoneRegistrationStatusChanged 2", "T0 onVoicemail 0",
                                        "T0 onConnected 1:9 calls=1 [1:9]"}),
              notes());
    EXPECT_TRUE(m->callConnected());
    mrw->clearCalls();
    event(a, 22);
    EXPECT_TRUE(notes().empty()) << "no controllable call: only recomputes";
    EXPECT_FALSE(m->callConnected());
}

TEST_F(FakeScript, ActiveDeviceGoesThroughTheDispatcher) {
    EXPECT_TRUE(provider->onActiveDeviceChanged(ACCESSORY_HEADSET, "usb-1", "Headset One"));
    EXPECT_EQ(std::vector<std::string>{"T0 onActiveDeviceChanged 1 usb-1 Headset One"}, notes());
    auto a = call(1, 5);
    FakeCallState s = a->state();
    s.muted = true;
    a->update(s);
    provider->onActiveDeviceChanged(ACCESSORY_SPEAKER, "spk", "Speaker");
    EXPECT_EQ((std::vector<std::string>{"T0 onActiveDeviceChanged 3 spk Speaker", "T0 onMicrophoneAudioMute"}),
              notes());
}

}  // namespace
