// The dispatcher over in-process streams: one record in, the answers out.
#include "Connection.h"
#include "Fixture.h"
#include "brimlet/testing/StreamDouble.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

#include <cstdlib>

namespace {

using namespace solvark_test;
using brimlet_test::StreamDouble;

using Bench = brimlet_test::StreamBench<solvark::StreamFunctions>;

// Sets the signalling and nothing else, so the serialized form is just the tag 0x08 and the value:
// SIG_PONG gives 08 02. Tests compare an answer's whole bytes with this record to show that it
// carries no other field.
logCommon::Message Record(logCommon::Signalling s) {
    logCommon::Message m;
    m.set_signalling(s);
    return m;
}

// Runs the real dispatcher against the bench's stream doubles. A test first arranges folders,
// environment and refused streams, then calls Start, feeds records through Deliver and reads what
// was sent through Answers. The tests read the answers straight after Deliver without waiting, so
// they rely on a record being handled within that call.
class Dispatcher : public Folders {
protected:
    void SetUp() override {
        Folders::SetUp();
        // The level is global to the process and some tests change it, so each test begins again
        // at 5, the level that SIG_LOG_DEBUG selects.
        Zvf::cantlow::LogController::GetInstance()->setLogLevel(5);
        Zvf::cantlow::testing::startCapture();
    }
    void TearDown() override {
        // The app goes first: its destructor still uses the streams and may log, so the capture
        // and the folders have to outlive it.
        app.reset();
        Zvf::cantlow::testing::stopCapture();
        Folders::TearDown();
    }
    // The new app is built before the assignment destroys an old one. A test that starts twice
    // must reset app itself, or two apps would share the bench for a moment.
    void Start() { app = std::make_unique<solvark::LogCollectorApp>(bench.Functions()); }
    StreamDouble* Pull() { return bench.Get("LogCollectionPull"); }
    StreamDouble* Push() { return bench.Get("LogCollectionPush"); }
    // Takes well-formed messages only; tests that need broken or unusual bytes call
    // Pull()->Deliver directly.
    void Deliver(const logCommon::Message& m) { Pull()->Deliver(m.SerializeAsString()); }
    // Returns everything sent on the current push stream, not just what came since the last call,
    // so the expected counts grow within a test.
    std::vector<logCommon::Message> Answers() {
        std::vector<logCommon::Message> out;
        for (const auto& bytes : Push()->Sent()) {
            logCommon::Message m;
            // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in
            // a function that returns one.
            EXPECT_TRUE(m.ParseFromString(bytes));
            out.push_back(m);
        }
        return out;
    }

