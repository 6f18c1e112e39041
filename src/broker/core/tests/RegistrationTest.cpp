// Registration results, the call-server connection's settings, extension
// mobility and the hosted client's channel state, against the call-control
// stand-in and the call server on loopback.
#include <algorithm>

#include "BrokerFixtures.h"
#include "sounds/SoundsAndAlerts.h"
#include "cantlow/Capture.h"

using namespace brokertest;
using tolq::qzc::QzCCBroker;
namespace capture = Zvf::cantlow::testing;

namespace {

// Keeps a history of what the broker reports, one list per kind of notification, so a test can
// look at the newest value or check that nothing came. The overrides take the mutex before they
// touch their list, so a notification may arrive on another thread than the test's.
struct Recorder : tolq::qzc::BrokerListener {
    std::mutex m;
    std::vector<bool> registrations;
    std::vector<bool> channel;
    std::vector<std::string> locales;
    std::vector<std::string> started;
    int resets = 0;
    std::vector<std::vector<tolq::qzc::CallInfo>> capabilities;
    void registrationStateChange(bool r) override {
        std::lock_guard<std::mutex> g(m);
        registrations.push_back(r);
    }
    void virtualChannelStateChange(bool up) override {
        std::lock_guard<std::mutex> g(m);
        channel.push_back(up);
    }
    void localeChange(std::string l) override {
        std::lock_guard<std::mutex> g(m);
        locales.push_back(l);
    }
    void ucClientReset() override {
        std::lock_guard<std::mutex> g(m);
        ++resets;
    }
    void callStarted(std::string id) override {
        std::lock_guard<std::mutex> g(m);
        started.push_back(id);
    }
    void capabilitesChanged(std::vector<tolq::qzc::CallInfo> calls) override {
        std::lock_guard<std::mutex> g(m);
        capabilities.push_back(calls);
    }
    // Copies the newest list out under the lock. An empty result has two meanings: no capabilities
    // were reported yet, or the last report held no calls.
    std::vector<tolq::qzc::CallInfo> lastCalls() {
        std::lock_guard<std::mutex> g(m);
        return capabilities.empty() ? std::vector<tolq::qzc::CallInfo>() : capabilities.back();
    }
};

// Index of the first journal entry starting with prefix at or after from; -1 when none.
int findFrom(const std::vector<std::string>& journal, const std::string& prefix, int from = 0) {
    // The result is an index into the whole journal, not an offset from the start position, so a
    // caller can go on with the index plus one. An entry shorter than the prefix compares unequal
    // and is passed over, and a start at or past the end gives -1.
    for (int i = from; i < static_cast<int>(journal.size()); ++i)
        if (journal[i].compare(0, prefix.size(), prefix) == 0) return i;
    return -1;
}

int countOf(const std::vector<std::string>& journal, const std::string& prefix) {
    // Uses the same prefix rule as findFrom, so "connect(" counts connects to whatever device but
    // leaves "disconnect()" out.
    return static_cast<int>(std::count_if(journal.begin(), journal.end(), [&](const std::string& e) {
        return e.compare(0, prefix.size(), prefix) == 0;
    }));
}

// Fills the three SecureString parameters of receivedConnectionInfo in tests that are about the
// address, the device name or the result.
const zvf::SecureString kNone;

}  // namespace

// ---------------------------------------------------------------- connect results

