// Headset commands: what each one asks the UC application, which call it picks
// and which call-control operation it makes, over every condition that stops it.
#include <gtest/gtest.h>

#include <functional>

#include "AccessoriesManager.h"
#include "Fixtures.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

using namespace zvf::accessory;
using namespace fennicktest;
namespace capture = Zvf::cantlow::testing;

namespace {

// Presses headset commands through the plug-in function table and checks the result, the questions
// put to the UC application and the operations made on a fake phone. The controllers here note
// each question and give scripted answers, while FakeMrw keeps a journal of call operations. The
// fixture joins them to a fresh AccessoryProvider for each test. A typical step sets the status,
// adds calls, presses a command and compares ops() with the expected journal. Since ops() also
// empties the journal, the order of the checks matters. The last test goes the other way, from the
// application to registered plug-in tables.
struct DeviceController : AccessoryDeviceActionsController {
    // False is a veto: the command must then return -1 and leave the phone alone.
    bool answer = true;
    std::vector<std::string> asked;
    // This overload returns nothing, so a volume report cannot be vetoed. The level is noted as it
    // arrives, for example "ACC_MICROPHONE_VOLUME_CHANGED hs 250".
    void onAccessoryDeviceAction(Accessory_EventType e, const std::string& id, int level) override {
        asked.push_back(toString(e) + " " + id + " " + std::to_string(level));
    }
    // The accessory type is noted as a number, so a headset appears as "type 1" and is not
    // confused with a device id.
    bool onAccessoryDeviceAction(Accessory_EventType e, Accessory_AccessoryType t) override {
        asked.push_back(toString(e) + " type " + std::to_string(t));
        return answer;
    }
    bool onAccessoryDeviceAction(Accessory_EventType e, const std::string& id) override {
        asked.push_back(toString(e) + " " + id);
        return answer;
    }
};

// Stands in for the part of the application that chooses a call, supplies a number to dial or
// opens visual voicemail.
struct CallController : AccessoryCallActionsController {
    // The decimal id of the chosen call; empty means no choice was made.
    std::string callId;
    bool makeCallAnswer = true;
    std::string number;
    bool visualVoicemail = true;
    std::vector<std::string> asked;
    std::string onAccessoryCallAction(Accessory_EventType e) override {
        asked.push_back("callAction " + toString(e));
        return callId;
    }
    bool onAccessoryMakeCallAction(const std::string& id, std::string& out) override {
        asked.push_back("makeCall " + id);
        // The number is handed out even when the answer is false, so a test can show that the
        // return value decides.
        out = number;
        return makeCallAnswer;
    }
    bool onAccessoryVisualVoicemail() override {
        asked.push_back("visualVoicemail");
        return visualVoicemail;
    }
};

// The defaults match what commands do without any preferences: video 3 and ordinary voicemail.
struct Preferences : AccessoryPreferenceSettings {
    Accessory_VideoPreference video = ACCESSORY_VIDEO_DIRECTION_SENDRECV;
    Accessory_VoicemailPreference voicemail = ACCESSORY_VOICEMAIL;
    // A fixed value, since the volume tests set their starting levels on the fake phone.
    int getVolume() override { return 0; }
    Accessory_VideoPreference getVideoPreference() override { return video; }
    Accessory_VoicemailPreference getVoicemailPreference() override { return voicemail; }
};

// Owns the fake phone, the provider and the scripted controllers. The controllers are handed over
// as plain pointers to members, so they have to outlive their use by the provider.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mrw = std::make_shared<FakeMrw>();
        provider = AccessoryProvider::getInstance(mrw);
        // The tests also need manager methods that are called on m directly, such as
        // updateAccCallInfoVector and lastHeldCallId.
        m = static_cast<AccessoriesManager*>(provider.get());
        drain(provider);  // the start-up status has gone through before the tests set their own
        Accessory_APIVersion_t v{ACCESSORY_CALL_CONTROL, 1, 0};
        // Fills the function table through which the tests press commands, as a plug-in would. An
        // assertion is used because no test can run without it.
        ASSERT_EQ(0, getAccessoryAPI(v, &api));
        // Calls created by a command get id 50, so their journal lines start with "50." and stand
        // apart from calls 1 and 2, which the tests add.
        mrw->newCallTemplate.id = 50;
        mrw->newCallTemplate.capabilities = {6, 41};
    }
    // The raw pointer and the fixture's own reference go first, then the single instance is
    // deleted, so the next test's getInstance starts from its own fake phone.
    void TearDown() override {
        m = nullptr;
        provider.reset();
        AccessoryProvider::deleteInstance();
    }
    // Changes the fake phone and then tells the manager directly, so both agree by the time this
    // returns.
    void setStatus(int status) {
        mrw->setStatus(status);
        m->processOnConnectionStatusChange(static_cast<mrw::ConnectionStatus>(status));
    }
    // One number serves as id and instance. The record is added directly and not through a call
    // event, so what the manager does on events, such as noting the last held call, has not
    // happened yet.
    std::shared_ptr<FakeCall> call(int id, int state, int direction, std::set<int> caps) {
        FakeCallState s;
        s.id = id;
        s.instance = id;
        s.state = state;
        s.direction = direction;
        s.capabilities = std::move(caps);
        auto c = mrw->addCall(s);
        m->updateAccCallInfoVector(c, c->getCallInfo());
        return c;
    }
    // Returns the journal and empties it, so each comparison covers just what happened since the
    // previous one.
    std::vector<std::string> ops() {
        std::vector<std::string> j = mrw->journal();
        mrw->clearJournal();
        return j;
    }

    std::shared_ptr<FakeMrw> mrw;
    std::shared_ptr<AccessoryProvider> provider;
    AccessoriesManager* m = nullptr;
    Accessory_CallControlAPI_v1_0_t api{};
    DeviceController device;
    CallController calls;
    Preferences prefs;
};

