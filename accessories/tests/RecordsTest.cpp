// Accessory call records: the handle conversion, the value tables, how records
// are made, refreshed and removed, and the look-ups that choose a call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "AccessoriesManager.h"
#include "Fixtures.h"

using namespace zvf::accessory;
using namespace fennicktest;

namespace {

// Works on the manager directly instead of through the plug-in table: tests put calls into the
// fake device and hand them to the record functions themselves, so each step has finished when it
// returns.
class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mrw = std::make_shared<FakeMrw>();
        provider = AccessoryProvider::getInstance(mrw);
        m = static_cast<AccessoriesManager*>(provider.get());
        // Lets work queued during construction finish, so that it cannot alter the record list in
        // the middle of a test.
        drain(provider);
    }
    // As the provider is shared by the process, both holds must go, or the next test would start
    // with these records and this device.
    void TearDown() override {
        m = nullptr;
        provider.reset();
        AccessoryProvider::deleteInstance();
    }
    // Adds a call to the device and passes it through updateAccCallInfoVector.
    std::shared_ptr<FakeCall> add(int id, int state, int direction = 1, const std::string& name = "",
                                  const std::string& number = "") {
        FakeCallState s;
        s.id = id;
        s.instance = id;
        s.state = state;
        s.direction = direction;
        // Without a name and number the call gets no remote party at all, which is not the same as
        // a party with blank fields.
        if (!name.empty() || !number.empty()) s.parties.emplace_back(name, number);
        auto call = mrw->addCall(s);
        EXPECT_TRUE(m->updateAccCallInfoVector(call, call->getCallInfo()));
        return call;
    }
    // Ids in list order; several look-ups take the first match, so the order is part of what is
    // tested.
    std::vector<int> ids() {
        std::vector<int> out;
        for (const auto& r : m->callRecords()) out.push_back(r.callId);
        return out;
    }

    std::shared_ptr<FakeMrw> mrw;
    std::shared_ptr<AccessoryProvider> provider;
    AccessoriesManager* m = nullptr;
};

TEST(CallHandles, ConvertCallToIntTable) {
    struct Case {
        const char* text;
        int value;
    };
    // A handle must have exactly seven characters and begin with a lower-case 0x; otherwise the
    // result is -1. The other five are read as a hexadecimal number up to the first character that
    // does not fit: 0x12zz5 gives 0x12 = 18. A sign, a blank or a second prefix is taken as part
    // of the number, so 0x-0002 gives -2 and 0x0x123 gives 291.
    const Case cases[] = {{"0x12345", 74565}, {"0x00000", 0},   {"0xfffff", 1048575}, {"0xFFFFF", 1048575},
                          {"0x1234", -1},     {"0X12345", -1},  {"1x12345", -1},      {"", -1},
                          {"0x123456", -1},   {"0x12zz5", 18},  {"0xzzzzz", -1},      {"0x-0002", -2},
                          {"0x 0012", 18},    {"0x0x123", 291}, {"0xg0000", -1},      {"00x1234", -1}};
    for (const Case& c : cases) EXPECT_EQ(c.value, AccessoriesManager::convertCallToInt(c.text)) << c.text;
}

TEST(CallHandles, EveryFiveDigitHexHandle) {
    // Seven characters and the closing zero fill the buffer exactly.
    char text[8];
    for (int v = 0; v <= 0xFFFFF; ++v) {
        std::snprintf(text, sizeof text, "0x%05x", v);
        // Stops at the first mismatch; going on could print more than a million failures.
        ASSERT_EQ(v, AccessoriesManager::convertCallToInt(text)) << text;
    }
    // A character outside hexadecimal ends the number where it stands.
    const char bad[] = {'g', 'z', 'G', '/', ':', '@', '`', '.', '\x7f', '\x80', '\xff'};
    // Includes the direct neighbours of the valid ranges: / and : around the digits, @ and G
    // around the capitals, ` and g around the small letters. The last two are negative where char
    // is signed.
    for (char b : bad) {
        for (int pos = 2; pos < 7; ++pos) {
            std::string t = "0x11111";
            t[pos] = b;
            // The ones in front of the bad character are what is left: at position 4 two remain,
            // 0x11 = 17. At position 2 there is no digit at all, hence -1.
            const int expected = pos == 2 ? -1 : (pos == 3 ? 0x1 : pos == 4 ? 0x11 : pos == 5 ? 0x111 : 0x1111);
            EXPECT_EQ(expected, AccessoriesManager::convertCallToInt(t)) << t;
        }
    }
}

