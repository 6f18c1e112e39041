// Capability rules, call records, keypad digits, call operations, call events and
// video windows.
#include <algorithm>

#include "BrokerFixtures.h"
#include "CapabilityRules.h"
#include "sounds/SoundsAndAlerts.h"
#include "cantlow/Capture.h"

using namespace brokertest;
using namespace tolq::qzc;
namespace capture = Zvf::cantlow::testing;
typedef BrokerCapabilityEnum B;

namespace {

// A library call frozen at construction. State, granted capabilities and video flag vary,
// everything else is constant, so the outcome of a rule can depend on nothing but these three and
// the context.
class FakeCallInfo : public mrw::CC_CallInfo {
public:
    FakeCallInfo(int state, std::vector<int> caps, bool video = false) : state_(state), caps_(std::move(caps)), video_(video) {}
    mrw::CC_CallState getCallState() const override { return static_cast<mrw::CC_CallState>(state_); }
    mrw::CC_CallDirection getCallDirection() const override { return mrw::CC_CallDirectionEnum::eIncoming; }
    int getCallType() const override { return 1; }
    bool hasCapability(int c) const override { return std::find(caps_.begin(), caps_.end(), c) != caps_.end(); }
    // Left empty on purpose for the rule tests: addCapabilities() has to ask hasCapability() for
    // each number, as a walk over this list would find nothing.
    std::vector<mrw::CC_CallCapability> getCapabilities() const override { return {}; }
    int getCallInstance() const override { return 1; }
    bool isConference() const override { return false; }
    std::vector<mrw::CC_RemoteParty> getRemoteParties() const override { return {}; }
    mrw::CC_VideoDirection getVideoDirection() const override { return mrw::CC_VideoDirectionEnum::eInactive; }
    bool hasVideo() const override { return video_; }
    bool getVideoFlag() const override { return video_; }
    bool isAudioMuted() const override { return false; }
    bool isVideoMuted() const override { return false; }
    long getCallDuration() const override { return 0; }
    int getVolume() const override { return 50; }

private:
    int state_;
    std::vector<int> caps_;
    bool video_;
};

// The defaults describe the normal case: device in service, network there, none lost during the
// call. A test names just the flags up to the one it changes.
CapabilityContext context(bool legacy, bool inService = true, bool network = true, bool lost = false) {
    CapabilityContext c;
    c.legacyClientWithChannel = legacy;
    c.deviceInService = inService;
    c.networkAvailable = network;
    c.networkLostDuringCall = lost;
    return c;
}

// Records what the broker announces. Callbacks and the test body may run on different threads, so
// the fields are read and written under the mutex, and a test must not hold it while calling into
// the broker.
struct CallWatcher : BrokerListener {
    std::mutex m;
    std::vector<std::string> started;
    int changes = 0;
    int capabilityLists = 0;
    std::vector<CallInfo> last;
    void callStarted(std::string id) override {
        std::lock_guard<std::mutex> g(m);
        started.push_back(id);
    }
    void callsChanged() override {
        std::lock_guard<std::mutex> g(m);
        ++changes;
    }
    void capabilitesChanged(std::vector<CallInfo> calls) override {
        std::lock_guard<std::mutex> g(m);
        ++capabilityLists;
        last = calls;
    }
    std::vector<CallInfo> lastCalls() {
        std::lock_guard<std::mutex> g(m);
        return last;
    }
};

// Journal entries have the form name(arguments). Callers include the opening parenthesis in the
// prefix, so a method whose name merely starts the same is not counted.
int countOf(const std::vector<std::string>& journal, const std::string& prefix) {
    return static_cast<int>(std::count_if(journal.begin(), journal.end(), [&](const std::string& e) {
        return e.compare(0, prefix.size(), prefix) == 0;
    }));
}

}  // namespace

