// The plug-in interface as a plug-in meets it: the entry function, the tables,
// the callback set, the logger; and the provider's life cycle and texts.
#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cstring>

#include "AccessoriesManager.h"
#include "Fixtures.h"
#include "PluginApi.h"
#include "cantlow/Capture.h"

using namespace zvf::accessory;
using namespace fennicktest;
namespace capture = Zvf::cantlow::testing;

namespace {

// Each test runs against its own FakeMrw, one provider built over it and a call-control table
// filled through getAccessoryAPI. The provider is shared by the whole process, so a test that left
// it alive would hand its manager, bound to the old FakeMrw, to the next test.
class PluginApiTest : public ::testing::Test {
protected:
    // The log level is raised and the capture started before the provider is made, so that what
    // its construction logs can be captured too. At the INFO level, entries of level 5 and above
    // would be dropped.
    void SetUp() override {
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_TRACE);
        capture::startCapture();
        mrw = std::make_shared<FakeMrw>();
        provider = AccessoryProvider::getInstance(mrw);
        // A plain pointer that owns nothing: it is valid only while some shared pointer holds the
        // provider, so tests that let go of the provider must clear it first.
        manager = static_cast<AccessoriesManager*>(provider.get());
        Accessory_APIVersion_t v{ACCESSORY_CALL_CONTROL, 1, 0};
        ASSERT_EQ(0, getAccessoryAPI(v, &api));
        // Reading the notes also empties them, so a test starts without notes left by an earlier
        // one.
        takeNotes();
    }
    // The fixture's own hold goes first, then the one behind getInstance. With both gone the
    // manager is destroyed, while the capture is still running. If either stayed, the next
    // getInstance would return this manager and ignore the new FakeMrw.
    void TearDown() override {
        manager = nullptr;
        provider.reset();
        AccessoryProvider::deleteInstance();
        capture::stopCapture();
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    }
    // Counts entries whose whole text is equal to the given one; a longer entry that merely
    // contains it does not count.
    int countLines(const std::string& text) {
        int n = 0;
        for (const auto& e : capture::capturedEntries())
            if (e.text == text) ++n;
        return n;
    }

    std::shared_ptr<FakeMrw> mrw;
    std::shared_ptr<AccessoryProvider> provider;
    AccessoriesManager* manager = nullptr;
    Accessory_CallControlAPI_v1_0_t api{};
};

// Plug-ins are built separately from the host, so both sides must agree on each offset and size to
// the byte. A field that is moved, widened or inserted shows up here before it breaks a plug-in
// that is already built.
TEST(AccessoryAbi, RecordLayoutsMatchTheFormat) {
    struct Field {
        const char* name;
        std::size_t offset, size, expectOffset, expectSize;
    };
    typedef Accessory_CallInfo_v1_0_t C;
    typedef Accessory_Subscriber_Info S;
    // The two texts follow each other without a gap: 16 + 33 = 49 for the name, which ends at 49 +
    // 50 = 99. The eight-byte time needs a multiple of 8, so five bytes of padding bring it to
    // 104.
    const Field fields[] = {
        {"callId", offsetof(C, callId), sizeof(C::callId), 0, 4},
        {"callDirection", offsetof(C, callDirection), sizeof(C::callDirection), 4, 4},
        {"callState", offsetof(C, callState), sizeof(C::callState), 8, 4},
        {"isConference", offsetof(C, isConference), sizeof(C::isConference), 12, 4},
        {"remotePartyNumber", offsetof(C, remotePartyNumber), sizeof(C::remotePartyNumber), 16, 33},
        {"remotePartyName", offsetof(C, remotePartyName), sizeof(C::remotePartyName), 49, 50},
        {"connectedTime", offsetof(C, connectedTime), sizeof(C::connectedTime), 104, 8},
        {"lineNumber", offsetof(S, lineNumber), sizeof(S::lineNumber), 0, 33},
        {"lineLabel", offsetof(S, lineLabel), sizeof(S::lineLabel), 33, 50},
        {"apiType", offsetof(Accessory_APIVersion_t, apiType), 2, 0, 2},
        {"majorVersion", offsetof(Accessory_APIVersion_t, majorVersion), 2, 2, 2},
        {"minorVersion", offsetof(Accessory_APIVersion_t, minorVersion), 2, 4, 2},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(f.expectOffset, f.offset) << f.name;
        EXPECT_EQ(f.expectSize, f.size) << f.name;
    }
    // The time ends the record at 104 + 8 = 112, already a multiple of the alignment of 8, so
    // there is no padding at the end.
    EXPECT_EQ(112u, sizeof(C));
    EXPECT_EQ(8u, alignof(C));
    // 33 + 50 characters: with nothing but character arrays inside, the record has alignment 1 and
    // no padding.
    EXPECT_EQ(83u, sizeof(S));
    EXPECT_EQ(1u, alignof(S));
    // Tables: one pointer per slot, in slot order.
    EXPECT_EQ(28 * sizeof(void*), sizeof(Accessory_CallControlAPI_v1_0_t));
    EXPECT_EQ(2 * sizeof(void*), sizeof(Accessory_LoggerAPI_v1_0_t));
    EXPECT_EQ(23 * sizeof(void*), sizeof(Accessory_Callbacks_v1_0_t));
    // Slots count from 0, so this is the 24th of 28 in the table. In the callback table below,
    // slot 22 is the last of 23, which makes setLocale its end.
    EXPECT_EQ(23 * sizeof(void*), offsetof(Accessory_CallControlAPI_v1_0_t, registerCallbacks));
    EXPECT_EQ(22 * sizeof(void*), offsetof(Accessory_Callbacks_v1_0_t, setLocale));
}