TEST(CallTables, StatesDirectionsAndVideo) {
    // Pairs of device state and record state. Several device states fold into one record state,
    // and those without a counterpart, as well as numbers outside the range, become 0.
    const int states[][2] = {{0, 2},  {23, 2}, {1, 1},  {13, 1}, {2, 6},  {3, 7},  {4, 3},  {12, 3},
                             {5, 9},  {8, 9},  {11, 9}, {21, 9}, {6, 10}, {7, 10}, {9, 5},  {10, 4},
                             {14, 0}, {15, 0}, {16, 0}, {17, 0}, {18, 0}, {19, 0}, {20, 0}, {22, 0},
                             {24, 0}, {-1, 0}};
    for (const auto& s : states) EXPECT_EQ(s[1], toAccessoryCallState(s[0])) << s[0];
    // Call waiting never comes from a device state; the manager keeps it as a separate flag.
    for (int s = 0; s < 30; ++s) EXPECT_NE(CALL_STATE_CALLWAITING, toAccessoryCallState(s));
    // The two sides number directions differently: 1 becomes 2 and 2 becomes 1, so a plain cast
    // would swap incoming and outgoing.
    const int directions[][2] = {{0, 0}, {1, 2}, {2, 1}, {3, 2}, {4, 0}, {-1, 0}};
    for (const auto& d : directions) EXPECT_EQ(d[1], toAccessoryCallDirection(d[0])) << d[0];
    // 0 to 3 pass through unchanged and everything else becomes 4.
    const int video[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {-1, 4}, {9, 4}};
    for (const auto& v : video) EXPECT_EQ(v[1], toMrwVideoPreference(v[0])) << v[0];
    for (int s = -1; s < 25; ++s) {
        FakeCallState st;
        st.state = s;
        auto call = std::make_shared<FakeCall>(nullptr, st);
        // Whether a call can be controlled depends on the device state, not on the converted one.
        // States 0 and 23 both become the same record state, but only 23 is controllable; 19
        // converts to 0 and is controllable all the same.
        const bool controllable = s == 2 || s == 3 || s == 5 || s == 6 || s == 7 || s == 8 || s == 12 || s == 19 ||
                                  s == 23;
        EXPECT_EQ(controllable, isControllableCallState(call->getCallInfo())) << s;
    }
    EXPECT_FALSE(isControllableCallState(nullptr));
}

TEST_F(RecordsTest, RecordsEnterOnceAndKeepTheirPlace) {
    FakeCallState offhook;
    offhook.id = 7;
    // State 0 gives no record, while 23 below does, although both convert to CALL_STATE_OFFHOOK.
    // The true result therefore does not prove that a record exists.
    offhook.state = 0;
    auto c7 = mrw->addCall(offhook);
    EXPECT_TRUE(m->updateAccCallInfoVector(c7, c7->getCallInfo()));
    EXPECT_TRUE(ids().empty()) << "off hook: accepted without a record";
    EXPECT_EQ(0u, m->callIdMapSize());
    offhook.state = 23;
    c7->update(offhook);
    EXPECT_TRUE(m->updateAccCallInfoVector(c7, c7->getCallInfo()));
    ASSERT_EQ(1u, m->callRecords().size());
    EXPECT_EQ(CALL_STATE_OFFHOOK, m->callRecords()[0].callState);

    add(3, 2, 2, "Bob", "3003");
    add(5, 3, 1, "Carol", "5005");
    // The list keeps the order of arrival, not of ids: 7 entered first, although 3 is smaller.
    EXPECT_EQ((std::vector<int>{7, 3, 5}), ids());
    FakeCallState s = mrw->call(3)->state();
    s.state = 5;
    mrw->call(3)->update(s);
    EXPECT_TRUE(m->updateAccCallInfoVector(mrw->call(3), mrw->call(3)->getCallInfo()));
    EXPECT_EQ((std::vector<int>{7, 3, 5}), ids()) << "updated in place, never twice";
    EXPECT_EQ(CALL_STATE_CONNECTED, m->callRecords()[1].callState);
    EXPECT_EQ(CALL_DIRECTION_OUTGOING, m->callRecords()[1].callDirection);

    // Missing information or a bad handle: refused.
    EXPECT_FALSE(m->updateAccCallInfoVector(mrw->call(3), nullptr));
    FakeCallState bad;
    // The capital X makes the handle conversion fail, so there is no id to file the call under.
    bad.handle = "0X00001";
    bad.state = 3;
    auto b = mrw->addCall(bad);
    EXPECT_FALSE(m->updateAccCallInfoVector(b, b->getCallInfo()));
    EXPECT_EQ(3u, m->callRecords().size());
}