// Runs the rules without broker or library. The expected strings also pin the order of the names,
// which is not the order of the grants: 9, 23, 12 gives end, divert, answer. Grant 35 offers video
// in connected state 5, as stop or start depending on the video flag, and adds nothing in held
// state 6. Grant 12 gives canEndCall, except to a legacy client whose device and network are in
// order; without the grant even a lost network does not add it.
TEST(CapabilityRulesTest, LibraryCallsBecomeBrokerCapabilities) {
    struct Case {
        const char* what;
        int state;
        std::vector<int> library;
        bool video;
        CapabilityContext ctx;
        std::string expected;
    } cases[] = {
        {"connected, nothing granted", 5, {}, false, context(false), "canControlCall"},
        {"held with media update", 6, {35, 11, 12}, false, context(false), "canControlCall, canEndCall, canResume"},
        {"mute and volume once", 3, {37, 42}, false, context(false), "canMuteAudio, canSetVolume"},
        {"video running", 5, {35, 39}, true, context(false), "canControlCall, canMuteVideo, canStopVideo"},
        {"no video yet", 5, {35, 40}, false, context(false), "canControlCall, canUnmuteVideo, canStartVideo"},
        {"ringing", 3, {9, 23, 12}, false, context(false), "canEndCall, canImmediateDivert, canAnswerCall"},
        {"digits and hold", 5, {14, 10, 38}, false, context(false),
         "canControlCall, canUnmuteAudio, canHold, canSendDigit"},
        {"legacy client ends its own calls", 5, {12}, false, context(true), "canControlCall"},
        {"legacy, device out of service", 5, {12}, false, context(true, false), "canControlCall, canEndCall"},
        {"legacy, network down", 5, {12}, false, context(true, true, false), "canControlCall, canEndCall"},
        {"legacy, network lost in the call", 5, {12}, false, context(true, true, true, true),
         "canControlCall, canEndCall"},
        {"legacy without end granted", 5, {}, false, context(true, false), "canControlCall"},
    };
    for (const Case& c : cases) {
        // The record starts with the translated state and no capabilities, so all that the string
        // shows was added by the rules.
        CallInfo record("1", toBrokerCallState(c.state), "", "", c.video, c.video);
        addCapabilities(record, FakeCallInfo(c.state, c.library, c.video), c.ctx);
        EXPECT_EQ(c.expected, record.getCapabilities()) << c.what;
    }
}

TEST(CapabilityRulesTest, StatesNamesDigitsAndRecords) {
    // Pairs of library state and broker state. Several library states fall together: 0, 5 and 19
    // are all Active, while held state 6 is NotActive.
    const std::pair<int, int> states[] = {{0, BrokerCallStateEnum::Active},
                                          {5, BrokerCallStateEnum::Active},
                                          {19, BrokerCallStateEnum::Active},
                                          {3, BrokerCallStateEnum::Alerting},
                                          {2, BrokerCallStateEnum::Connecting},
                                          {13, BrokerCallStateEnum::Ignore},
                                          {6, BrokerCallStateEnum::NotActive},
                                          {22, BrokerCallStateEnum::NotActive}};
    for (auto& s : states) EXPECT_EQ(s.second, toBrokerCallState(s.first)) << s.first;

    EXPECT_EQ("canControlCall", BrokerCapabilityEnum::toString(0));
    EXPECT_EQ("canAnswerCall", BrokerCapabilityEnum::toString(16));
    // Both ends of the range are tried: 16 is the last number with a name, 17 and -1 get the
    // fallback text.
    EXPECT_EQ("unknown cap in BrokerCapabilityEnum::toString", BrokerCapabilityEnum::toString(17));
    EXPECT_EQ("unknown cap in BrokerCapabilityEnum::toString", BrokerCapabilityEnum::toString(-1));

    // Digits are passed as an offset from '#': '7' is 55 - 35 = 20, and 33 reaches 'D'. Characters
    // between that are no keypad digits turn into '+', for example offset 1, which is '$'.
    for (int offset = 0; offset <= 33; ++offset) {
        char c = static_cast<char>('#' + offset);
        bool keypad = c == '#' || c == '*' || c == '+' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D');
        EXPECT_EQ(keypad ? c : '+', toDtmfDigit(offset)) << c;
    }

    // Equality has to take in the capabilities and the video flag, each changed here by itself.
    // The assignment in between brings b back to equal, and a must not gain the capability added
    // to its copy.
    CallInfo a("7", 0, "Bob", "100", false, false), b = a;
    EXPECT_TRUE(a == b);
    b.addCapability(B::canHold);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(b.hasCapability(B::canHold));
    b = a;
    b.videoFlag = true;
    EXPECT_FALSE(a == b);
    EXPECT_EQ("", a.getCapabilities());
}

// ---------------------------------------------------------------- with the library