TEST_F(PluginApiTest, GetAccessoryApiFillsKnownTablesAndLeavesOthersAlone) {
    // Version fields play no part.
    Accessory_CallControlAPI_v1_0_t cc;
    // Cleared first, so that a slot the call failed to fill would read as null in the loop below
    // instead of as leftover stack content.
    std::memset(&cc, 0, sizeof cc);
    // The fixture asked for version 1.0 and this call for 7.3. Only the type chooses the table, so
    // both must come out the same.
    EXPECT_EQ(0, getAccessoryAPI(Accessory_APIVersion_t{1, 7, 3}, &cc));
    EXPECT_EQ(0, std::memcmp(&cc, &api, sizeof cc)) << "the same addresses every time";
    // The table can be read as an array because its size is exactly 28 pointers, as the layout
    // test checks.
    void* const* slots = reinterpret_cast<void* const*>(&cc);
    for (int i = 0; i < 28; ++i) EXPECT_NE(nullptr, slots[i]) << "slot " << i;

    Accessory_LoggerAPI_v1_0_t lg{};
    EXPECT_EQ(0, getAccessoryAPI(Accessory_APIVersion_t{2, 1, 0}, &lg));
    EXPECT_EQ(&pluginGetLogger, lg.getLogger);
    EXPECT_EQ(&pluginLogMessage, lg.logMessage);

    // Types on both sides of the known 1 and 2. The buffer is as large as the bigger table and
    // filled with a pattern, so even a partial write before the refusal would be seen.
    for (int16_t type : {0, 3, -1, 99}) {
        unsigned char buffer[sizeof(Accessory_CallControlAPI_v1_0_t)];
        std::memset(buffer, 0xA5, sizeof buffer);
        EXPECT_EQ(-1, getAccessoryAPI(Accessory_APIVersion_t{type, 1, 0}, buffer)) << type;
        for (unsigned char b : buffer) ASSERT_EQ(0xA5, b);
        EXPECT_TRUE(capture::captured("getAccessoryAPI: Unknown API type " + std::to_string(type)));
    }
    // A known type does not help when there is nowhere to write: the null table is refused for
    // both.
    EXPECT_EQ(-1, getAccessoryAPI(Accessory_APIVersion_t{1, 1, 0}, nullptr));
    EXPECT_EQ(-1, getAccessoryAPI(Accessory_APIVersion_t{2, 1, 0}, nullptr));
    // Even the reserved slot holds a function that can be called, and it answers 0.
    EXPECT_EQ(0, api.reserved());
}