    Bench bench;
    std::unique_ptr<solvark::LogCollectorApp> app;
};

TEST_F(Dispatcher, StreamsAreMadeAndReleasedInOrder) {
    Start();
    app.reset();
    // The whole list is compared, so an extra, missing or reordered call fails. Both streams are
    // unregistered before either one is released.
    EXPECT_EQ(bench.events, (std::vector<std::string>{
                                "create LogCollectionPull 1 nopub cb", "register LogCollectionPull",
                                "create LogCollectionPush 0 nopub cb", "register LogCollectionPush",
                                "unregister LogCollectionPull", "unregister LogCollectionPush",
                                "release LogCollectionPull", "release LogCollectionPush"}));
}

TEST_F(Dispatcher, PingGetsExactlyOnePong) {
    Start();
    Deliver(Record(logCommon::SIG_PING));
    ASSERT_EQ(Push()->Sent().size(), 1u);
    // 0x08 is the tag of field 1 as a varint and 0x02 is SIG_PONG, so the pong holds nothing but
    // its signalling.
    EXPECT_EQ(Push()->Sent()[0], std::string("\x08\x02", 2));
    EXPECT_TRUE(Zvf::cantlow::testing::captured("PING message received"));
}

TEST_F(Dispatcher, RecordsThatAreNotRequestsGetNoAnswer) {
    Start();
    // These are kinds the collector itself sends or merely takes note of; answering one of them
    // could set two peers answering each other.
    for (auto s : {logCommon::SIG_PONG, logCommon::SIG_RESPONSE_LOGS, logCommon::SIG_ERROR_LOGS,
                   logCommon::SIG_RESPONSE_INVALID_USER, logCommon::SIG_LOG_ACK,
                   logCommon::SIG_LOG_RESPONSE_COMPLETE, logCommon::SIG_DELETE_ACK})
        Deliver(Record(s));
    // 12 is outside the enum, so the parser keeps it as an unknown field and the message counts as
    // having no signalling.
    Pull()->Deliver(std::string("\x08\x0c", 2));  // signalling 12
    // Field 6, the user id, holding "u". Reading signalling() here would give the default
    // SIG_PING, so only a check for presence keeps this record from getting a pong.
    Pull()->Deliver(std::string("\x32\x01u", 3));  // no signalling
    // 08 01 alone would be a complete ping, but 12 09 then announces nine bytes of data and none
    // follow, so the parse fails as a whole.
    Pull()->Deliver(std::string("\x08\x01\x12\x09", 4));  // a ping cut short: dropped, not answered
    // Both bytes have the continuation bit set, so the varint never ends.
    Pull()->Deliver(std::string("\xff\xff", 2));
    EXPECT_TRUE(Push()->Sent().empty());
    // The logged count is the length of the block, which ties this record to the four-byte ping
    // above and not to the two-byte block after it.
    EXPECT_TRUE(Zvf::cantlow::testing::captured("Dropped a block that is no log message (4 bytes)"));
    EXPECT_TRUE(Zvf::cantlow::testing::captured("Invalid User message."));
}

TEST_F(Dispatcher, RequestLogsSendsFourPartsThatJoinIntoOneArchive) {
    WriteAll(logs / "qzc.log", std::string(5000, 'q'));
    WriteAll(logs / "VirtualChannel.log", "channel\n");
    Start();
    Deliver(Record(logCommon::SIG_REQUEST_LOGS));
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 5u);
    std::string joined;
    for (int part = 1; part <= 4; ++part) {
        // Parts are numbered from 1 and answers from 0; the order of arrival must be the order of
        // the parts, since the bytes are joined as they come.
        const auto& m = answers[part - 1];
        EXPECT_EQ(m.signalling(), logCommon::SIG_RESPONSE_LOGS);
        EXPECT_EQ(m.filename(), "clientSideLogs-Part-" + std::to_string(part) + ".7z");
        // The size field is signed, hence the cast before it is compared with the length of the
        // data.
        EXPECT_EQ(static_cast<size_t>(m.size()), m.data().size());
        EXPECT_GT(m.size(), 0);
        joined += m.data();
    }
    // The fifth answer closes the series and has no field besides its signalling.
    EXPECT_EQ(answers[4].SerializeAsString(), Record(logCommon::SIG_LOG_RESPONSE_COMPLETE).SerializeAsString());
    EXPECT_FALSE(fs::exists(archiveFolder / "clientSideLogs.7z"));
    WriteAll(root / "joined.7z", joined);
    // The 7z test checks the joined archive's checksums, so a part that was lost, repeated or out
    // of order shows up here.
    const std::string test = "7z t -bd '" + (root / "joined.7z").string() + "' > /dev/null";
    EXPECT_EQ(std::system(test.c_str()), 0);
    const std::string list = "7z l -ba '" + (root / "joined.7z").string() + "' > '" + (root / "list").string() + "'";
    ASSERT_EQ(std::system(list.c_str()), 0);
    EXPECT_NE(ReadAll(root / "list").find("qzc.log"), std::string::npos);
    EXPECT_NE(ReadAll(root / "list").find("VirtualChannel.log"), std::string::npos);
}