// One row per command of the common sequence: the call it needs, the capability
// it tests and the exact operation it makes.
struct CommandRow {
    const char* name;
    // The commands return 0 for success and -1 for failure.
    std::function<int16_t(const Accessory_CallControlAPI_v1_0_t&)> press;
    const char* event;  // what the device-action controller is asked
    // Raw phone numbers, not accessory enumeration values: state 5 is connected, 3 ringing and 6
    // held, and direction 1 is incoming.
    int state, direction, capability;
    // Journal form, with the call's id before the dot: "1.hold(0)" is hold(0) on call 1.
    const char* operation;
};

// Runs 11 commands through 4 statuses, 3 controller settings and 3 yes-or-no conditions, 96
// combinations each and 1056 in all. The expectations are computed from the conditions, so a
// command that tests them differently from the rest fails with its combination in the trace.
TEST_F(CommandsTest, CommonSequenceOverEveryStoppingCondition) {
    const CommandRow rows[] = {
        {"endCall", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.endCall("hs"); }, "ACC_END_CALL hs", 5, 1,
         12, "1.endCall()"},
        {"sendDigit", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.sendDigit("hs", '5'); },
         "ACC_SEND_DIGIT hs", 5, 1, 14, "1.sendDigit(5)"},
        {"micAudioMute", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.micAudioMute("hs"); },
         "ACC_AUDIO_MUTE hs", 5, 2, 37, "1.muteAudio()"},
        {"micAudioUnmute", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.micAudioUnmute("hs"); },
         "ACC_AUDIO_UNMUTE hs", 5, 1, 38, "1.unmuteAudio()"},
        {"startVideo", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.startVideo("hs"); },
         "ACC_START_VIDEO hs", 5, 1, 35, "1.updateVideo(3,3)"},
        {"stopVideo", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.stopVideo("hs"); },
         "ACC_STOP_VIDEO hs", 5, 1, 35, "1.updateVideo(2,2)"},
        {"hold", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.hold("hs"); }, "ACC_HOLD hs", 5, 1, 10,
         "1.hold(0)"},
        {"answerCall", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.answerCall("hs"); },
         "ACC_ANSWER_CALL hs", 3, 1, 9, "1.answerCall(3)"},
        {"answerCallWithDeviceType",
         [](const Accessory_CallControlAPI_v1_0_t& a) { return a.answerCallWithDeviceType(ACCESSORY_HEADSET); },
         "ACC_ANSWER_CALL type 1", 3, 1, 9, "1.answerCall(3)"},
        {"resume", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.resume("hs"); }, "ACC_RESUME hs", 6, 1,
         11, "1.resume(4)"},
        {"rejectCall", [](const Accessory_CallControlAPI_v1_0_t& a) { return a.rejectCall("hs"); },
         "ACC_REJECT_CALL hs", 3, 1, 23, "1.immediateDivert()"},
    };
    // kNone and kProceed both let the command continue; they differ in whether anyone is asked.
    enum Controller { kNone, kProceed, kVeto };
    for (const CommandRow& row : rows) {
        // Statuses 2 and 3 count as registered, 1 and 4 do not.
        for (int status : {1, 2, 3, 4})
            for (Controller ctl : {kNone, kProceed, kVeto})
                for (bool present : {true, false})
                    for (bool capable : {true, false})
                        for (bool result : {true, false}) {
                            SCOPED_TRACE(std::string(row.name) + " status " + std::to_string(status) + " controller " +
                                         std::to_string(ctl) + " call " + std::to_string(present) + " capability " +
                                         std::to_string(capable) + " result " + std::to_string(result));
                            // The phone's calls go before the status changes, so no call of the
                            // previous round is left to be found.
                            mrw->clearCalls();
                            setStatus(0);  // a real change empties the list
                            setStatus(status);
                            // The call has either the one capability under test or none, which
                            // shows that no other capability is needed.
                            if (present) call(1, row.state, row.direction, capable ? std::set<int>{row.capability}
                                                                                   : std::set<int>{});
                            device.asked.clear();
                            device.answer = ctl != kVeto;
                            provider->setDeviceActionController(ctl == kNone ? nullptr : &device);
                            mrw->setResult(result);
                            // Setting up may have left entries, and the comparison below must see
                            // those of the button press alone.
                            mrw->clearJournal();

                            const bool registered = status == 2 || status == 3;
                            // The operation's own result is left out on purpose: a refused
                            // operation is still made and journalled, and just the return value
                            // changes. With status 2, no controller, a capable call and result
                            // false, the journal holds the operation and the command returns -1.
                            const bool reaches = registered && ctl != kVeto && present && capable;
                            EXPECT_EQ(reaches && result ? 0 : -1, row.press(api));
                            EXPECT_EQ(reaches ? std::vector<std::string>{row.operation} : std::vector<std::string>{},
                                      ops());
                            if (ctl != kNone) {
                                // The question comes right after the status test, so it is
                                // expected even when there is no call or no capability, and a veto
                                // is noted too.
                                EXPECT_EQ(registered ? std::vector<std::string>{row.event} : std::vector<std::string>{},
                                          device.asked);
                            }
                        }
    }
    mrw->setResult(true);
}