TEST_F(RecordsTest, FieldsAreCutAtTheirSizeAndDirectionNoneKeepsTheParty) {
    // Both texts are longer than their fields. One byte is kept for the closing zero, so 50 bytes
    // hold 49 characters and 33 hold 32.
    const std::string name(60, 'n'), number(40, '7');
    add(1, 3, 1, name, number);
    // A copy, so the comparison values stay put when the record is updated.
    Accessory_CallInfo_v1_0_t r = m->callRecords().at(0);
    EXPECT_EQ(std::string(49, 'n'), std::string(r.remotePartyName));
    EXPECT_EQ(std::string(32, '7'), std::string(r.remotePartyNumber));
    EXPECT_EQ(1, r.callId);
    EXPECT_EQ(CALL_DIRECTION_INCOMING, r.callDirection);
    EXPECT_EQ(0, r.connectedTime) << "no duration yet: left as it was";

    FakeCallState s = mrw->call(1)->state();
    // Direction 0 becomes CALL_DIRECTION_NONE. The new party must then be ignored and the old name
    // kept, while direction, conference flag and time are still refreshed.
    s.direction = 0;
    s.parties = {mrw::CC_RemoteParty("Other", "1")};
    s.duration = 30;
    s.conference = true;
    mrw->call(1)->update(s);
    ASSERT_TRUE(m->updateAccCallInfoVector(mrw->call(1), mrw->call(1)->getCallInfo()));
    r = m->callRecords().at(0);
    EXPECT_EQ(std::string(49, 'n'), std::string(r.remotePartyName));
    EXPECT_EQ(CALL_DIRECTION_NONE, r.callDirection);
    EXPECT_EQ(1, r.isConference);
    // The record holds the moment of connection, worked out as now minus the duration: 30 seconds
    // ago. The tolerance covers seconds that pass between the update and this line.
    EXPECT_NEAR(static_cast<double>(std::time(nullptr) - 30), static_cast<double>(r.connectedTime), 2.0);

    // With a real direction an empty party list counts as news and blanks both fields, unlike the
    // update before.
    s.direction = 2;
    s.parties.clear();
    mrw->call(1)->update(s);
    ASSERT_TRUE(m->updateAccCallInfoVector(mrw->call(1), mrw->call(1)->getCallInfo()));
    EXPECT_STREQ("", m->callRecords().at(0).remotePartyName);
    EXPECT_STREQ("", m->callRecords().at(0).remotePartyNumber);
}

TEST_F(RecordsTest, CallWaitingFlagFollowsTheList) {
    add(1, 3);  // first ringing call, empty list: flag left as it was
    EXPECT_FALSE(m->callWaiting());
    add(2, 3);  // second while the first rings
    EXPECT_TRUE(m->callWaiting());
    // Empties the list, so that the next part starts without a ringing call.
    m->deleteAccCallInfoFromMap(mrw->call(1));
    m->deleteAccCallInfoFromMap(mrw->call(2));
    add(3, 6);  // a held call only
    // A ringing call that joins a list holding nothing but a held call does not count as call
    // waiting.
    add(4, 3);
    EXPECT_FALSE(m->callWaiting()) << "list not empty, nothing ringing or connected";
}