TEST_F(PluginApiTest, CallbackSetIsOrderedByAddressAndHoldsEachTableOnce) {
    NotingTable<0> a;
    NotingTable<1> b;
    // The second table is registered first, so the order seen later cannot be mistaken for the
    // order of registration.
    EXPECT_EQ(0, api.registerCallbacks(&b.table));
    EXPECT_EQ(0, api.registerCallbacks(&a.table));
    EXPECT_EQ(0, api.registerCallbacks(&a.table));  // held once
    EXPECT_EQ(0, api.registerCallbacks(nullptr));   // accepted, never called
    // One event walks the whole set once. The ringer value arrives in the callback as 1, the call
    // audio value further down as 0.
    provider->onSpeakerMute(ACCESSORY_RINGER_AUDIO);
    // Where the compiler places the two locals is not fixed, so the expected order is worked out
    // from their real addresses. Comparing the full list also proves that the double registration
    // gave one call and the null table none.
    std::vector<std::string> expected = {"T0 onSpeakerAudioMute 1", "T1 onSpeakerAudioMute 1"};
    if (reinterpret_cast<uintptr_t>(&b.table) < reinterpret_cast<uintptr_t>(&a.table))
        std::swap(expected[0], expected[1]);
    EXPECT_EQ(expected, takeNotes());

    EXPECT_EQ(0, api.unregisterCallbacks(&a.table));
    NotingTable<2> never;
    // Removing a table that was never in the set still answers 0 and must leave the others
    // registered, which the next event shows.
    EXPECT_EQ(0, api.unregisterCallbacks(&never.table));  // never registered
    provider->onSpeakerMute(ACCESSORY_CALL_AUDIO);
    EXPECT_EQ(std::vector<std::string>{"T1 onSpeakerAudioMute 0"}, takeNotes());
    // The tables live on this test's stack and are gone before TearDown runs. Left in the set,
    // their addresses would dangle and any later event could call through them.
    api.unregisterCallbacks(&b.table);
    api.unregisterCallbacks(nullptr);
}

// A table that changes the callback set from inside its own callback.
struct Reentrant {
    // The callback signature has no room for a context pointer, so what the callback works on has
    // to be static. The test sets all four pointers before it raises the event.
    static Accessory_CallControlAPI_v1_0_t* api;
    static Accessory_Callbacks_v1_0_t* self;
    static Accessory_Callbacks_v1_0_t* victim;
    static Accessory_Callbacks_v1_0_t* newcomer;
    // Makes each kind of change while the provider is in the middle of its walk: removes a table
    // not yet reached, adds a new one, then removes and re-adds the table now being called. A walk
    // that held a non-recursive lock during the callback would hang here.
    static int16_t onSpeakerAudioMute(int32_t) {
        addNote("R onSpeakerAudioMute");
        api->unregisterCallbacks(victim);
        api->registerCallbacks(newcomer);
        // The entry the walk is standing on disappears and comes back. A walk that kept an
        // iterator to it would go on from an invalid position.
        api->unregisterCallbacks(self);
        api->registerCallbacks(self);
        return 0;
    }
};
Accessory_CallControlAPI_v1_0_t* Reentrant::api;
Accessory_Callbacks_v1_0_t* Reentrant::self;
Accessory_Callbacks_v1_0_t* Reentrant::victim;
Accessory_Callbacks_v1_0_t* Reentrant::newcomer;