// Follows how the call to answer is chosen as the number of records grows and the application's
// answer changes, then which video preference is passed on.
TEST_F(CommandsTest, AnsweringWithSeveralCalls) {
    setStatus(2);
    provider->setCallActionController(&calls);
    auto ringing = call(1, 3, 1, {9});
    EXPECT_EQ(0, api.answerCall("hs"));
    EXPECT_TRUE(calls.asked.empty()) << "one record: no choice to offer";
    EXPECT_EQ(std::vector<std::string>{"1.answerCall(3)"}, ops());

    // A second record, held and with capability 58 in place of 9, is enough for the application to
    // be asked.
    call(2, 6, 1, {58});
    calls.callId = "";
    EXPECT_EQ(0, api.answerCall("hs"));
    EXPECT_EQ(std::vector<std::string>{"callAction ACC_ANSWER_CALL"}, calls.asked);
    EXPECT_EQ(std::vector<std::string>{"1.answerCall(3)"}, ops()) << "empty answer: the ringing call";
    // The text is read as a decimal number and leads to call 2, although that call is held and
    // call 1 is ringing.
    calls.callId = "2";
    EXPECT_EQ(0, api.answerCall("hs"));
    EXPECT_EQ(std::vector<std::string>{"2.answerCall(3)"}, ops()) << "end-and-answer capability also answers";
    // An id that matches no call is a failure; the command does not fall back to the ringing call.
    calls.callId = "77";
    EXPECT_EQ(-1, api.answerCall("hs"));
    EXPECT_TRUE(ops().empty());

    // The video preference goes to the call control, out-of-range as 4.
    calls.callId = "";
    provider->setPreferences(&prefs);
    // Each pair is a preference and the operation it must give: 1 and 0 pass unchanged, while 9
    // lies outside 0 to 3 and becomes 4.
    for (auto p : {std::make_pair(1, "1.answerCall(1)"), std::make_pair(0, "1.answerCall(0)"),
                   std::make_pair(9, "1.answerCall(4)")}) {
        prefs.video = static_cast<Accessory_VideoPreference>(p.first);
        EXPECT_EQ(0, api.answerCall("hs"));
        EXPECT_EQ(std::vector<std::string>{p.second}, ops());
    }
    // Without preferences and without a controller, two calls are still present, yet the ringing
    // one is answered with video 3.
    provider->setPreferences(nullptr);
    provider->setCallActionController(nullptr);
    EXPECT_EQ(0, api.answerCall("hs"));
    EXPECT_EQ(std::vector<std::string>{"1.answerCall(3)"}, ops()) << "defaults again";
}