class CallsTest : public BrokerTest {
protected:
    // The watcher and the streams are in place before the registration, so they also see the
    // events it raises. Tests therefore compare with an earlier count or clear the journal first.
    void SetUp() override {
        BrokerTest::SetUp();
        server.reset(new CallServer({"--line", "3001"}));
        // Port 0 means the server did not start. A fatal failure in SetUp() keeps the test body
        // from running.
        ASSERT_GT(server->port(), 0);
        makeComponent();
        channelUp();
        broker->addListener(&watcher);
        registerWithServer(*server);
    }
    // The server is stopped last, so broker and library are taken down while it still runs.
    void TearDown() override {
        broker->removeListener(&watcher);
        BrokerTest::TearDown();
        server.reset();
    }
    // Returns once the call's events are delivered, so the watcher already knows the call. A call
    // the library did not create fails the test and gives an empty id.
    std::string incoming(bool video = false) {
        auto call = mrw::control::incomingCall(manager, "5550001", "Carol", video);
        EXPECT_TRUE(call);
        EXPECT_TRUE(mrw::control::waitForEvents(manager));
        return call ? call->getCallId() : std::string();
    }
    // Needed between an operation and a look at the watcher, because the library delivers its
    // events after the operation has returned.
    void settle() { ASSERT_TRUE(mrw::control::waitForEvents(manager)); }
    std::vector<std::string> journal() { return mrw::control::journal(manager); }

    std::unique_ptr<CallServer> server;
    CallWatcher watcher;
};

TEST_F(CallsTest, IncomingCallIsAnnouncedAndOffered) {
    // The broker needs no more than distinct addresses as handles here, so the variables are never
    // given a value.
    int windowA, windowB;
    broker->addRemoteVideoHandle(&windowA);
    broker->addRemoteVideoHandle(&windowB);
    mrw::control::clearJournal(manager);
    std::string id = incoming();
    {
        std::lock_guard<std::mutex> g(watcher.m);
        EXPECT_EQ(std::vector<std::string>{id}, watcher.started);
        // A lower bound, as one call may raise any number of further changes.
        EXPECT_GE(watcher.changes, 2);
    }
    // Both windows attached at the start of the call.
    EXPECT_EQ(2, countOf(journal(), "setRemoteWindow("));
    auto calls = watcher.lastCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(id, calls[0].callId);
    EXPECT_EQ(BrokerCallStateEnum::Alerting, calls[0].state);
    EXPECT_EQ("Carol", calls[0].remoteName);
    EXPECT_EQ("5550001", calls[0].remoteNumber);
    EXPECT_TRUE(calls[0].hasCapability(B::canAnswerCall));

    // Answered: connected, so every remote window is attached again.
    mrw::control::clearJournal(manager);
    // The preference set here comes back as the argument in the journal, answerCall(2).
    broker->updateAnswerWithVideoPreference(2);
    broker->answer(id);
    settle();
    EXPECT_GE(countOf(journal(), "answerCall(2)"), 1);
    EXPECT_EQ(2, countOf(journal(), "setRemoteWindow("));
    calls = watcher.lastCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(BrokerCallStateEnum::Active, calls[0].state);
    EXPECT_TRUE(calls[0].hasCapability(B::canControlCall));
    EXPECT_TRUE(broker->getHasActiveCalls());

    // Held: one call left in state 6 keeps the registration with the channel down.
    broker->holdCall(id);
    settle();
    EXPECT_TRUE(watcher.lastCalls()[0].hasCapability(B::canResume));
    for (auto* s : {sendStream(), settingsStream(), clientStream()}) s->setAvailable(false);
    EXPECT_EQ(1, broker->getConnectionState());
    // With the streams down, the remaining call is what holds the registration. Ending it lets the
    // broker disconnect, which may come after settle() returns, so state 0 is polled for.
    broker->resumeCall(id);
    settle();
    broker->endCall(id);
    settle();
    EXPECT_TRUE(waitFor([&] { return broker->getConnectionState() == 0; }));
    EXPECT_TRUE(watcher.lastCalls().empty());
}