TEST_F(Dispatcher, PartsThatCannotBeMadeGoOutEmptyOrAsErrors) {
    Start();
    // Set after Start and still effective, because the command is started anew for each part and
    // reads the environment then.
    setenv("COLLECT_FILES_MODE", "fail", 1);
    Deliver(Record(logCommon::SIG_REQUEST_LOGS));
    auto answers = Answers();
    ASSERT_EQ(answers.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(answers[i].signalling(), logCommon::SIG_RESPONSE_LOGS);
        // An empty part still has its data field set; has_data tells this from an error part,
        // where the field is absent.
        EXPECT_TRUE(answers[i].has_data());
        EXPECT_EQ(answers[i].data(), "");
        EXPECT_EQ(answers[i].size(), 0);
    }
    // An archive path that cannot be formed: error parts with no other field.
    setenv("TEMP", std::string(300, 'x').c_str(), 1);
    Deliver(Record(logCommon::SIG_REQUEST_LOGS));
    answers = Answers();
    // Five answers from the first request and five from this one, as Answers returns both.
    ASSERT_EQ(answers.size(), 10u);
    // Indexes 5 to 8 are the four error parts of the second request; the closing record at 9
    // follows even though no part could be made.
    for (int i = 5; i < 9; ++i)
        EXPECT_EQ(answers[i].SerializeAsString(), Record(logCommon::SIG_ERROR_LOGS).SerializeAsString());
    EXPECT_EQ(answers[9].signalling(), logCommon::SIG_LOG_RESPONSE_COMPLETE);
}

TEST_F(Dispatcher, LargePartsTravelWhole) {
    setenv("COLLECT_FILES_MODE", "large", 1);
    setenv("COLLECT_FILES_LARGE_BYTES", "4000000", 1);
    Start();
    Deliver(Record(logCommon::SIG_REQUEST_LOGS));
    // Folders::SetUp clears only COLLECT_FILES_MODE, so this variable would otherwise stay set for
    // later tests in the same process.
    unsetenv("COLLECT_FILES_LARGE_BYTES");
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 5u);
    size_t total = 0;
    for (int i = 0; i < 4; ++i) total += answers[i].data().size();
    // Four parts with more than 4000000 bytes between them mean that at least one is larger than
    // 1000000 bytes.
    EXPECT_GT(total, 4000000u);
}

TEST_F(Dispatcher, LogLevelSwitchesDetailedLoggingOnAndOff) {
    auto& controller = *Zvf::cantlow::LogController::GetInstance();
    Start();
    // A field missing: acknowledged, nothing changed.
    controller.setLogLevel(3);
    // 08 07 is SIG_LOG_LEVEL. The first record adds 28 02, a level without a user id; the second
    // adds 32 01 u, a user id without a level.
    for (const char* bytes : {"\x08\x07\x28\x02", "\x08\x07\x32\x01u"}) {
        Pull()->Deliver(std::string(bytes, std::strlen(bytes)));
        EXPECT_EQ(controller.getLogLevel(), 3);
        // The fixture names the config folder without creating it, so its absence shows that
        // nothing was written at all.
        EXPECT_FALSE(fs::exists(config));
    }
    ASSERT_EQ(Answers().size(), 2u);
    EXPECT_EQ(Answers()[1].SerializeAsString(), Record(logCommon::SIG_LOG_ACK).SerializeAsString());

    auto level = Record(logCommon::SIG_LOG_LEVEL);
    level.set_level(logCommon::SIG_LOG_DEBUG);
    level.set_userid("alice");
    Deliver(level);
    // A debug level raises the collector's own log level as well as writing the two files.
    EXPECT_EQ(controller.getLogLevel(), 5);
    EXPECT_TRUE(fs::exists(config / "norvellog.conf"));
    EXPECT_EQ(ReadAll(config / "userID"), "alice");

    WriteAll(logs / "qzc.log", "old");
    // The warn level undoes the debug setting: the log level drops to 4, and the configuration,
    // the user id and the collected logs are removed.
    level.set_level(logCommon::SIG_LOG_WARN);
    Deliver(level);
    EXPECT_EQ(controller.getLogLevel(), 4);
    EXPECT_FALSE(fs::exists(config / "norvellog.conf"));
    EXPECT_FALSE(fs::exists(config / "userID"));
    EXPECT_FALSE(fs::exists(logs / "qzc.log"));
    const auto answers = Answers();
    // Two acknowledgements for the incomplete records and two for the complete ones.
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[3].SerializeAsString(), Record(logCommon::SIG_LOG_ACK).SerializeAsString());
}