TEST_F(RecordsTest, GetAllCallInfoCopiesUpToTheCapacity) {
    add(1, 5, 1, "A", "1");
    add(2, 6, 2, "B", "2");
    add(3, 3, 1, "C", "3");
    Accessory_CallInfo_v1_0_t out[5];
    std::memset(out, 0x33, sizeof out);
    Accessory_CallInfo_v1_0_t* buffers[5] = {&out[0], &out[1], &out[2], &out[3], &out[4]};
    // The result is the length of the list, not the number copied: with room for two it still says
    // 3, which tells the caller how much space is needed.
    EXPECT_EQ(3, m->getAllCallInfo(buffers, 2));
    EXPECT_EQ(1, out[0].callId);
    EXPECT_EQ(2, out[1].callId);
    // Four untouched bytes of the 0x33 pattern, so the third buffer was not written.
    EXPECT_EQ(0x33333333, out[2].callId);
    EXPECT_EQ(3, m->getAllCallInfo(buffers, 5));
    EXPECT_EQ(3, out[2].callId);
    EXPECT_STREQ("C", out[2].remotePartyName);
    EXPECT_EQ(0x33333333, out[3].callId) << "never past the list";
    // A null buffer is skipped, but its place still counts: the second buffer gets the second
    // record, not the first.
    Accessory_CallInfo_v1_0_t* sparse[3] = {nullptr, &out[4], nullptr};
    EXPECT_EQ(3, m->getAllCallInfo(sparse, 3));
    EXPECT_EQ(2, out[4].callId);
    // With no capacity the call merely counts and writes nothing.
    EXPECT_EQ(3, m->getAllCallInfo(buffers, 0));
}

TEST_F(RecordsTest, LookUps) {
    add(1, 6, 2);   // HELD outgoing
    add(2, 12, 2);  // DIALING outgoing
    add(3, 5, 1);   // CONNECTED incoming
    add(4, 3, 1);   // INCOMING incoming
    struct Case {
        Accessory_CallState state;
        Accessory_CallDirection direction;
        bool strict;
        int expect;  // 0: none
    };
    // A strict look-up needs state and direction to match. Otherwise one of them is enough: no
    // call is busy, so BUSY with INCOMING falls to call 3, the first incoming one, while HELD with
    // INCOMING finds call 1 by its state, although that call is outgoing.
    const Case cases[] = {
        {CALL_STATE_CONNECTED, CALL_DIRECTION_NONE, false, 3},
        {CALL_STATE_INCOMING, CALL_DIRECTION_INCOMING, true, 4},
        {CALL_STATE_INCOMING, CALL_DIRECTION_OUTGOING, true, 0},
        {CALL_STATE_HELD, CALL_DIRECTION_INCOMING, false, 1},
        {CALL_STATE_BUSY, CALL_DIRECTION_INCOMING, false, 3},
        {CALL_STATE_BUSY, CALL_DIRECTION_NONE, false, 0},
        {CALL_STATE_HELD, CALL_DIRECTION_NONE, true, 0},
    };
    for (const Case& c : cases) {
        mrw::CC_CallPtr call = m->getCallPtrByStateAndDirection(c.state, c.direction, c.strict);
        // 0 stands for no call here, which works only because no call with id 0 has been added
        // yet.
        EXPECT_EQ(c.expect, call ? std::stoi(call->getCallId()) : 0)
            << toString(c.state) << " " << toString(c.direction) << " " << c.strict;
    }
    ASSERT_TRUE(m->getCallPtrToEndCall());
    // The held call stands first in the list but is passed over, and the dialling call comes
    // before the connected one.
    EXPECT_EQ("2", m->getCallPtrToEndCall()->getCallId()) << "list order: the dialling call first";
    EXPECT_EQ("3", m->getCallPtrByAccCallID(3)->getCallId());
    EXPECT_EQ(nullptr, m->getCallPtrByAccCallID(9));
    EXPECT_EQ("4", m->getCallPtrByMrwCallID("4")->getCallId());
    // Leading blanks and trailing letters do not matter: the number 4 is read out of the text.
    EXPECT_EQ("4", m->getCallPtrByMrwCallID("  4xyz")->getCallId());
    EXPECT_EQ(nullptr, m->getCallPtrByMrwCallID("abc")) << "looks up 0";
    // Once a call 0 exists, a text without digits finds it, because such a text is read as 0.
    add(0, 3, 1);
    EXPECT_EQ("0", m->getCallPtrByMrwCallID("abc")->getCallId());

    // The look-ups over the device's own calls.
    FakeCallState vol;
    vol.id = 20;
    vol.state = 5;
    vol.capabilities = {42};
    // Added to the device but never passed to updateAccCallInfoVector, so there is no record of it
    // and only the look-ups over the device can find it.
    mrw->addCall(vol);
    EXPECT_EQ("20", m->getCallPtrByCapability(42)->getCallId());
    EXPECT_EQ(nullptr, m->getCallPtrByCapability(99));
    EXPECT_EQ("4", m->getCallPtrByCallState(3)->getCallId());
    EXPECT_TRUE(m->hasConnectedCall());
    // Call 1 is held, device state 6, which is one of the controllable states.
    EXPECT_EQ("1", m->getFirstControlableCall()->getCallId());
    // Without a device these look-ups find nothing, even though the records themselves were not
    // removed.
    mrw->setDevicePresent(false);
    EXPECT_EQ(nullptr, m->getFirstControlableCall());
    EXPECT_FALSE(m->hasConnectedCall());
    EXPECT_EQ(0, m->getAllCallsFromMrw());
}