// Covers the order of choice in resume: the last held call when it has the capability, then
// another held call that has it. It also covers the case that ends the search early.
TEST_F(CommandsTest, ResumePrefersTheLastHeldCall) {
    setStatus(2);
    call(1, 6, 1, {11});
    call(2, 6, 1, {11});
    // The helper added both held calls without an event, so no last held call is known and list
    // order picks call 1.
    EXPECT_EQ(-1, m->lastHeldCallId());
    EXPECT_EQ(0, api.resume("hs"));
    EXPECT_EQ(std::vector<std::string>{"1.resume(4)"}, ops()) << "no last held call: the first held one";

    // The last held call is call 2.
    auto c2 = mrw->call(2);
    // A state-changed event for a call in state 6 is what makes it the last held call.
    m->processOnCallEvent(mrw::CC_CallEventEnum::evStateChanged, c2, c2->getCallInfo());
    EXPECT_EQ(2, m->lastHeldCallId());
    EXPECT_EQ(0, api.resume("hs"));
    EXPECT_EQ(std::vector<std::string>{"2.resume(4)"}, ops());

    FakeCallState s = c2->state();
    // Changes the live call and not its record, so the next resume shows that the capability is
    // read from the phone at the time of the command.
    s.capabilities.clear();
    c2->update(s);
    EXPECT_EQ(0, api.resume("hs"));
    EXPECT_EQ(std::vector<std::string>{"1.resume(4)"}, ops()) << "the last one cannot: another held call";

    // Call 1 could still be resumed, but missing information about the last held call ends the
    // command with -1.
    s.noInfo = true;
    c2->update(s);
    EXPECT_EQ(-1, api.resume("hs"));
    EXPECT_TRUE(ops().empty()) << "no information about the last held call: no further search";
}

// Capability 23 leads to immediateDivert and 57 to decline.
TEST_F(CommandsTest, RejectDivertsOrDeclines) {
    setStatus(2);
    struct Case {
        std::set<int> caps;
        std::vector<std::pair<std::string, bool>> results;
        int16_t expect;
        std::vector<std::string> ops;
    };
    // With both capabilities divert is preferred, and when the phone refuses it decline is not
    // tried. Capability 9, which is enough to answer, does not allow a rejection. An empty results
    // list leaves both operations succeeding.
    const Case cases[] = {
        {{23, 57}, {}, 0, {"1.immediateDivert()"}},
        {{23, 57}, {{"immediateDivert", false}}, -1, {"1.immediateDivert()"}},
        {{57}, {}, 0, {"1.decline()"}},
        {{57}, {{"decline", false}}, -1, {"1.decline()"}},
        {{9}, {}, -1, {}},
    };
    for (const Case& c : cases) {
        mrw->clearCalls();
        // Going through status 0 empties the manager's records, so the call of the previous case
        // is gone before the next is added.
        setStatus(0);
        setStatus(2);
        call(1, 3, 1, c.caps);
        // Results set by name last until they are changed, so both go back to success before the
        // case applies its own.
        mrw->setResult("immediateDivert", true);
        mrw->setResult("decline", true);
        for (const auto& r : c.results) mrw->setResult(r.first, r.second);
        mrw->clearJournal();
        EXPECT_EQ(c.expect, api.rejectCall("hs"));
        EXPECT_EQ(c.ops, ops());
    }
}