TEST_F(PluginApiTest, ChangingTheSetInsideACallbackDoesNotDerailTheWalk) {
    // Three tables in address order: the re-entrant one first, then the one it
    // removes, then the one it leaves alone; it also adds a fourth.
    Accessory_Callbacks_v1_0_t tables[2]{};
    // The number in each NotingTable shows up in its notes as T0, T1 or T2, which is how the
    // checks below tell the tables apart.
    NotingTable<0> tail;
    NotingTable<1> newcomer;
    NotingTable<2> victimTable;
    Accessory_Callbacks_v1_0_t& reentrant = tables[0];
    // The only slot filled in this table; the array was value-initialised, so the others are null.
    reentrant.onSpeakerAudioMute = &Reentrant::onSpeakerAudioMute;
    // The victim sits right after the re-entrant table, so the walk would reach it.
    tables[1] = victimTable.table;
    // The callback uses these pointers without checking them, so they must all be set before the
    // event is raised.
    Reentrant::api = &api;
    Reentrant::self = &reentrant;
    Reentrant::victim = &tables[1];
    Reentrant::newcomer = &newcomer.table;
    api.registerCallbacks(&reentrant);
    api.registerCallbacks(&tables[1]);
    api.registerCallbacks(&tail.table);

    provider->onSpeakerMute(ACCESSORY_CALL_AUDIO);
    std::vector<std::string> notes = takeNotes();
    // The victim is a copy of victimTable's entries, so a call to it would be noted as T2. It was
    // in the set when the walk began, yet its removal must take effect at once.
    EXPECT_EQ(notes.end(), std::find(notes.begin(), notes.end(), "T2 onSpeakerAudioMute 0")) << "removed, not called";
    EXPECT_EQ(notes.end(), std::find(notes.begin(), notes.end(), "T1 onSpeakerAudioMute 0")) << "added: next walk";
    EXPECT_NE(notes.end(), std::find(notes.begin(), notes.end(), "R onSpeakerAudioMute"));
    // The tail is checked only when its address puts it behind the re-entrant table. There the
    // walk has to get past all the changes and still reach it.
    if (reinterpret_cast<uintptr_t>(&tail.table) > reinterpret_cast<uintptr_t>(&reentrant)) {
        EXPECT_NE(notes.end(), std::find(notes.begin(), notes.end(), "T0 onSpeakerAudioMute 0"));
    }

    // The next walk sees the changes.
    api.unregisterCallbacks(&reentrant);
    // With the re-entrant table taken out, nothing alters the set during this walk: the newcomer
    // is now called and the victim stays away.
    provider->onSpeakerMute(ACCESSORY_CALL_AUDIO);
    notes = takeNotes();
    EXPECT_NE(notes.end(), std::find(notes.begin(), notes.end(), "T1 onSpeakerAudioMute 0"));
    EXPECT_EQ(notes.end(), std::find(notes.begin(), notes.end(), "T2 onSpeakerAudioMute 0"));
    // Stack tables again must leave the set before the test returns. The re-entrant table and the
    // victim are out already.
    api.unregisterCallbacks(&tail.table);
    api.unregisterCallbacks(&newcomer.table);
}