TEST_F(BrokerTest, ConnectResultTable) {
    // The component and the channel must exist before the table runs, because all rows but 46
    // reach the broker through messages delivered on the client stream.
    makeComponent();
    channelUp();
    struct Case {
        int code;
        // What receivedConnectionInfo hands back, which is not the library's code: 7, 22 and 56
        // are failures and still give 0, while 46 gives 1.
        int returned;
        // Connection state after the attempt. Success leaves 1, most failures leave 0, and result
        // 4 is the one row that ends in 2.
        int state;
        bool statusConnected;   // a VOSK_CONNECTED status went out
        bool enrolmentDemand;   // LSC_AUTH_REQUEST went out
        bool endpointReset;     // the endpoint asks for its certificates again
        bool connectFailedLine;
    } cases[] = {
        {0, 0, 1, true, false, false, false},  {7, 0, 0, false, false, true, true},
        {22, 0, 0, false, false, true, true},  {21, 0, 0, false, true, true, false},
        {27, 0, 0, false, true, true, false},  {46, 1, 0, false, false, false, false},
        {56, 0, 0, false, false, true, true},  {4, 0, 2, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("result " + std::to_string(c.code));
        // Fresh state: not registered, the endpoint holding a complete set.
        broker->changeConnectionState(0);
        // Forgets what the previous row collected, so the three messages below start a new set.
        // The set is still one piece short after them: the SRTP message further down completes it
        // and sets off the connect.
        component->resetConnectionInfo();
        for (auto& m : {configuration(NorvelParvoVC::VOSK, "127.0.0.1"),
                        configuration(NorvelParvoVC::DEVICENAME, "SEPCASE"),
                        configuration(NorvelParvoVC::CERTIFICATEFILESRESPONSE, "ctl-bytes")})
            clientStream()->deliver(encode(m));
        // Drops what the state change and the deliveries above may have sent, so the status and
        // enrolment checks see messages of this attempt alone.
        sendStream()->clearSent();
        capture::startCapture();
        // Must be set before the SRTP message or the direct call, since either of them connects at
        // once and takes the queued result.
        mrw::control::setNextConnectResult(manager, c.code);
        // Rows that go through the endpoint have no return value to look at, so they start from
        // the expected one. The comparison below therefore tests the broker's answer for 46 alone.
        int returned = c.returned;
        if (c.code == 46) {
            // Straight to the broker: the endpoint would set the helper and try again.
            returned = broker->receivedConnectionInfo("127.0.0.1", "SEPCASE", kNone, kNone, kNone, false);
        } else {
            // The last missing piece: with address, device name and certificate file already
            // delivered, this makes the endpoint call the broker, which connects and gets the
            // queued result.
            NorvelParvoVC::QZCCMessage srtp;
            srtp.set_type(NorvelParvoVC::SRTP_STRING);
            srtp.mutable_srtpstatus()->set_srtpstring("cert");
            srtp.mutable_srtpstatus()->set_srtpkey("key");
            clientStream()->deliver(encode(srtp));
        }
        // Looked up while the capture is still running, and kept in a variable for the checks that
        // follow.
        const bool failedLine =
            capture::captured("connect failed for " + mrw::ConnectionFailureCodeEnum::toString(c.code));
        capture::stopCapture();
        EXPECT_EQ(c.returned, returned);
        EXPECT_EQ(c.state, broker->getConnectionState());
        // One attempt can send several messages, so the whole list is searched, not just its end.
        // For result 21 this finds the enrolment request and no connected status.
        bool connected = false, enrolment = false;
        for (auto& m : sentMessages()) {
            if (m.type() == NorvelParvoVC::VOSK_STATUS && m.voskstatus().status() == NorvelParvoVC::VOSK_CONNECTED)
                connected = true;
            if (m.type() == NorvelParvoVC::CONFIGURATION &&
                m.configuration().type() == NorvelParvoVC::LSC_AUTH_REQUEST)
                enrolment = true;
        }
        EXPECT_EQ(c.statusConnected, connected);
        EXPECT_EQ(c.enrolmentDemand, enrolment);
        // Row 46 bypassed the endpoint and never delivered the SRTP message, so the endpoint's
        // attempt flag says nothing about that result. In the other rows a cleared flag means that
        // the endpoint starts over.
        if (c.code != 46) { EXPECT_EQ(c.endpointReset, !component->collected().connectionAttempted); }
        EXPECT_EQ(c.connectFailedLine, failedLine);
        if (c.code == 0) {
            EXPECT_EQ("SEPCASE", statusMessages().back().voskstatus().devicename());
            // Registered: a new device name disconnects first and registers nothing.
            EXPECT_EQ(0, broker->receivedConnectionInfo("127.0.0.1", "SEPOTHER", kNone, kNone, kNone, false));
            EXPECT_EQ(0, broker->getConnectionState());
        }
    }
}

TEST_F(BrokerTest, SecureModeDemandEndsTheProcess) {
    // The block runs in a child process, so the exit and the queued result stay there and the
    // remaining tests go on. The empty pattern accepts whatever is written to the error output;
    // what counts is exit status 0.
    EXPECT_EXIT(
        {
            mrw::control::setNextConnectResult(manager, 1);
            broker->receivedConnectionInfo("127.0.0.1", "SEPX", kNone, kNone, kNone, false);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BrokerTest, EmptyValuesOnlyLog) {
    mrw::control::clearJournal(manager);
    capture::startCapture();
    // The address and the device name are left empty in turn, as either one alone has to be enough
    // to stop the connect.
    EXPECT_EQ(0, broker->receivedConnectionInfo("", "SEPX", kNone, kNone, kNone, false));
    EXPECT_EQ(0, broker->receivedConnectionInfo("127.0.0.1", "", kNone, kNone, kNone, false));
    EXPECT_TRUE(capture::captured("trying to connect with an empty device name or tftp address so do nothing"));
    capture::stopCapture();
    // The return value 0 proves little, because a successful connect gives it too. The missing
    // journal entry and the unchanged state show that the library was not asked.
    EXPECT_EQ(-1, findFrom(mrw::control::journal(manager), "connect("));
    EXPECT_EQ(0, broker->getConnectionState());
}

// ---------------------------------------------------------------- call-server connection

class ConnectionOrderTest : public BrokerTest {
protected:
    // Two sets of video limits: the plain section, and one for the cameras it names. The 2000 here
    // comes back in the camera test as setMaxRxBandwidth(2000) for "HW Cam"; the 500 expected
    // there for other cameras is not set in this text.
    void writeConfig() override {
        folder->write("norvel.conf",
                      "[video]\nAllowedResolutions=640x480\napply_max_tx_bandwidth=false\n"
                      "[video_hw]\nAllowedCameras=HW Cam, Other Cam\nmax_rx_bandwidth=2000\n");
    }
};

TEST_F(ConnectionOrderTest, SettingsReachTheLibraryInAFixedOrder) {
    mrw::control::clearJournal(manager);
    mrw::control::setNextConnectResult(manager, 0);
    ASSERT_EQ(0, broker->receivedConnectionInfo("127.0.0.1,localhost", "SEPORDER", kNone, kNone, kNone, true));
    const auto journal = mrw::control::journal(manager);
    // Prefixes, not whole entries: those that end at the bracket or inside the value accept
    // whatever follows. Position matters as well, since the connect stands between the connection
    // settings and the video limits, which are applied after it.
    const char* order[] = {"setConnectionMode(2)",
                           "setHttpHelper(set)",
                           "setTftpAddress(127.0.0.1,localhost)",
                           "setTftpServers(127.0.0.1",
                           "setMoveAudioPortOnVideoCall(false)",
                           "setBfcpEnabled(false)",
                           "setLocalIpAddresses(127.0.0.1,,0)",
                           "setSkarnEnabled(false)",
                           "setSkarnClientModel(NorvelTolq)",
                           "setSkarnClientVersion(",
                           "setMacAddress(",
                           "connect(SEPORDER)",
                           "setResolutionWhiteList(",
                           "setMaxRxBandwidth(",
                           "setMaxRxCodec(",
                           "setMaxTxCodec("};
    // The search goes on behind the last match, so other entries may lie between two steps but a
    // swapped pair fails. With a match at 5 the next search starts at 6; a step found only before
    // that gives -1. A missing step leaves the position alone, so the later ones are still
    // checked.
    int at = 0;
    for (const char* step : order) {
        int found = findFrom(journal, step, at);
        EXPECT_GE(found, at) << "missing or out of order: " << step;
        if (found >= 0) at = found + 1;
    }
    // The software limits disable the transmit bandwidth.
    EXPECT_EQ(0, countOf(journal, "setMaxTxBandwidth("));
    // The comma-separated text has become a list of two. The first entry is compared by value, the
    // second is just counted.
    auto servers = broker->getVoskConnection().getTftpServers();
    ASSERT_EQ(2u, servers.size());
    EXPECT_EQ("127.0.0.1", servers[0]);
}

TEST_F(ConnectionOrderTest, UnresolvableNameStopsBeforeAnySetting) {
    mrw::control::clearJournal(manager);
    // The first server is usable, yet the bad second name stops the whole attempt. The broker
    // still answers 0, so the journal has to show that nothing was set.
    int result = broker->receivedConnectionInfo("127.0.0.1,no-such-host.invalid", "SEPX", kNone, kNone, kNone, false);
    EXPECT_EQ(0, result);
    const auto journal = mrw::control::journal(manager);
    EXPECT_EQ(-1, findFrom(journal, "setTftpAddress("));
    EXPECT_EQ(-1, findFrom(journal, "connect("));
    auto servers = broker->getVoskConnection().getTftpServers();
    // The list was filled up to the name that failed, so the good first server stays in it.
    ASSERT_EQ(1u, servers.size());
    EXPECT_EQ("127.0.0.1", servers[0]);
    // Asked directly, the connection reports the failure as 7. The broker turns that code into a
    // return value of 0, as in the row for 7 of the connect result table.
    EXPECT_EQ(7, broker->getVoskConnection().connectToDevice("no-such-host.invalid", "SEPX", manager));
}

TEST_F(ConnectionOrderTest, CameraChoosesItsLimitsOnlyWithoutABenchmarkScore) {
    // The first two rows differ in letter case alone: "HW Cam" is on the configured list and gets
    // 2000, "hw cam" is not and gets 500. The third has a cached score of 0, which already counts
    // as a score, so the camera changes no limits; -1 means there is none.
    struct Case {
        std::string camera;
        int cachedScore;
        std::string kind;
        bool applied;
        std::string rxBandwidth;
    } cases[] = {
        {"HW Cam", -1, "hardware_Encoding", true, "setMaxRxBandwidth(2000)"},
        {"hw cam", -1, "software_Encoding", true, "setMaxRxBandwidth(500)"},
        {"HW Cam", 0, "hardware_Encoding", false, ""},
    };
    mrw::control::setNextConnectResult(manager, 0);
    // Connecting applies video limits too, so it is done once up front and the journal is cleared
    // in each row. What remains there comes from the camera change.
    ASSERT_EQ(0, broker->receivedConnectionInfo("127.0.0.1", "SEPCAM", kNone, kNone, kNone, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera + " score " + std::to_string(c.cachedScore));
        broker->setCachedTolqCPUScore(c.cachedScore);
        mrw::control::clearJournal(manager);
        broker->setCameraDevice(c.camera);
        auto journal = mrw::control::journal(manager);
        // Index 0, not just present: the device has to be set before the limits that go with it.
        EXPECT_EQ(0, findFrom(journal, "setCaptureDevice(" + c.camera + ")"));
        EXPECT_EQ(c.applied, findFrom(journal, "setResolutionWhiteList(") >= 0);
        if (c.applied) { EXPECT_GE(findFrom(journal, c.rxBandwidth), 0); }
    }
    // With the first control switched off there is nothing to set a camera on. The call then
    // leaves the journal empty, and the getter answers with a fixed text, not a device name.
    mrw::control::setControlsAvailable(manager, false, true, true);
    mrw::control::clearJournal(manager);
    broker->setCameraDevice("HW Cam");
    EXPECT_TRUE(mrw::control::journal(manager).empty());
    EXPECT_EQ("NoVideoControl", broker->getCameraDevice());
}

TEST_F(BrokerTest, DisconnectWithoutManagerStillCompletes) {
    // Declared outside the inner block because the connection keeps a pointer to it, so it has to
    // outlive the connection.
    struct Observer : tolq::qzc::VoskConnectionObserver {
        int completes = 0;
        void disconnectComplete() override { ++completes; }
    } observer;
    {
        // This connection was never given a manager. Both ways of disconnecting must still report
        // completion, or a caller waiting for it would hang. The block destroys the connection
        // before the counter is read.
        tolq::qzc::VoskConnection connection(&observer, broker.get());
        connection.disconnect();
        connection.queueDisconnect();
    }
    EXPECT_EQ(2, observer.completes);
}

// ---------------------------------------------------------------- extension mobility

class RegisteredTest : public BrokerTest {
protected:
    // The order matters: the server needs its port before anything can register, and the recorder
    // is added before registering so that it hears the first registration. The line number 4711 is
    // the directory number a later test expects.
    void SetUp() override {
        BrokerTest::SetUp();
        server.reset(new CallServer({"--line", "4711", "--label", "Desk"}));
        ASSERT_GT(server->port(), 0);
        makeComponent();
        channelUp();
        broker->addListener(&recorder);
        registerWithServer(*server);
    }
    // The recorder leaves while the broker still exists, and the server goes last so that it is
    // there while the broker shuts down.
    void TearDown() override {
        broker->removeListener(&recorder);
        BrokerTest::TearDown();
        server.reset();
    }
    // Waits until the library's events are handled, so the broker knows the call when the id comes
    // back. If no call could be made, the test is marked as failed and the id is empty.
    std::string incomingCall(bool video = false) {
        auto call = mrw::control::incomingCall(manager, "5551234", "Alice", video);
        EXPECT_TRUE(call);
        EXPECT_TRUE(mrw::control::waitForEvents(manager));
        return call ? call->getCallId() : std::string();
    }
    std::unique_ptr<CallServer> server;
    Recorder recorder;
};

TEST_F(RegisteredTest, RegistrationReportsDeviceAndDirectoryNumber) {
    // The directory number arrives some time after the registration itself, so the test polls for
    // it. The emptiness check has to come first, as back() needs at least one message.
    ASSERT_TRUE(waitFor([&] {
        auto s = statusMessages();
        return !s.empty() && s.back().voskstatus().directorynumber() == "4711";
    }));
    auto last = statusMessages().back().voskstatus();
    EXPECT_EQ(NorvelParvoVC::VOSK_CONNECTED, last.status());
    EXPECT_EQ("SEPBROKER01", last.devicename());
    // The configuration is kept in the storage folder, made on a fresh machine.
    std::ifstream stored(folder->path() + "/Norvel/Orvaine/Virtualisation/SEPBROKER01.cnf.xml");
    EXPECT_TRUE(stored.is_open());
    EXPECT_TRUE(broker->isRegistered());
    EXPECT_TRUE(broker->isDeviceInService());
    EXPECT_TRUE(broker->isLineInService());
    // An unchanged line sends no further status; a changed one does.
    sendStream()->clearSent();
    mrw::control::setLineRegistered(manager, true);
    // Without this wait the check for no messages could pass just because the event had not been
    // handled yet.
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    EXPECT_TRUE(statusMessages().empty());
    mrw::control::setLineRegistered(manager, false);
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    EXPECT_EQ("", broker->getDirectoryNumber());
}

TEST_F(RegisteredTest, ExtensionMobilityTransitions) {
    // The steps form one story and cannot be reordered: each starts from the state, the user and
    // possibly the call that the one before left behind.
    struct Step {
        const char* what;
        std::function<void()> act;
        int state;
        bool loggedIn;
        std::vector<std::string> libraryCalls;  // login/logout entries of the journal, in order
    };
    // Captured by reference, so the call started in one step can be hung up in the next.
    std::string callId;
    // State 4 is a login waiting for a call to end, 5 a logout doing so, and 1 and 0 are
    // registered and not. While something waits, the old session still counts as logged in: during
    // cy's wait it is bob's, and his logout comes first once the call ends.
    std::vector<Step> steps = {
        {"login", [&] { broker->receivedExtensionMobilityCredentials("ann", "pw1"); }, 1, true,
         {"extensionMobilityLogin(VEMann,SEPBROKER01,ann)"}},
        {"same credentials again: no logout", [&] { broker->receivedExtensionMobilityCredentials("ann", "pw1"); }, 1,
         true, {"extensionMobilityLogin(VEMann,SEPBROKER01,ann)"}},
        {"another user: logout first",
         [&] { broker->receivedExtensionMobilityCredentials("bob", "pw2"); }, 1, true,
         {"extensionMobilityLogout(SEPBROKER01,ann)", "extensionMobilityLogin(VEMbob,SEPBROKER01,bob)"}},
        {"credentials during a call wait", [&] {
             callId = incomingCall();
             broker->receivedExtensionMobilityCredentials("cy", "pw3");
         }, 4, true, {}},
        {"the call ends: the waiting login runs", [&] {
             mrw::control::remoteHangUp(manager, callId);
             ASSERT_TRUE(mrw::control::waitForEvents(manager));
         }, 1, true, {"extensionMobilityLogout(SEPBROKER01,bob)", "extensionMobilityLogin(VEMcy,SEPBROKER01,cy)"}},
        {"channel down during a call: logout waits", [&] {
             callId = incomingCall();
             for (auto* s : {sendStream(), settingsStream(), clientStream()}) s->setAvailable(false);
         }, 5, true, {}},
        {"the call ends: logout, then unregistered", [&] {
             mrw::control::remoteHangUp(manager, callId);
             ASSERT_TRUE(mrw::control::waitForEvents(manager));
         }, 0, false, {"extensionMobilityLogout(SEPBROKER01,cy)", "disconnect()"}},
    };
    for (Step& s : steps) {
        SCOPED_TRACE(s.what);
        mrw::control::clearJournal(manager);
        s.act();
        EXPECT_EQ(s.state, broker->getConnectionState());
        EXPECT_EQ(s.loggedIn, broker->isEmLoggedIn());
        std::vector<std::string> seen;
        // The journal also holds other library calls, so just the mobility calls and the
        // disconnect are kept. Comparing the whole list then checks their order and that there are
        // no extra ones.
        for (auto& e : mrw::control::journal(manager))
            if (e.find("extensionMobility") == 0 || e == "disconnect()") seen.push_back(e);
        EXPECT_EQ(s.libraryCalls, seen);
    }
    // The last step left the broker unregistered, and a login asked for in that state answers 3.
    EXPECT_EQ(3, broker->extensionMobilityLogin());
}

// The logout that waited for the call fails (for good): the broker still leaves
// the waiting state, forgets the session and unregisters, since the channel is down.
TEST_F(RegisteredTest, FailedDeferredLogoutStillUnregistersOnChannelDown) {
    broker->receivedExtensionMobilityCredentials("ann", "pw1");
    ASSERT_TRUE(broker->isEmLoggedIn());
    std::string callId = incomingCall();
    for (auto* s : {sendStream(), settingsStream(), clientStream()}) s->setAvailable(false);
    ASSERT_EQ(5, broker->getConnectionState());

    // The call server has ended the session by itself: every logout now fails.
    ASSERT_EQ(mrw::ExtensionMobilityFailureCodeEnum::eNoError,
              manager->extensionMobilityLogout("SEPBROKER01", "ann", mrw::SecureString(std::string()), 0));
    // Cleared after the direct logout, which went past the broker and left it believing that ann
    // is logged in. The journal now shows what the broker does by itself.
    mrw::control::clearJournal(manager);
    mrw::control::remoteHangUp(manager, callId);
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    // Polled, unlike the state after the successful logout in the transitions test, because
    // handling the events does not yet mean that the broker has finished with the failing logout.
    EXPECT_TRUE(waitFor([&] { return broker->getConnectionState() == 0; })) << broker->getConnectionState();
    EXPECT_FALSE(broker->isEmLoggedIn());
    EXPECT_FALSE(broker->isRegistered());
    EXPECT_NE(-1, findFrom(mrw::control::journal(manager), "disconnect()"));
}

TEST_F(RegisteredTest, PreferredHeadDropsAWaitingLogin) {
    std::string callId = incomingCall();
    broker->receivedExtensionMobilityCredentials("ann", "pw");
    EXPECT_EQ(4, broker->getConnectionState());
    QzsMessage head;
    head.set_ucclientispreferredhead(true);
    // Takes the waiting login back: the state returns from 4 to 1 while the call is still going
    // on, and listeners get a client reset.
    settingsStream()->deliver(encode(head));
    EXPECT_EQ(1, broker->getConnectionState());
    EXPECT_GE(recorder.resets, 1);
    // With the flag set, credentials during a call are only kept.
    broker->receivedExtensionMobilityCredentials("bob", "pw");
    EXPECT_EQ(1, broker->getConnectionState());
    mrw::control::clearJournal(manager);
    mrw::control::remoteHangUp(manager, callId);
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    // Neither ann's dropped login nor bob's stored credentials may reach the library when the call
    // ends.
    EXPECT_EQ(-1, findFrom(mrw::control::journal(manager), "extensionMobilityLogin"));
}

TEST_F(RegisteredTest, ChannelDownWithoutCallsUnregisters) {
    ASSERT_TRUE(broker->isVirtualChannelUp());
    // The recorder was already listening when the fixture registered, so old entries would satisfy
    // the emptiness check below.
    recorder.registrations.clear();
    for (auto* s : {sendStream(), settingsStream(), clientStream()}) s->setAvailable(false);
    EXPECT_FALSE(broker->isVirtualChannelUp());
    EXPECT_EQ(0, broker->getConnectionState());
    EXPECT_EQ("unknown", broker->getUcClientName());
    ASSERT_FALSE(recorder.registrations.empty());
    EXPECT_FALSE(recorder.registrations.back());
    ASSERT_FALSE(recorder.channel.empty());
    EXPECT_FALSE(recorder.channel.back());
    // A second "down" finds nothing registered and only logs.
    mrw::control::clearJournal(manager);
    broker->virtualChannelStateChange(false);
    EXPECT_EQ(-1, findFrom(mrw::control::journal(manager), "disconnect()"));
}

TEST_F(RegisteredTest, ChannelDownDuringACallKeepsTheRegistration) {
    std::string callId = incomingCall();
    broker->answer(callId);
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    ASSERT_TRUE(broker->getHasActiveCalls());
    for (auto* s : {sendStream(), settingsStream(), clientStream()}) s->setAvailable(false);
    // State 1 and not the 5 of the mobility tests: nobody is logged in here, so there is no logout
    // to wait for and the registration just stays until the call is over.
    EXPECT_EQ(1, broker->getConnectionState());
    // The last call ending while the channel is down unregisters.
    mrw::control::remoteHangUp(manager, callId);
    ASSERT_TRUE(mrw::control::waitForEvents(manager));
    EXPECT_TRUE(waitFor([&] { return broker->getConnectionState() == 0; }));
}

TEST_F(RegisteredTest, NotAuthenticatedUnregistersAndForgetsCertificates) {
    QzsMessage m;
    m.mutable_authenticationinfo()->set_authenticationstatus(NOT_AUTHENTICATED);
    settingsStream()->deliver(encode(m));
    EXPECT_EQ(0, broker->getConnectionState());
    // Unregistering alone is not enough: the endpoint must drop its collected certificate file
    // too, so that it has to be delivered again.
    EXPECT_FALSE(component->collected().ctlReceived);
}

// ---------------------------------------------------------------- volumes and ringtones

TEST_F(BrokerTest, RingerVolumeIsClampedAndRingtoneTextsMapExactly) {
    // Values outside 0 to 100 move to the nearer end, so 150 becomes 100 and -20 becomes 0. That
    // leaves -1 free as the answer when the ringer control is missing.
    struct RingerCase {
        int given, applied;
    } ringer[] = {{150, 100}, {-20, 0}, {35, 35}};
    for (auto& c : ringer) {
        broker->setRingerVolume(c.given);
        EXPECT_EQ(c.applied, broker->getRingerVolume()) << c.given;
    }
    mrw::control::setControlsAvailable(manager, true, true, false);
    EXPECT_EQ(-1, broker->getRingerVolume());

    EXPECT_EQ("ringer.wav", broker->getPersonalRingtone());
    broker->setPersonalRingtone("Chime");
    EXPECT_EQ("Chime", broker->getPersonalRingtone());
    EXPECT_EQ("Chime", broker->getSoundsAndAlerts()->getPersonalRingtone());

    // The same text goes to both setters, and each knows one exact spelling. "True" follows "true"
    // on purpose of order: mute is on by then, so the row shows that an unknown text switches it
    // off and does not leave it as it was.
    struct FlagCase {
        std::string text;
        bool mute, dnd;
    } flags[] = {{"true", true, false}, {"True", false, false}, {"1", false, false},
                 {"DoNotDisturbSelected", false, true}};
    for (auto& f : flags) {
        broker->setMuteRingtones(f.text);
        broker->setDNDState(f.text);
        EXPECT_EQ(f.mute, broker->getSoundsAndAlerts()->getMuteRingtones()) << f.text;
        EXPECT_EQ(f.dnd, broker->getSoundsAndAlerts()->getDNDState()) << f.text;
    }
}

TEST_F(RegisteredTest, StoredVolumeIsAppliedAgainAfterRegistration) {
    EXPECT_TRUE(broker->setVolume(70));
    EXPECT_EQ(70, manager->getDefaultVolume());
    EXPECT_EQ(70, broker->getSavedVolume());
    // Empty values unregister here because a registration exists; without one they are merely
    // logged, as in EmptyValuesOnlyLog.
    broker->receivedConnectionInfo("", "", kNone, kNone, kNone, false);  // unregisters
    ASSERT_EQ(0, broker->getConnectionState());
    // Lets events from the disconnect finish before the journal is cleared, so the volume entry
    // found later belongs to the new registration.
    mrw::control::waitForEvents(manager);
    mrw::control::clearJournal(manager);
    registerWithServer(*server);
    EXPECT_GE(findFrom(mrw::control::journal(manager), "setDefaultVolume(70)"), 0);
}

TEST_F(ConnectionOrderTest, ServerWithoutARouteDoesNotHoldTheCaller) {
    // Only loopback exists here: there is no local address towards this server.
    broker->getVoskConnection().setLocalAddressAttempts(3);
    mrw::control::clearJournal(manager);
    mrw::control::setNextConnectResult(manager, 0);
    // A steady clock, so a change of the system time cannot distort the measured wait.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, broker->receivedConnectionInfo("10.255.0.1", "SEPNOROUTE", kNone, kNone, kNone, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const auto journal = mrw::control::journal(manager);
    EXPECT_EQ(-1, findFrom(journal, "setLocalIpAddresses("));
    EXPECT_GE(findFrom(journal, "connect(SEPNOROUTE)"), 0);
}

TEST_F(BrokerTest, RepeatedConnectionInfoWhileRegistered) {
    // Each row registers SEPSAME, sets the registration status and sends connection info again.
    // With status 2, "sepsame" counts as the same device despite its case, and a longer server
    // list changes nothing. Another device name disconnects without connecting anew; status 6 does
    // both.
    struct Case {
        const char* what;
        int registrationStatus;
        std::string address, device;
        int state;
        bool disconnected, connectedAgain;
    } cases[] = {
        {"same user already connected", 2, "127.0.0.1,127.0.0.2", "sepsame", 1, false, false},
        {"other device", 2, "127.0.0.1", "SEPOTHER", 0, true, false},
        {"terminated connection", 6, "127.0.0.1", "SEPSAME", 1, true, true},
        {"no status: disconnect", 0, "127.0.0.1", "SEPSAME", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mrw::control::setNextConnectResult(manager, 0);
        broker->setRegistrationState(0);
        ASSERT_EQ(0, broker->receivedConnectionInfo("127.0.0.1", "SEPSAME", kNone, kNone, kNone, false));
        ASSERT_EQ(1, broker->getConnectionState());
        broker->setRegistrationState(c.registrationStatus);
        mrw::control::clearJournal(manager);
        // The first connect used up the earlier result, so the row that connects a second time
        // needs another one.
        mrw::control::setNextConnectResult(manager, 0);
        EXPECT_EQ(0, broker->receivedConnectionInfo(c.address, c.device, kNone, kNone, kNone, false));
        auto journal = mrw::control::journal(manager);
        EXPECT_EQ(c.state, broker->getConnectionState());
        EXPECT_EQ(c.disconnected, findFrom(journal, "disconnect()") >= 0);
        EXPECT_EQ(c.connectedAgain, findFrom(journal, "connect(") >= 0);
        // Unregisters what a row left connected, so the next one can register SEPSAME from the
        // start.
        broker->receivedConnectionInfo("", "", kNone, kNone, kNone, false);
    }
    // A reconnect repeats only the server list and the connect.
    mrw::control::clearJournal(manager);
    mrw::control::setNextConnectResult(manager, 0);
    // Works from the remembered servers and device name although nothing is registered any more.
    // Finding the two entries at 0 and 1 shows that no other setting was repeated before the
    // connect.
    EXPECT_EQ(0, broker->getVoskConnection().reconnectToDevice());
    auto journal = mrw::control::journal(manager);
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(0, findFrom(journal, "setTftpServers("));
    EXPECT_EQ(1, findFrom(journal, "connect(SEPSAME)"));
}