TEST_F(RecordsTest, ChangesAndRemoval) {
    FakeCallState s;
    s.state = 5;
    s.direction = 1;
    s.parties = {mrw::CC_RemoteParty("Ann", "100")};
    auto info = std::make_shared<FakeCall>(nullptr, s)->getCallInfo();
    // With no record to compare against, nothing counts as changed.
    EXPECT_FALSE(m->callInfoChanged(info)) << "empty list";
    add(1, 5, 1, "Ann", "100");
    EXPECT_FALSE(m->callInfoChanged(info)) << "equal in every field";
    // One field differs at a time and is put back before the next, so each check shows that this
    // field alone is enough.
    s.parties = {mrw::CC_RemoteParty("Anne", "100")};
    EXPECT_TRUE(m->callInfoChanged(std::make_shared<FakeCall>(nullptr, s)->getCallInfo()));
    s.parties = {mrw::CC_RemoteParty("Ann", "101")};
    EXPECT_TRUE(m->callInfoChanged(std::make_shared<FakeCall>(nullptr, s)->getCallInfo()));
    s.parties = {mrw::CC_RemoteParty("Ann", "100")};
    s.direction = 2;
    EXPECT_TRUE(m->callInfoChanged(std::make_shared<FakeCall>(nullptr, s)->getCallInfo()));
    FakeCallState conf = mrw->call(1)->state();
    conf.conference = true;
    mrw->call(1)->update(conf);
    m->updateAccCallInfoVector(mrw->call(1), mrw->call(1)->getCallInfo());
    // The information is the unchanged one from the start; this time it was the record that moved
    // on.
    EXPECT_TRUE(m->callInfoChanged(info)) << "record is a conference, the information not";

    // Removal: the map entry goes even when the record is already gone.
    EXPECT_TRUE(m->deleteAccCallInfoFromMap(mrw->call(1)));
    EXPECT_TRUE(m->callRecords().empty());
    EXPECT_EQ(0u, m->callIdMapSize());
    add(2, 3);
    {
        // Emptying the list (a status change) leaves the map entry behind.
        mrw->setStatus(2);
        // Called directly and not through the queue, so the list is already empty on the next line
        // without a drain.
        m->processOnConnectionStatusChange(mrw::ConnectionStatusEnum::eReady);
    }
    EXPECT_TRUE(m->callRecords().empty());
    EXPECT_EQ(1u, m->callIdMapSize());
    // Succeeds with the record long gone. Stopping at the missing record would leave the map entry
    // behind for good.
    EXPECT_TRUE(m->deleteAccCallInfoFromMap(mrw->call(2)));
    EXPECT_EQ(0u, m->callIdMapSize());
    FakeCallState bad;
    // A handle that cannot be converted gives no key to remove, hence the refusal.
    bad.handle = "nope";
    EXPECT_FALSE(m->deleteAccCallInfoFromMap(std::make_shared<FakeCall>(nullptr, bad)));
}

}  // namespace