TEST_F(PluginApiTest, LoggerNamesAndLevels) {
    Accessory_LoggerAPI_v1_0_t lg{};
    ASSERT_EQ(0, getAccessoryAPI(Accessory_APIVersion_t{2, 1, 0}, &lg));
    void* handle = nullptr;
    ASSERT_EQ(0, lg.getLogger("vendorx", &handle));
    // A plug-in's name is put behind a fixed prefix, and the handle is the same one the logger
    // library gives for the full name.
    EXPECT_EQ(ZvfLogger_getLogger("zvf.accessory.vendorx"), handle);
    void* empty = nullptr;
    ASSERT_EQ(0, lg.getLogger("", &empty));
    EXPECT_EQ(ZvfLogger_getLogger("zvf.accessory."), empty);
    EXPECT_EQ(-1, lg.getLogger("vendorx", nullptr));
    EXPECT_TRUE(capture::captured("pluginName : vendorx"));
    EXPECT_EQ(-1, lg.getLogger(nullptr, &empty));
    // A name of 5000 characters is refused like a null one.
    EXPECT_EQ(-1, lg.getLogger(std::string(5000, 'n').c_str(), &empty));

    struct Case {
        int level;
        int writtenAt;  // 0: not written
    };
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_INFO);
    // With the limit at INFO, levels 1 to 4 are written as they are, while 5 and 6 are valid but
    // below the limit. Numbers outside 1 to 6 are written as level 4: 9, 0 and -3 all appear there
    // instead of being lost.
    const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0}, {6, 0}, {9, 4}, {0, 4}, {-3, 4}};
    for (const Case& c : cases) {
        // Starting again drops what was captured so far, so each case counts only its own entry.
        capture::startCapture();
        // The function takes the address of the handle, not the handle itself.
        lg.logMessage(&handle, c.level, "message %d %s", c.level, "x");
        // Only this logger's entries: threads of earlier cases may still log elsewhere.
        std::vector<capture::Entry> entries;
        for (const capture::Entry& e : capture::capturedEntries()) {
            if (e.logger == "zvf.accessory.vendorx") entries.push_back(e);
        }
        if (c.writtenAt == 0) {
            EXPECT_TRUE(entries.empty()) << c.level;
            continue;
        }
        // Stops the test here if the count is wrong, since the lines below read the first entry.
        ASSERT_EQ(1u, entries.size()) << c.level;
        EXPECT_EQ("zvf.accessory.vendorx", entries[0].logger);
        EXPECT_EQ(c.writtenAt, entries[0].level);
        EXPECT_EQ("message " + std::to_string(c.level) + " x", entries[0].text);
        EXPECT_EQ("logMessage", entries[0].function);
    }
    // At TRACE the same level 5 that was held back above must now get through.
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(ZVF_LOG_TRACE);
    capture::startCapture();
    lg.logMessage(&handle, 5, "debug now");
    lg.logMessage(&handle, 4, "%s", std::string(3000, 'l').c_str());  // longer than the first buffer
    // At trace level other threads log too: only this logger's entries count.
    std::vector<capture::Entry> own;
    for (const capture::Entry& e : capture::capturedEntries())
        if (e.logger == "zvf.accessory.vendorx") own.push_back(e);
    ASSERT_EQ(2u, own.size());
    // All 3000 characters must arrive, neither cut nor split over several entries.
    EXPECT_EQ(3000u, own[1].text.size());

    // Without a logger or format: one warning, the message is dropped.
    capture::startCapture();
    void* none = nullptr;
    // A dropped message still answers 0, so a plug-in cannot learn of the loss from the result.
    EXPECT_EQ(0, lg.logMessage(nullptr, 4, "dropped"));
    EXPECT_EQ(0, lg.logMessage(&none, 4, "dropped"));
    EXPECT_EQ(0, lg.logMessage(&handle, 4, nullptr));
    EXPECT_EQ(2, countLines("Unable to log message from plug-in"));
    EXPECT_FALSE(capture::captured("dropped"));
}

TEST_F(PluginApiTest, EntriesRefuseBadArgumentsWithoutWriting) {
    // The phone is brought to the registered state first, so that the refusals below come from the
    // arguments and not from a phone that is not ready.
    mrw->setStatus(2);
    manager->onConnectionStatusChange(mrw::ConnectionStatusEnum::eReady);
    // The status change is worked off in the background; without waiting, the assertion below
    // could still see the old status.
    drain(provider);
    ASSERT_EQ(ACCESSORY_PHONE_REGISTERED, manager->phoneConnectionStatus());
    // Calls made while registering are forgotten, so the journal must stay empty from here on.
    mrw->clearJournal();

    Accessory_CallInfo_v1_0_t record;
    // The pattern covers padding bytes as well, so the final loop notices any write to the record,
    // even one into a gap.
    std::memset(&record, 0x5A, sizeof record);
    Accessory_CallInfo_v1_0_t* buffers[1] = {&record};
    EXPECT_EQ(-1, api.getAllCallInfo(nullptr, 4));
    EXPECT_EQ(-1, api.getAllCallInfo(buffers, -1));
    EXPECT_EQ(-1, api.getVoicemails(nullptr));
    Accessory_Subscriber_Info* noLine[1] = {nullptr};
    EXPECT_EQ(-1, api.getSubscriberInfo(nullptr, 1));
    EXPECT_EQ(-1, api.getSubscriberInfo(noLine, 1));
    EXPECT_EQ(-1, api.getSubscriberInfo(noLine, -5));

    const std::string longId(100000, 'd');
    typedef int16_t (*DeviceFn)(const char*);
    // These entries share one signature, a device id alone, so the same two bad ids, null and
    // 100000 characters long, can be run through all of them.
    const DeviceFn deviceEntries[] = {api.answerCall,      api.endCall,         api.micAudioMute,
                                      api.micAudioUnmute,  api.startVideo,      api.stopVideo,
                                      api.speakerVolumeUp, api.speakerVolumeDown, api.hold,
                                      api.resume,          api.redial,          api.activeDeviceChanged,
                                      api.rejectCall,      api.dialVoicemail};
    for (DeviceFn f : deviceEntries) {
        EXPECT_EQ(-1, f(nullptr));
        EXPECT_EQ(-1, f(longId.c_str()));
    }
    EXPECT_EQ(-1, api.makeCall(nullptr, "123"));
    // The dialled number is held to a length limit as well as the device id.
    EXPECT_EQ(-1, api.makeCall("dev", longId.c_str()));
    EXPECT_EQ(-1, api.makeCall(longId.c_str(), "1"));
    EXPECT_EQ(-1, api.sendDigit(nullptr, '1'));
    EXPECT_EQ(-1, api.sendDigit(longId.c_str(), '1'));
    EXPECT_EQ(-1, api.onDeviceMicVolumeChanged(nullptr, 5));
    EXPECT_EQ(-1, api.onDeviceSpeakerVolumeChanged(longId.c_str(), 5));
    EXPECT_TRUE(mrw->journal().empty()) << "nothing reached the call control";
    for (std::size_t i = 0; i < sizeof record; ++i) ASSERT_EQ(0x5A, reinterpret_cast<unsigned char*>(&record)[i]);
}