// None of these operations finds its call, and each has to say so in the log. The last column
// tells whether the capability lists are published all the same: the first six do that, answer,
// sendDTMF and startVideo without an id do not.
TEST_F(CallsTest, OperationsOnMissingCallsOnlyLog) {
    struct Case {
        std::function<void()> act;
        std::string line;
        bool regenerates;
    } cases[] = {
        {[&] { broker->holdCall("999"); }, "No call with number 999 exists that can be put on HOLD.", true},
        {[&] { broker->resumeCall("999"); }, "No call with number 999 exists that can be RESUMED.", true},
        {[&] { broker->endCall("999"); }, "No call with number 999 exist that can be ended.", true},
        {[&] { broker->divertCall("999"); }, "No call with number 999 exists that can be immediateDivert.", true},
        {[&] { broker->muteAudio("999"); }, "No call with number 999 exist that can be audio muted.", true},
        {[&] { broker->startVideo("999"); }, "No call with number 999 exists that can start video on.", true},
        {[&] { broker->answer("999"); }, "No call with id 999 exists that can be answered.", false},
        {[&] { EXPECT_FALSE(broker->sendDTMF('5', "999")); }, "exists that can be sent a DTMF digit", false},
        {[&] { broker->startVideo(); }, "No connected call available to start video on", false},
    };
    for (auto& c : cases) {
        // The count is read in its own scope so the mutex is free again before the operation runs;
        // the broker calls back into the watcher, which locks it too.
        int before;
        {
            std::lock_guard<std::mutex> g(watcher.m);
            before = watcher.capabilityLists;
        }
        capture::startCapture();
        c.act();
        EXPECT_TRUE(capture::captured(c.line)) << c.line;
        capture::stopCapture();
        std::lock_guard<std::mutex> g(watcher.m);
        // There is no settle() before this check, so the lists have to be published before the
        // operation returns.
        EXPECT_EQ(c.regenerates, watcher.capabilityLists > before) << c.line;
    }
}

TEST_F(CallsTest, DigitsVideoAndOutgoingCalls) {
    std::string id = incoming();
    broker->answer(id);
    settle();
    // '7' - '#' is 20, which toDtmfDigit() turns back into '7'.
    EXPECT_TRUE(broker->sendDTMF(toDtmfDigit('7' - '#'), id));
    EXPECT_GE(countOf(journal(), "sendDigit("), 1);
    // Makes the next sendDigit fail. The refusal must come back as false and must not publish a
    // new capability list.
    mrw::control::setNextCallOperationResult(manager, "sendDigit", false);
    // Events of the answer and the first digit are delivered before counting.
    settle();
    auto lists = [this] {
        std::lock_guard<std::mutex> g(watcher.m);
        return watcher.capabilityLists;
    };
    int before = lists();
    EXPECT_FALSE(broker->sendDTMF('1', id));
    settle();
    EXPECT_EQ(before, lists());

    // Media update is granted while connected: start sends and receives video.
    mrw::control::clearJournal(manager);
    // Without an id the connected call is chosen. The journal is read before settle(), so the
    // request has to be made within the call itself.
    broker->startVideo();
    EXPECT_EQ(1, countOf(journal(), "updateVideo(3)"));
    settle();
    // Stopping is a media update as well, with 2 in place of 3.
    broker->stopVideo(id);
    EXPECT_EQ(1, countOf(journal(), "updateVideo(2)"));
    settle();

    // Held, the library offers no media update: no video request is made.
    broker->holdCall(id);
    settle();
    mrw::control::clearJournal(manager);
    broker->startVideo(id);
    EXPECT_EQ(0, countOf(journal(), "updateVideo("));
    broker->endCall(id);
    settle();

    // The preference is also the first argument of an outgoing call, as in
    // originateCall(0,5551000).
    broker->updateAnswerWithVideoPreference(0);
    EXPECT_TRUE(broker->makeCall("5551000"));
    EXPECT_GE(countOf(journal(), "originateCall(0,5551000)"), 1);
}

TEST_F(CallsTest, SelfViewFollowsTheConnectedCallsVideo) {
    int preview;
    broker->addPreviewVideoHandle(&preview);
    std::string id = incoming(true);
    broker->answer(id);
    settle();
    // The self view is polled for, since it may start or end after the call events have been
    // delivered.
    EXPECT_TRUE(waitFor([&] { return broker->isPreviewActive(); }));
    broker->endCall(id);
    settle();
    EXPECT_TRUE(waitFor([&] { return !broker->isPreviewActive(); }));
    // The handle is the address of a local variable, so it is taken back before that goes out of
    // scope.
    broker->removePreviewVideoHandle(&preview);
}