TEST_F(Dispatcher, ARecordCutAnywhereIsActedOnOnlyAtAFieldBoundary) {
    auto level = Record(logCommon::SIG_LOG_LEVEL);
    level.set_level(logCommon::SIG_LOG_DEBUG);
    level.set_userid("alice");
    const std::string whole = level.SerializeAsString();  // 08 07 | 28 02 | 32 05 "alice"
    ASSERT_EQ(whole.size(), 11u);
    Start();
    // Cut 2 leaves the signalling, cut 4 adds the level and cut 11 is the whole record. Cut 8 ends
    // after "al" although the length byte says 5, so that record fails to parse.
    for (size_t cut = 1; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const size_t before = Push()->Sent().size();
        Pull()->Deliver(whole.substr(0, cut));
        // At a boundary the record lacks its later fields and is answered as such;
        // inside a field it is dropped (a user id cut short is never written).
        const bool boundary = cut == 2 || cut == 4 || cut == whole.size();
        EXPECT_EQ(Push()->Sent().size(), before + (boundary ? 1 : 0));
        // The cuts have to go upwards: the file stays once it is written, and only the last cut
        // carries all three fields.
        EXPECT_EQ(fs::exists(config / "userID"), cut == whole.size());
    }
    EXPECT_EQ(ReadAll(config / "userID"), "alice");
}

TEST_F(Dispatcher, DeleteLogsIsAcknowledged) {
    WriteAll(logs / "qzc.log", "old");
    WriteAll(logs / "sub" / "x.dmp", "old");
    Start();
    Deliver(Record(logCommon::SIG_DELETE_LOGS));
    EXPECT_FALSE(fs::exists(logs / "qzc.log"));
    EXPECT_FALSE(fs::exists(logs / "sub" / "x.dmp"));
    // One acknowledgement for the request, however many files were deleted.
    ASSERT_EQ(Answers().size(), 1u);
    EXPECT_EQ(Answers()[0].SerializeAsString(), Record(logCommon::SIG_DELETE_ACK).SerializeAsString());
}

TEST_F(Dispatcher, WithoutASendingStreamRequestsAreStillHandled) {
    // Must come before Start, because the app creates its streams while it is being constructed.
    bench.refuse.insert("LogCollectionPush");
    Start();
    EXPECT_TRUE(Zvf::cantlow::testing::captured("Failed to create sending stream (2)"));
    auto level = Record(logCommon::SIG_LOG_LEVEL);
    level.set_level(logCommon::SIG_LOG_TRACE);
    level.set_userid("bob");
    Deliver(level);
    EXPECT_EQ(ReadAll(config / "userID"), "bob");
    WriteAll(logs / "qzc.log", "old");
    Deliver(Record(logCommon::SIG_DELETE_LOGS));
    EXPECT_FALSE(fs::exists(logs / "qzc.log"));
    Deliver(Record(logCommon::SIG_REQUEST_LOGS));
    EXPECT_TRUE(Zvf::cantlow::testing::captured("Last part sent"));
    // With no stream to send on, an answer is left out and not reported as a failed send.
    EXPECT_FALSE(Zvf::cantlow::testing::captured("Error Sending Message"));
}

TEST_F(Dispatcher, FailedStreamsAndSendsAreLogged) {
    bench.refuse.insert("LogCollectionPull");
    Start();
    EXPECT_TRUE(Zvf::cantlow::testing::captured("Failed to create receiving stream (2)"));
    Push()->SetAvailable(false);
    EXPECT_TRUE(Zvf::cantlow::testing::captured("Sending Stream available: 0"));
    // Releases the first app's streams before the second Start creates streams of the same names.
    app.reset();
    // The second app needs its pull stream, or the ping below could not be delivered.
    bench.refuse.clear();
    Start();
    Push()->SetSendResult(QzcCommunication::STREAM_NOT_AVAILABLE);
    Deliver(Record(logCommon::SIG_PING));
    EXPECT_TRUE(Zvf::cantlow::testing::captured("Error Sending Message (8)"));
}

}  // namespace