TEST_F(PluginApiTest, ProviderIsOneManagerWhileAnyoneHoldsIt) {
    auto other = std::make_shared<FakeMrw>();
    // While a manager exists, getInstance returns it and ignores its argument. The observer counts
    // below stay at one, and the other device gets none.
    std::shared_ptr<AccessoryProvider> second = AccessoryProvider::getInstance(other);
    EXPECT_EQ(provider, second);
    EXPECT_EQ(1u, mrw->ccObservers.size());
    EXPECT_EQ(1u, mrw->mrwObservers.size());
    EXPECT_EQ(1u, mrw->statusObservers.size());
    EXPECT_TRUE(other->ccObservers.empty());
    // This extra hold has to go, or letting go of the fixture's pointer further down would not
    // destroy the manager.
    second.reset();

    // Deleted while held: the manager lives on until the holder lets go.
    AccessoryProvider::deleteInstance();
    // deleteInstance gives up only its own hold. The manager goes on observing and serving the
    // plug-in entries as long as the fixture keeps it.
    EXPECT_EQ(1u, mrw->ccObservers.size());
    EXPECT_EQ(manager, pluginApiManager());
    // Cleared before the last hold goes, because the next line destroys the manager it points to.
    manager = nullptr;
    provider.reset();
    // The destructor must sign off from all three observer lists; a device that outlives the
    // manager would otherwise notify a dead object.
    EXPECT_TRUE(mrw->ccObservers.empty());
    EXPECT_TRUE(mrw->mrwObservers.empty());
    EXPECT_TRUE(mrw->statusObservers.empty());
    EXPECT_EQ(nullptr, pluginApiManager());
    // The table holds plain functions and so outlives the manager. Each call has to look for the
    // manager again and be refused when there is none.
    EXPECT_EQ(-1, api.answerCall("dev")) << "no manager: refused";
    EXPECT_TRUE(capture::captured("In AccessoriesManager destructor"));

    // A new one after that, for the manager then given.
    provider = AccessoryProvider::getInstance(other);
    // The old raw pointer was cleared above, and the new manager is a different object, so it is
    // fetched again.
    manager = static_cast<AccessoriesManager*>(provider.get());
    EXPECT_EQ(1u, other->ccObservers.size());
    EXPECT_TRUE(mrw->ccObservers.empty());
}

TEST_F(PluginApiTest, LoaderWrappersReachTheLoader) {
    // A folder that does not exist counts as success with nothing loaded, while the system default
    // without plug-ins, below, reports an error.
    EXPECT_EQ(PLUGINS_SUCCESS, provider->loadPluginsFromDirectory("/nonexistent-folder"));
    TempRegistry registry;
    provider->setProduct(NORVEL_TOLQ);
    EXPECT_EQ(PLUGINS_ERROR_NO_PLUGINS_AVAILABLE, provider->loadPluginsFromSystemDefault());
    EXPECT_TRUE(capture::captured("Setting Product to:1"));
    provider->ignorePlugin("libx.so");
    EXPECT_TRUE(capture::captured("Adding plugin libx.so to blacklist."));
}