// Covers the commands that create a call instead of finding one. The steps build on each other,
// because template capabilities, controller and preferences stay as the previous step left them.
TEST_F(CommandsTest, PlacingCallsRedialAndVoicemail) {
    setStatus(2);
    provider->setCallActionController(&calls);
    EXPECT_EQ(0, api.makeCall("hs", "123"));
    // Two entries, in this order: the call is created, then call 50 is started with video
    // preference 3 and the digits.
    EXPECT_EQ((std::vector<std::string>{"createCall()", "50.originateCall(3,123)"}), ops());
    EXPECT_TRUE(calls.asked.empty()) << "digits given: nobody asked for a number";

    calls.number = "555";
    // Without digits the application is asked, and the number it supplies is dialled.
    EXPECT_EQ(0, api.makeCall("hs", ""));
    EXPECT_EQ((std::vector<std::string>{"createCall()", "50.originateCall(3,555)"}), ops());
    EXPECT_EQ(std::vector<std::string>{"makeCall hs"}, calls.asked);
    calls.makeCallAnswer = false;
    // The application declines to give a number, so the command fails before a call is created.
    // Null digits are treated like empty ones here.
    EXPECT_EQ(-1, api.makeCall("hs", nullptr));
    EXPECT_TRUE(ops().empty()) << "no number: the plug-in waits for digits";

    provider->setCallActionController(nullptr);
    // With nobody to ask, the call is started with an empty number, which differs from the refusal
    // above.
    EXPECT_EQ(0, api.makeCall("hs", nullptr));
    EXPECT_EQ((std::vector<std::string>{"createCall()", "50.originateCall(3,)"}), ops());
    mrw->newCallTemplate.capabilities = {};
    // The capability is tested on the new call, so createCall() is in the journal even though the
    // command fails.
    EXPECT_EQ(-1, api.makeCall("hs", "1"));
    EXPECT_EQ(std::vector<std::string>{"createCall()"}, ops()) << "no originate capability";
    // Without a device both commands fail early. The journal check after the next redial expects
    // that redial alone, so it also proves these two made no operation.
    mrw->setDevicePresent(false);
    EXPECT_EQ(-1, api.makeCall("hs", "1"));
    EXPECT_EQ(-1, api.redial("hs"));
    mrw->setDevicePresent(true);

    // The template has had no capabilities since the makeCall step, and redial still goes through.
    EXPECT_EQ(0, api.redial("hs"));
    EXPECT_EQ((std::vector<std::string>{"createCall()", "50.redial(3)"}), ops()) << "no capability test";
    mrw->setResult("redial", false);
    EXPECT_EQ(-1, api.redial("hs"));
    // Drops the entries of the refused redial so that they do not reach the voicemail checks.
    ops();

    // Voicemail by preference.
    mrw->newCallTemplate.capabilities = {41};
    // Without preferences the command behaves as for ACCESSORY_VOICEMAIL, and capability 41 alone
    // is enough.
    EXPECT_EQ(0, api.dialVoicemail("hs"));
    EXPECT_EQ((std::vector<std::string>{"createCall()", "50.dialVoicemail()"}), ops());
    provider->setPreferences(&prefs);
    provider->setCallActionController(&calls);
    prefs.voicemail = ACCESSORY_VISUAL_VOICEMAIL;
    calls.asked.clear();
    // For visual voicemail the application's answer becomes the result: 0 for true, then -1 for
    // false.
    EXPECT_EQ(0, api.dialVoicemail("hs"));
    calls.visualVoicemail = false;
    EXPECT_EQ(-1, api.dialVoicemail("hs"));
    EXPECT_TRUE(ops().empty()) << "visual voicemail creates no call";
    EXPECT_EQ((std::vector<std::string>{"visualVoicemail", "visualVoicemail"}), calls.asked);
    prefs.voicemail = ACCESSORY_NO_VOICEMAIL;
    // No journal check follows directly; the one at the end of the voicemail steps expects a
    // single createCall(), so this attempt must have made none.
    EXPECT_EQ(-1, api.dialVoicemail("hs"));
    prefs.voicemail = ACCESSORY_VOICEMAIL;
    mrw->newCallTemplate.capabilities = {};
    EXPECT_EQ(-1, api.dialVoicemail("hs"));
    EXPECT_EQ(std::vector<std::string>{"createCall()"}, ops());
    provider->setPreferences(nullptr);
    provider->setCallActionController(nullptr);
}