// No component and no registration here, so the broker has no device to call from. The preference
// is still stored for later, although the log says it could not be passed on.
TEST_F(BrokerTest, MakeCallWithoutDeviceAndPreferenceWhileUnregistered) {
    EXPECT_FALSE(broker->makeCall("100"));
    capture::startCapture();
    broker->updateAnswerWithVideoPreference(2);
    EXPECT_TRUE(capture::captured("No call manager to get device from to update answer video direction preference"));
    capture::stopCapture();
    EXPECT_EQ(2, broker->getVideoPreference());
    EXPECT_EQ("NoAudioControl", [&] {
        // Takes the audio control away before the first query. It stays away, and the three checks
        // below rely on that.
        mrw::control::setControlsAvailable(manager, true, false, true);
        return broker->getSpeakerDevice();
    }());
    EXPECT_EQ("NoAudioControl", broker->getMicrophoneDevice());
    EXPECT_TRUE(broker->getSpeakerDevices().empty());
    EXPECT_TRUE(broker->getMicrophoneDevices().empty());
}

TEST_F(CallsTest, LegacyClientEndsCallsUnlessTheNetworkFailsUnderIt) {
    // The client name makes this a legacy client. With the channel up it ends calls itself, so the
    // broker withholds canEndCall although the library grants it.
    broker->receivedUcClientStartUp("legacy", "legacy");
    std::string id = incoming();
    broker->answer(id);
    settle();
    broker->generateCapabilities();
    ASSERT_EQ(1u, watcher.lastCalls().size());
    EXPECT_FALSE(watcher.lastCalls()[0].hasCapability(B::canEndCall));

    mrw::control::clearJournal(manager);
    // Going offline during the call has to give the end button back before onNetworkEvent()
    // returns, as there is no settle() here. The loopback address is expected first in the new
    // address list.
    broker->getVoskConnection().onNetworkEvent(ZvfSystemMonitor::Offline);
    EXPECT_TRUE(watcher.lastCalls()[0].hasCapability(B::canEndCall));
    EXPECT_GE(countOf(journal(), "setLocalIpAddresses(127.0.0.1,"), 1);
    // Back online, the call that lost the network keeps its end button.
    broker->getVoskConnection().onNetworkEvent(ZvfSystemMonitor::Online);
    EXPECT_TRUE(watcher.lastCalls()[0].hasCapability(B::canEndCall));

    // The connected call takes the volume first; a refusal keeps the stored one.
    EXPECT_TRUE(broker->setVolume(60));
    EXPECT_EQ(60, broker->getSavedVolume());
    // One refusal: the attempt at 20 leaves both the saved volume and the library's default at 60.
    mrw::control::setNextCallOperationResult(manager, "setVolume", false);
    EXPECT_FALSE(broker->setVolume(20));
    EXPECT_EQ(60, broker->getSavedVolume());
    EXPECT_EQ(60, manager->getDefaultVolume());
    broker->endCall(id);
    settle();
}

TEST_F(CallsTest, PickupNotificationPlaysTheAlert) {
    // The alert is recognised by its log line, so capturing starts before the event is fired.
    capture::startCapture();
    mrw::control::fireDeviceEvent(manager, mrw::CC_DeviceEventEnum::evCallPickupNotification);
    settle();
    EXPECT_TRUE(capture::captured("SoundsAndAlerts::playCallPickupAlertNotification"));
    capture::stopCapture();
}

TEST_F(CallsTest, ListenerLeavingAtTheStartOfACallStopsHearing) {
    // Removes itself from inside the notification, while the broker is still going through its
    // listeners. Two of them are registered one after the other, so a loop that skips the
    // neighbour of a removed entry would show as a missing start. The counters are atomic because
    // the callbacks may run on another thread.
    struct Leaver : BrokerListener {
        QzCCBroker* broker;
        std::atomic<int> started{0}, changes{0};
        void callStarted(std::string) override {
            ++started;
            broker->removeListener(this);
        }
        void callsChanged() override { ++changes; }
    } leavers[2];
    for (auto& l : leavers) {
        l.broker = broker.get();
        broker->addListener(&l);
    }
    incoming();
    for (auto& l : leavers) {
        EXPECT_EQ(1, l.started.load());
        // Zero changes means the removal already holds for the later notifications of the same
        // call.
        EXPECT_EQ(0, l.changes.load());
    }
    std::lock_guard<std::mutex> g(watcher.m);
    // The listener that stayed must hear of the call exactly once, whatever the others do to the
    // list.
    EXPECT_EQ(1u, watcher.started.size());
}