// The casts make numbers that have no enumerator, as a caller on the other side of a C interface
// could pass. The answer must be a text that begins with DEFAULT- and not a crash or a neighbour's
// name. What follows the dash differs between enumerations, so each fallback is checked on its
// own.
TEST(AccessoryTexts, EveryEnumerationAndItsFallback) {
    EXPECT_EQ("ACCESSORY_SPEAKER", toString(ACCESSORY_SPEAKER));
    EXPECT_EQ("DEFAULT-NONE", toString(static_cast<Accessory_AccessoryType>(4)));
    EXPECT_EQ("ACCESSORY_SYSTEM_AUDIO", toString(ACCESSORY_SYSTEM_AUDIO));
    EXPECT_EQ("DEFAULT-ACCESSORY_CALL_AUDIO", toString(static_cast<Accessory_AudioType>(-1)));
    EXPECT_EQ("CALL_DIRECTION_INCOMING", toString(CALL_DIRECTION_INCOMING));
    EXPECT_EQ("DEFAULT-CALL_DIRECTION_NONE", toString(static_cast<Accessory_CallDirection>(3)));
    EXPECT_EQ("CALL_STATE_HELD", toString(CALL_STATE_HELD));
    EXPECT_EQ("CALL_STATE_REMOTE_ALERTING", toString(CALL_STATE_REMOTE_ALERTING));
    EXPECT_EQ("DEFAULT-CALL_STATE_NONE", toString(static_cast<Accessory_CallState>(11)));
    EXPECT_EQ("ACC_REJECT_CALL", toString(ACC_REJECT_CALL));
    EXPECT_EQ("ACC_SET_DEFAULT_AUDIO_PATH", toString(ACC_SET_DEFAULT_AUDIO_PATH));
    EXPECT_EQ("DEFAULT-NONE", toString(static_cast<Accessory_EventType>(21)));
    EXPECT_EQ("ACCESSORY_PHONE_NO_NETWORK", toString(ACCESSORY_PHONE_NO_NETWORK));
    EXPECT_EQ("DEFAULT-ACCESSORY_PHONE_NOT_REGISTERED", toString(static_cast<Accessory_PhoneConnectionStatus>(5)));
    EXPECT_EQ("PLUGINS_ERROR_INVALID_AM_PLUGIN", toString(PLUGINS_ERROR_INVALID_AM_PLUGIN));
    EXPECT_EQ("DEFAULT-PLUGINS_ERROR_UNABLE_TO_LOAD_ALL_PLUGINS", toString(static_cast<Accessory_PluginLoaderResult>(6)));
    EXPECT_EQ("NORVEL_TOLQ", toString(NORVEL_TOLQ));
    EXPECT_EQ("NORVEL_TORLIX", toString(NORVEL_TORLIX));
    EXPECT_EQ("DEFAULT-ACCESSORY_PRODUCT_NAME", toString(static_cast<Accessory_PluginProductName>(2)));
    EXPECT_EQ("ACCESSORY_VIDEO_DIRECTION_SENDRECV", toString(ACCESSORY_VIDEO_DIRECTION_SENDRECV));
    EXPECT_EQ("DEFAULT-ACCESSORY_VIDEO_DIRECTION_INACTIVE", toString(static_cast<Accessory_VideoPreference>(4)));
    EXPECT_EQ("ACCESSORY_VISUAL_VOICEMAIL", toString(ACCESSORY_VISUAL_VOICEMAIL));
    EXPECT_EQ("DEFAULT-ACCESSORY_NO_VOICEMAIL", toString(static_cast<Accessory_VoicemailPreference>(3)));
}

// Text and numbers are checked separately, so a change of version has to be carried over to each
// of these lines.
TEST(AccessoryVersion, DetailsAreFixed) {
    std::shared_ptr<AccessoryVersionInfo> v = AccessoryVersionInfo::getVersionDetails();
    EXPECT_EQ("1.0.0.0", v->getVersionString());
    EXPECT_EQ("", v->getMrwVersion());
    EXPECT_EQ(1, v->getMajor());
    EXPECT_EQ(0, v->getBuild());
}

}  // namespace