// Digits, '*', '#', '+' and the capitals A to D go through unchanged, and other characters become
// '#', lower-case a included. Just the low byte counts: 0x135 ends in 0x35, which is '5', and -1
// ends in 0xFF, which becomes '#'.
TEST_F(CommandsTest, DigitsAreMappedToTheKeypad) {
    setStatus(2);
    call(1, 5, 1, {14});
    const std::pair<int, char> digits[] = {{'0', '0'}, {'9', '9'}, {'*', '*'}, {'#', '#'}, {'+', '+'},
                                           {'A', 'A'}, {'D', 'D'}, {'E', '#'}, {'x', '#'}, {'a', '#'},
                                           {0x135, '5'}, {-1, '#'}};
    for (const auto& d : digits) {
        EXPECT_EQ(0, api.sendDigit("hs", d.first));
        EXPECT_EQ(std::vector<std::string>{std::string("1.sendDigit(") + d.second + ")"}, ops()) << d.first;
    }
}

// Checks which volume a step changes and how far. A ringing call means the ringer, otherwise a
// connected call with capability 42 means that call, and otherwise the default volume is changed.
TEST_F(CommandsTest, VolumeStepsAndTargets) {
    struct Case {
        bool ringing, connectedWithVolume, ringer;
        int ringerVolume, callVolume, defaultVolume;
        bool up;
        int16_t expect;
        std::vector<std::string> ops;
    };
    // A step is 10 and stays within 0 to 100: 95 up gives 100 and not 105, and 3 down gives 0. A
    // ringing call wins over a connected one, so the ringer goes from 40 to 50 while the call
    // stays at 70. A ringing call without a ringer fails and does not fall through to the default
    // volume.
    const Case cases[] = {
        {true, false, true, 95, 0, 50, true, 0, {"ringer.setVolume(100)"}},
        {true, false, true, 5, 0, 50, false, 0, {"ringer.setVolume(0)"}},
        {true, false, true, 100, 0, 50, true, 0, {"ringer.setVolume(100)"}},
        {true, true, true, 40, 70, 50, true, 0, {"ringer.setVolume(50)"}},
        {true, false, false, 40, 0, 50, true, -1, {}},
        {false, true, true, 40, 70, 50, true, 0, {"2.setVolume(80)"}},
        {false, true, true, 40, 95, 50, true, 0, {"2.setVolume(100)"}},
        {false, true, true, 40, 3, 50, false, 0, {"2.setVolume(0)"}},
        {false, false, true, 40, 0, 50, true, 0, {"setDefaultVolume(60)"}},
        {false, false, true, 40, 0, 0, false, 0, {"setDefaultVolume(0)"}},
        {false, false, true, 40, 0, 100, true, 0, {"setDefaultVolume(100)"}},
    };
    for (const Case& c : cases) {
        mrw->clearCalls();
        setStatus(2);
        if (c.ringing) call(1, 3, 1, {9});
        if (c.connectedWithVolume) {
            auto k = call(2, 5, 1, {42});
            // The volume is put on the live call after it was added, and the command must start
            // from that level.
            FakeCallState s = k->state();
            s.volume = c.callVolume;
            k->update(s);
        }
        mrw->setRinger(c.ringer, c.ringerVolume);
        mrw->defaultVolume_ = c.defaultVolume;
        mrw->clearJournal();
        EXPECT_EQ(c.expect, c.up ? api.speakerVolumeUp("hs") : api.speakerVolumeDown("hs"));
        EXPECT_EQ(c.ops, ops());
    }
    // A refused step is a failure.
    mrw->clearCalls();
    mrw->setResult("setDefaultVolume", false);
    EXPECT_EQ(-1, api.speakerVolumeUp("hs"));
    mrw->setResult("setDefaultVolume", true);
    // Vetoed or unregistered: nothing moves.
    provider->setDeviceActionController(&device);
    device.answer = false;
    // Drops the journal entries of the volume step above, so the emptiness check sees just the
    // vetoed one.
    ops();
    EXPECT_EQ(-1, api.speakerVolumeDown("hs"));
    EXPECT_TRUE(ops().empty());
    // Now the controller would agree, so it is the status alone that stops the step.
    setStatus(1);
    device.answer = true;
    EXPECT_EQ(-1, api.speakerVolumeUp("hs"));
    EXPECT_TRUE(ops().empty());
    provider->setDeviceActionController(nullptr);
}

// Separates commands that work without registration from those that need it, and reports from
// requests that can be vetoed.
TEST_F(CommandsTest, DeviceReportsAndAudioPath) {
    provider->setDeviceActionController(&device);
    setStatus(0);
    // At status 0 the microphone report and the default audio path still get through; the speaker
    // report and the device change are refused without asking the controller. The level 250 is
    // passed on without being limited to 100.
    EXPECT_EQ(0, api.onDeviceMicVolumeChanged("hs", 250));
    EXPECT_EQ(-1, api.onDeviceSpeakerVolumeChanged("hs", 20));
    EXPECT_EQ(-1, api.activeDeviceChanged("hs"));
    EXPECT_EQ(0, api.setDefaultAudioPath(ACCESSORY_SPEAKER));
    EXPECT_EQ((std::vector<std::string>{"ACC_MICROPHONE_VOLUME_CHANGED hs 250", "ACC_SET_DEFAULT_AUDIO_PATH type 3"}),
              device.asked);
    device.asked.clear();
    setStatus(3);
    device.answer = false;
    EXPECT_EQ(0, api.onDeviceSpeakerVolumeChanged("hs", 20)) << "a report: no veto";
    EXPECT_EQ(-1, api.activeDeviceChanged("hs"));
    EXPECT_EQ(-1, api.setDefaultAudioPath(ACCESSORY_HEADSET));
    device.answer = true;
    EXPECT_EQ(0, api.activeDeviceChanged("hs"));
    // The vetoed requests are listed too, because the controller is asked before it can refuse;
    // the last entry is the repeated device change that succeeds.
    EXPECT_EQ((std::vector<std::string>{"ACC_SPEAKER_VOLUME_CHANGED hs 20", "ACC_ACTIVE_DEVICE_CHANGED hs",
                                        "ACC_SET_DEFAULT_AUDIO_PATH type 1", "ACC_ACTIVE_DEVICE_CHANGED hs"}),
              device.asked);
    EXPECT_TRUE(mrw->journal().empty()) << "device commands make no call-control request";
    provider->setDeviceActionController(nullptr);
}

// ---- notifications from the UC application ----

TEST_F(CommandsTest, ForwardingToPlugins) {
    // Two tables whose notes start with "T0" and "T1", so the test can tell which plug-in was
    // called.
    NotingTable<0> a;
    NotingTable<1> b;
    // Null entries stand for a plug-in that does not implement these two notifications.
    b.table.onSpeakerAudioMute = nullptr;
    b.table.setLocale = nullptr;
    api.registerCallbacks(&a.table);
    api.registerCallbacks(&b.table);
    // The expected order follows the addresses of the tables and not the order of registration,
    // and addresses can differ between runs, so the test works it out here.
    const bool aFirst = reinterpret_cast<uintptr_t>(&a.table) < reinterpret_cast<uintptr_t>(&b.table);
    auto ordered = [&](std::vector<std::string> forA, std::vector<std::string> forB) {
        std::vector<std::string> out = aFirst ? forA : forB;
        const std::vector<std::string>& second = aFirst ? forB : forA;
        out.insert(out.end(), second.begin(), second.end());
        return out;
    };
    // Drops notes made while registering, so that the first comparison starts empty.
    takeNotes();
    // Raised so that the debug texts checked below are written; the end of the test sets it to
    // info.
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_DEBUG);
    capture::startCapture();

    // Each pair is the level given and the level a plug-in must receive: 150 becomes 100, -5
    // becomes 0, and values within 0 to 100 are unchanged.
    const std::pair<int, int> levels[] = {{150, 100}, {-5, 0}, {0, 0}, {100, 100}, {42, 42}};
    for (const auto& l : levels) {
        EXPECT_TRUE(provider->onVolumeChanged(ACCESSORY_SYSTEM_AUDIO, l.first));
        const std::string n = "onSpeakerVolumeChanged 2 " + std::to_string(l.second);
        EXPECT_EQ(ordered({"T0 " + n}, {"T1 " + n}), takeNotes());
    }
    EXPECT_TRUE(capture::captured("UC Application called OnVolumeChanged with Audio Type ACCESSORY_SYSTEM_AUDIO and "
                                  "Volume Level 150"));
    // The first log line shows the level as received, 150, and this one the limited level that was
    // sent, 100.
    EXPECT_TRUE(capture::captured(
        "Sending Volume Changed Update to Plugin: audioType = ACCESSORY_SYSTEM_AUDIO | volumeLevel = 100"));

    EXPECT_TRUE(provider->onSpeakerMute(ACCESSORY_CALL_AUDIO));
    // The second table has no such entry, so it is skipped with one warning and the notification
    // still counts as done.
    EXPECT_EQ(std::vector<std::string>{"T0 onSpeakerAudioMute 0"}, takeNotes());
    int warnings = 0;
    for (const auto& e : capture::capturedEntries())
        if (e.text == "onSpeakerAudioMute NOT-initialized/NULL in Plugin.") ++warnings;
    EXPECT_EQ(1, warnings);

    EXPECT_TRUE(provider->onDialDigitsEntered("12#"));
    EXPECT_TRUE(provider->setDeviceMicrophoneVolume("mic-1", 300));
    EXPECT_TRUE(provider->setDeviceSpeakerVolume("spk-1", -4));
    // Built notification by notification, because one notification reaches both plug-ins before
    // the next is sent.
    std::vector<std::string> expected = ordered({"T0 onDialDigitsEntered 12#"}, {"T1 onDialDigitsEntered 12#"});
    for (const auto& n : ordered({"T0 setDeviceMicrophoneVolume mic-1 300"}, {"T1 setDeviceMicrophoneVolume mic-1 300"}))
        expected.push_back(n);
    for (const auto& n : ordered({"T0 setDeviceSpeakerVolume spk-1 -4"}, {"T1 setDeviceSpeakerVolume spk-1 -4"}))
        expected.push_back(n);
    EXPECT_EQ(expected, takeNotes()) << "device volumes pass unchanged";
    capture::startCapture();
    // Makes the plug-in report a failure. The provider still returns true, and the failure shows
    // as one log line.
    NotingTable<0>::setLocaleResult() = -1;
    EXPECT_TRUE(provider->setLocale("fr_FR"));
    EXPECT_EQ(std::vector<std::string>{"T0 setLocale fr_FR"}, takeNotes()) << "a null setLocale is skipped";
    EXPECT_EQ(1u, [] {
        std::size_t n = 0;
        for (const auto& e : capture::capturedEntries())
            if (e.text == "Unable to set the locale on the plug-in.") ++n;
        return n;
    }());
    // A missing setLocale is skipped without a warning, unlike the missing mute entry above.
    EXPECT_FALSE(capture::captured("setLocale NOT-initialized"));
    NotingTable<0>::setLocaleResult() = 0;

    provider->setDoNotDisturb(true);
    EXPECT_TRUE(takeNotes().empty()) << "do-not-disturb only sets the flag";
    provider->setDoNotDisturb(false);
    api.unregisterCallbacks(&a.table);
    api.unregisterCallbacks(&b.table);
    // With no plug-in registered the call still succeeds and writes both of its log lines.
    capture::startCapture();
    EXPECT_TRUE(provider->onSpeakerMute(ACCESSORY_CALL_AUDIO));
    EXPECT_TRUE(capture::captured("UC Application called OnSpeakerMute with Audio Type ACCESSORY_CALL_AUDIO"));
    EXPECT_TRUE(capture::captured("Sending Speaker Audio Mute to Plugins: audioType = ACCESSORY_CALL_AUDIO"));
    capture::stopCapture();
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
}

}  // namespace
