/*
 * Drives the library through its public interface, with the tests playing both the host and the
 * far end of a call. The fixture joins a manager to a scripted downloader, storage in memory and
 * an observer that records events as text. Events arrive on another thread, so tests call
 * waitForEvents before they read the record, and take empties it between phases. Tests that need
 * calls begin with registerDevice. The preview tests add threads and locks of their own to pin
 * down when a removal may return, and the last test steers the library over a Unix socket.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "cantlow/Capture.h"
#include "morrow/CallControl.h"
#include "morrow/Control.h"
#include "morrow/VideoSource.h"
#include "morrow/testing/HostHelpers.h"

using namespace mrw;

namespace {

// The tests rely on these values: the line name 1001 in the recorded events, the label and number,
// and the pilot 8000 for voicemail. It asks for neither a security mode nor enrolment, so a
// connect that gets it returns 0.
const char* kConfig =
    "<device><deviceName>SEPTEST</deviceName><lines><line><name>1001</name><label>Alice</label>"
    "<number>+15551001</number></line></lines><voiceMailPilot>8000</voiceMailPilot></device>";

// Answers every GET from a table keyed by URL; unknown URLs cannot connect.
struct FakeHttp : mrwtest::GetOnlyHttp {
    // The transfer's outcome and the HTTP status are separate: a 404 is a completed transfer, so
    // it has the result eOk with status 404.
    struct Answer {
        HttpResponse result;
        long status;
        std::string body;
    };
    std::map<std::string, Answer> answers;
    std::vector<std::string> urls;
    HttpResponse get(const std::string& url, std::string& response, long& status) override {
        // Recorded before the lookup, so requests that fail are listed too and tests can check
        // which servers were tried, and in what order.
        urls.push_back(url);
        auto it = answers.find(url);
        if (it == answers.end()) return HttpResponseEnum::eCouldNotConnect;
        status = it->second.status;
        // A failed transfer leaves the caller's response untouched, while the status is set for
        // each URL found in the table.
        if (it->second.result == HttpResponseEnum::eOk) response = it->second.body;
        return it->second.result;
    }
};

using mrwtest::MemoryStorage;

// One object serves as both observers, so call events and ring events land in one list and their
// relative order can be checked.
struct Recorder : CC_Observer, Media_Observer {
    // Guards events, which callbacks extend while the test thread may be taking them.
    std::mutex m;
    std::vector<std::string> events;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(s);
    }
    void onDeviceEvent(CC_DeviceEvent e, CC_DevicePtr, CC_DeviceInfoPtr info) override {
        // The text holds raw numbers: "device 3 service 1" is evServiceStateChanged with service
        // state 1.
        add("device " + std::to_string(e) + " service " + std::to_string(info->getServiceState()));
    }
    void onLineEvent(CC_LineEvent e, CC_LinePtr, CC_LineInfoPtr info) override {
        // Uses the line's name, 1001 in the test configuration, not its label.
        add("line " + std::to_string(e) + (info->isRegistered() ? " registered " : " unregistered ") +
            info->getName());
    }
    void onCallEvent(CC_CallEvent e, CC_CallPtr call, CC_CallInfoPtr info) override {
        // The state comes from the info handed over with the event. The call itself may have moved
        // on before the event is delivered, and the record would then show the wrong step.
        add("call " + call->getCallId() + " " + std::to_string(e) + " " +
            CC_CallStateEnum::toString(info->getCallState()));
    }
    void onRingStart(CC_CallPtr) override { add("ring start"); }
    void onRingStop(CC_CallPtr) override { add("ring stop"); }
    // Swaps the list out under the lock, so it returns what was recorded since the last call and
    // leaves nothing for the next check.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
};

class MorrowTest : public ::testing::Test {
protected:
    // The HTTP and storage helpers are made here but not yet handed to the manager; connect does
    // that, which lets a test try connecting without them.
    void SetUp() override {
        manager = CallControlManager::create(false, nullptr);
        http = std::make_shared<FakeHttp>();
        storage = std::make_shared<MemoryStorage>();
        manager->addCCObserver(&recorder);
        manager->setMediaObserver(&recorder);
        control::setConfigServer(manager, "http", 6970);
    }
    // Members are destroyed in reverse order, which would end the recorder before the manager that
    // holds its address. Resetting the manager here lets it go while the recorder still exists.
    void TearDown() override { manager.reset(); }

    // The key must equal the URL the library builds from scheme, server, port and device name.
    // Serving again for the same server replaces the earlier answer.
    void serve(const std::string& server, HttpResponse r, long status, const std::string& body) {
        http->answers["http://" + server + ":6970/SEPTEST.cnf.xml"] = {r, status, body};
    }
    // Returns the library's failure code, with 0 for success. It sets the helpers and the server
    // list each time, so a test may call it repeatedly with different answers.
    int connect() {
        manager->setHttpHelper(http);
        manager->setStorageHelper(storage);
        manager->setTftpServers({"127.0.0.1"});
        return manager->connect(0, "SEPTEST", "", true, nullptr);
    }
    void registerDevice() {
        serve("127.0.0.1", HttpResponseEnum::eOk, 200, kConfig);
        ASSERT_EQ(0, connect());
        ASSERT_TRUE(control::waitForEvents(manager));
        // Drops the events of the registration itself, so a test's expected list starts with its
        // own actions.
        recorder.take();
    }

    CallControlManagerPtr manager;
    std::shared_ptr<FakeHttp> http;
    std::shared_ptr<MemoryStorage> storage;
    Recorder recorder;
};

// Checks the journal's text form: lists are joined with commas, a resolution is written as in
// 640x480, and an empty address leaves nothing between its commas.
TEST_F(MorrowTest, JournalKeepsSettingsInCallOrder) {
    manager->setFeatureList({26, 13});
    manager->setConnectionMode(2);
    manager->setTftpAddress("callserver,backup");
    manager->setTftpServers({"127.0.0.1", "127.0.0.2"});
    manager->setMoveAudioPortOnVideoCall(false);
    manager->setLocalIpAddresses("127.0.0.1", "", 0);
    manager->setResolutionWhiteList({Resolution(640, 480), Resolution(1280, 720)});
    manager->setMaxRxCodec(true, 31, 3600, 108000, 2000, -1, -1);
    // The first entry comes from SetUp, which sets the media observer. Adding the call observer
    // and setting the configuration server there leave no entry.
    std::vector<std::string> expected = {"setMediaObserver(set)",
                                         "setFeatureList(26,13)",
                                         "setConnectionMode(2)",
                                         "setTftpAddress(callserver,backup)",
                                         "setTftpServers(127.0.0.1,127.0.0.2)",
                                         "setMoveAudioPortOnVideoCall(false)",
                                         "setLocalIpAddresses(127.0.0.1,,0)",
                                         "setResolutionWhiteList(640x480,1280x720)",
                                         "setMaxRxCodec(true,31,3600,108000,2000,-1,-1)"};
    EXPECT_EQ(expected, control::journal(manager));
    control::clearJournal(manager);
    EXPECT_TRUE(control::journal(manager).empty());
}

// Runs a table of download outcomes through connect. Both the transfer result and the HTTP status
// matter: a completed transfer with status 500 gives the same code as a refused connection, while
// 404 has a code of its own.
TEST_F(MorrowTest, ConnectFailuresMapToCodes) {
    struct Case {
        const char* what;
        HttpResponse result;
        long status;
        const char* body;
        int code;
    } cases[] = {
        {"not found", HttpResponseEnum::eOk, 404, "missing", ConnectionFailureCodeEnum::eConfigNotFound},
        {"server error", HttpResponseEnum::eOk, 500, "oops", ConnectionFailureCodeEnum::eConfigFetchFailed},
        {"not a device document", HttpResponseEnum::eOk, 200, "<html/>", ConnectionFailureCodeEnum::eConfigInvalid},
        {"closed port", HttpResponseEnum::eCouldNotConnect, 0, "", ConnectionFailureCodeEnum::eConfigFetchFailed},
        {"time-out", HttpResponseEnum::eTimedOut, 0, "", ConnectionFailureCodeEnum::eConfigFetchTimedOut},
        {"cancelled", HttpResponseEnum::eAborted, 0, "", ConnectionFailureCodeEnum::eConfigFetchCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve("127.0.0.1", c.result, c.status, c.body);
        EXPECT_EQ(c.code, connect());
        // A failed connect must not leave a device behind, or the next case would start from a
        // different state.
        EXPECT_FALSE(manager->getActiveDevice());
    }
    // Covers the "<html/>" case too: a body that arrives with status 200 but is no device document
    // is not stored.
    EXPECT_TRUE(storage->files.empty());
}

// Supplies one missing piece at a time, which fixes the order of the checks: storage first, then
// the HTTP helper, then the server list.
TEST_F(MorrowTest, ConnectNeedsHelpersAndServers) {
    manager->setTftpServers({"127.0.0.1"});
    EXPECT_EQ(ConnectionFailureCodeEnum::eRequireStorageHelper, manager->connect(0, "SEPTEST", "", true, nullptr));
    manager->setStorageHelper(storage);
    EXPECT_EQ(ConnectionFailureCodeEnum::eNoHttpHelper, manager->connect(0, "SEPTEST", "", true, nullptr));
    manager->setHttpHelper(http);
    manager->setTftpServers({});
    EXPECT_EQ(ConnectionFailureCodeEnum::eNoTftpServer, manager->connect(0, "SEPTEST", "", true, nullptr));
    // The three refusals came before any download was tried.
    EXPECT_TRUE(http->urls.empty());
    // The server list is still empty here, so without the forced result this connect would give
    // eNoTftpServer again.
    control::setNextConnectResult(manager, 56);
    EXPECT_EQ(56, manager->connect(0, "SEPTEST", "", true, nullptr));
}

// The first server has no answer in the table and so cannot connect, which makes the library go on
// to the second.
TEST_F(MorrowTest, ConnectTriesServersInOrderAndStoresConfig) {
    serve("127.0.0.2", HttpResponseEnum::eOk, 200, kConfig);
    manager->setHttpHelper(http);
    manager->setStorageHelper(storage);
    // The second entry names its own port. The URL expected below has :6970 once, so the default
    // port is added only to an entry without one.
    manager->setTftpServers({"127.0.0.1", "127.0.0.2:6970"});
    ASSERT_EQ(0, manager->connect(0, "SEPTEST", "", true, nullptr));
    EXPECT_EQ((std::vector<std::string>{"http://127.0.0.1:6970/SEPTEST.cnf.xml",
                                        "http://127.0.0.2:6970/SEPTEST.cnf.xml"}),
              http->urls);
    // The configuration is stored unchanged, under the file name from the URL and not under the
    // bare device name.
    EXPECT_EQ(kConfig, storage->files["SEPTEST.cnf.xml"]);
    ASSERT_TRUE(control::waitForEvents(manager));
    // The device comes into service before its line registers. The 4 is
    // evRegistrationStateChanged, numbered among line events.
    EXPECT_EQ((std::vector<std::string>{"device 3 service 1", "line 4 registered 1001"}), recorder.take());
    CC_DevicePtr device = manager->getActiveDevice();
    ASSERT_TRUE(device);
    CC_DeviceInfoPtr info = device->getDeviceInfo();
    ASSERT_EQ(1u, info->getLines().size());
    CC_LineInfoPtr line = info->getLines()[0]->getLineInfo();
    EXPECT_EQ("Alice", line->getLabel());
    EXPECT_EQ("+15551001", line->getNumber());
    EXPECT_EQ(ConnectionStatusEnum::eReady, manager->getConnectionStatus());
}

// The configuration alone can stop a connect: security mode 2 asks for a restart in secure mode,
// and a required enrolment is refused while storage holds no certificate.
TEST_F(MorrowTest, SecureModeAndCertificateEnrolmentFromConfig) {
    serve("127.0.0.1", HttpResponseEnum::eOk, 200, "<device><deviceSecurityMode>2</deviceSecurityMode></device>");
    EXPECT_EQ(ConnectionFailureCodeEnum::eSecureModeRestartRequired, connect());
    serve("127.0.0.1", HttpResponseEnum::eOk, 200, "<device><capfRequired>true</capfRequired></device>");
    EXPECT_EQ(ConnectionFailureCodeEnum::eCapfEnrolmentRequired, connect());
    // The manager shares this storage object, so the certificate set here is found by the next
    // connect with the same configuration, which then succeeds.
    storage->lsc = LocalCryptographicData("CERT", SecureString("KEY"));
    EXPECT_EQ(0, connect());
}

// Follows one call from ringing to its end and checks that its capabilities change with its state:
// it can be answered but not held while ringing, held once connected, and resumed once held.
TEST_F(MorrowTest, IncomingCallRingsAnswersAndEnds) {
    registerDevice();
    CC_CallPtr call = control::incomingCall(manager, "2002", "Bob");
    ASSERT_TRUE(call);
    CC_CallInfoPtr info = call->getCallInfo();
    EXPECT_EQ(CC_CallStateEnum::RINGIN, info->getCallState());
    EXPECT_TRUE(info->hasCapability(CC_CallCapabilityEnum::canAnswerCall));
    EXPECT_FALSE(info->hasCapability(CC_CallCapabilityEnum::canHold));
    EXPECT_EQ("Bob", info->getRemoteParties().at(0).getName());
    EXPECT_FALSE(call->hold(0));  // not connected yet

    ASSERT_TRUE(call->answerCall(3));
    EXPECT_EQ(CC_CallStateEnum::CONNECTED, call->getCallInfo()->getCallState());
    EXPECT_TRUE(call->getCallInfo()->hasCapability(CC_CallCapabilityEnum::canHold));
    EXPECT_TRUE(call->hold(0));
    EXPECT_TRUE(call->getCallInfo()->hasCapability(CC_CallCapabilityEnum::canResume));
    EXPECT_TRUE(call->resume(4));
    // The far end hangs up here, so the call ends without endCall from the host.
    EXPECT_TRUE(control::remoteHangUp(manager, call->getCallId()));
    ASSERT_TRUE(control::waitForEvents(manager));
    const std::string id = call->getCallId();
    // Event 19 announces the call, 4 reports each change of state and 1 ends it. Ringing starts
    // after the RINGIN event and stops before CONNECTED is reported. The refused hold left no
    // event.
    EXPECT_EQ((std::vector<std::string>{"call " + id + " 19 RINGIN", "call " + id + " 4 RINGIN", "ring start",
                                        "ring stop", "call " + id + " 4 CONNECTED", "call " + id + " 4 HOLD",
                                        "call " + id + " 4 CONNECTED", "call " + id + " 4 ONHOOK",
                                        "call " + id + " 1 ONHOOK"}),
              recorder.take());
    EXPECT_TRUE(manager->getActiveDevice()->getDeviceInfo()->getCalls().empty());
    EXPECT_FALSE(call->endCall());  // already gone
}

// Takes an outgoing call through dialling, the far end's answer, digits and muting, then makes one
// operation fail on demand.
TEST_F(MorrowTest, OutgoingCallAndForcedResults) {
    registerDevice();
    CC_CallPtr call = manager->getActiveDevice()->createCall();
    ASSERT_TRUE(call);
    // 0x7u is simply 7: the handle is "0x" followed by five more characters.
    EXPECT_EQ(0x7u, call->getCallHandle().size());
    EXPECT_EQ("0x", call->getCallHandle().substr(0, 2));
    ASSERT_TRUE(call->originateCall(0, "3003"));
    EXPECT_EQ(CC_CallStateEnum::RINGOUT, call->getCallInfo()->getCallState());
    EXPECT_EQ(CC_CallDirectionEnum::eOutgoing, call->getCallInfo()->getCallDirection());
    EXPECT_TRUE(control::remoteAnswer(manager, call->getCallId()));
    EXPECT_TRUE(call->sendDigit('5'));
    // Digits are passed as characters; 'x' is not a dialling character and is refused.
    EXPECT_FALSE(call->sendDigit('x'));
    EXPECT_TRUE(call->muteAudio());
    EXPECT_TRUE(call->getCallInfo()->hasCapability(CC_CallCapabilityEnum::canUnmuteAudio));
    // Forces the next hold to fail. The call must then stay CONNECTED, since a refused operation
    // may not change its state.
    control::setNextCallOperationResult(manager, "hold", false);
    EXPECT_FALSE(call->hold(0));
    EXPECT_EQ(CC_CallStateEnum::CONNECTED, call->getCallInfo()->getCallState());
    EXPECT_TRUE(call->hold(0));  // the forced result was used once
    EXPECT_TRUE(call->endCall());
}

// Checks which operations each state allows, through ringing, video, hold by the far end, redial
// and voicemail.
TEST_F(MorrowTest, OperationsFollowCallState) {
    registerDevice();
    // A ringing call can be diverted or declined, and then it is gone.
    for (const char* op : {"immediateDivert", "decline"}) {
        SCOPED_TRACE(op);
        CC_CallPtr ringing = control::incomingCall(manager, "2002", "Bob");
        ASSERT_TRUE(ringing);
        // Refused because the call is still ringing; direction changes need a connected call.
        EXPECT_FALSE(ringing->updateVideo(3));
        EXPECT_TRUE(std::string(op) == "decline" ? ringing->decline() : ringing->immediateDivert());
        EXPECT_EQ(CC_CallStateEnum::ONHOOK, ringing->getCallInfo()->getCallState());
    }
    EXPECT_TRUE(manager->getActiveDevice()->getDeviceInfo()->getCalls().empty());

    // Video: only a connected call changes direction; muting video needs video.
    CC_CallPtr call = manager->getActiveDevice()->createCall();
    // The two incoming calls above do not count as dialled numbers, so there is nothing to repeat.
    EXPECT_FALSE(call->redial(3)) << "nothing dialled yet";
    ASSERT_TRUE(call->originateCall(3, "4004"));
    // The third argument makes the far end answer with video, which the checks below depend on.
    ASSERT_TRUE(control::remoteAnswer(manager, call->getCallId(), true));
    CC_CallInfoPtr info = call->getCallInfo();
    EXPECT_TRUE(info->hasVideo());
    EXPECT_TRUE(info->hasCapability(CC_CallCapabilityEnum::canMuteVideo));
    // The number and the SDP direction must agree. 2 goes with RECVONLY and the call then reports
    // eRecvOnly, while 3 with RECVONLY is refused.
    EXPECT_FALSE(call->updateVideo(3, CC_SDP_DIRECTION_RECVONLY)) << "directions disagree";
    EXPECT_TRUE(call->updateVideo(2, CC_SDP_DIRECTION_RECVONLY));
    EXPECT_EQ(CC_VideoDirectionEnum::eRecvOnly, call->getCallInfo()->getVideoDirection());
    EXPECT_TRUE(call->muteVideo());
    EXPECT_TRUE(call->getCallInfo()->hasCapability(CC_CallCapabilityEnum::canUnmuteVideo));
    EXPECT_TRUE(control::remoteHold(manager, call->getCallId(), true));
    EXPECT_EQ(CC_CallStateEnum::REMHOLD, call->getCallInfo()->getCallState());
    // The far end already holds the call, so it is in REMHOLD and not CONNECTED, and the local
    // hold is refused.
    EXPECT_FALSE(call->hold(0));
    EXPECT_TRUE(call->endCall());

    // Redial repeats the last number; voicemail dials the configured pilot.
    CC_CallPtr again = manager->getActiveDevice()->createCall();
    // The number outlives the call that dialled it: that call has ended, and a new one still
    // redials 4004.
    ASSERT_TRUE(again->redial(0));
    EXPECT_EQ("4004", again->getCallInfo()->getRemoteParties().at(0).getNumber());
    EXPECT_TRUE(again->endCall());
    CC_CallPtr voicemail = manager->getActiveDevice()->createCall();
    // The capability is there before anything is dialled, and the number reached below is the
    // voiceMailPilot from the configuration.
    EXPECT_TRUE(voicemail->getCallInfo()->hasCapability(CC_CallCapabilityEnum::canDialVoicemail));
    ASSERT_TRUE(voicemail->dialVoicemail());
    EXPECT_EQ("8000", voicemail->getCallInfo()->getRemoteParties().at(0).getNumber());
}

TEST_F(MorrowTest, DisconnectEndsCallsAndUnregisters) {
    registerDevice();
    CC_CallPtr call = control::incomingCall(manager, "2002", "Bob");
    ASSERT_TRUE(call);
    ASSERT_TRUE(control::waitForEvents(manager));
    // Drops the events of the incoming call, so the list below holds just what disconnect causes.
    recorder.take();
    manager->disconnect();
    ASSERT_TRUE(control::waitForEvents(manager));
    const std::string id = call->getCallId();
    // Disconnect works from the inside out: ringing stops, the call ends, the line unregisters,
    // and the device goes out of service last.
    EXPECT_EQ((std::vector<std::string>{"ring stop", "call " + id + " 4 ONHOOK", "call " + id + " 1 ONHOOK",
                                        "line 4 unregistered 1001", "device 3 service 0"}),
              recorder.take());
    EXPECT_FALSE(manager->getActiveDevice());
    // Without a registered device there is nothing to ring, and the result is a null call.
    EXPECT_FALSE(control::incomingCall(manager, "2002", "Bob"));

    // Connecting again registers afresh; another device replaces the first.
    serve("127.0.0.1", HttpResponseEnum::eOk, 200, kConfig);
    ASSERT_EQ(0, connect());
    ASSERT_EQ(0, connect());
    // The body still names SEPTEST, yet the device reports SEPOTHER below: its name comes from the
    // argument to connect, not from the document.
    http->answers["http://127.0.0.1:6970/SEPOTHER.cnf.xml"] = {HttpResponseEnum::eOk, 200, kConfig};
    ASSERT_EQ(0, manager->connect(0, "SEPOTHER", "", true, nullptr));
    ASSERT_TRUE(control::waitForEvents(manager));
    EXPECT_EQ("SEPOTHER", manager->getActiveDevice()->getDeviceInfo()->getName());
    // Reads as three connects. The repeat for the same device registers again with no
    // unregistering in between; the change to SEPOTHER first takes the old line and device out,
    // then brings in the new ones.
    EXPECT_EQ((std::vector<std::string>{"device 3 service 1", "line 4 registered 1001", "device 3 service 1",
                                        "line 4 registered 1001", "line 4 unregistered 1001",
                                        "device 3 service 0", "device 3 service 1", "line 4 registered 1001"}),
              recorder.take());
}

// Checks the sequence of a login: refused before registration, accepted after it, and a second
// logout finds no user. The forced result 4 is eInvalidCredentials.
TEST_F(MorrowTest, ExtensionMobilityNeedsRegistration) {
    EXPECT_EQ(ExtensionMobilityFailureCodeEnum::eNotConnected,
              manager->extensionMobilityLogin("VEMann", "SEPTEST", "ann", SecureString("pw"), 0));
    registerDevice();
    EXPECT_EQ(0, manager->extensionMobilityLogin("VEMann", "SEPTEST", "ann", SecureString("pw"), 0));
    EXPECT_EQ(0, manager->extensionMobilityLogout("SEPTEST", "ann", SecureString("pw"), 0));
    EXPECT_EQ(ExtensionMobilityFailureCodeEnum::eNoUserLoggedIn,
              manager->extensionMobilityLogout("SEPTEST", "ann", SecureString("pw"), 0));
    control::setNextExtensionMobilityResult(manager, 4);
    EXPECT_EQ(4, manager->extensionMobilityLogin("VEMann", "SEPTEST", "ann", SecureString("pw"), 0));
    // No entry may contain the password. The search is for the bare letters "pw", so the other
    // arguments in this test must not contain them.
    for (const std::string& entry : control::journal(manager)) EXPECT_EQ(std::string::npos, entry.find("pw"));
}

TEST_F(MorrowTest, MediaControlsFollowControlInterface) {
    ASSERT_TRUE(manager->getVideoControl());
    control::setVideoCaptureDevices(manager, {"Cam A", "Cam B"});
    EXPECT_TRUE(manager->getVideoControl()->setCaptureDevice("Cam B"));
    // An unknown device is refused and the earlier choice stays, as the next check shows.
    EXPECT_FALSE(manager->getVideoControl()->setCaptureDevice("Cam C"));
    EXPECT_EQ("Cam B", manager->getVideoControl()->getCaptureDevice());
    // 101 is refused and 70 is accepted and read back.
    EXPECT_FALSE(manager->getRingerControl()->setVolume(101));
    EXPECT_TRUE(manager->getRingerControl()->setVolume(70));
    EXPECT_EQ(70, manager->getRingerControl()->getVolume());
    // A control that is switched off comes back as a null pointer, so a host has to test it before
    // use.
    control::setControlsAvailable(manager, false, true, false);
    EXPECT_FALSE(manager->getVideoControl());
    EXPECT_TRUE(manager->getAudioControl());
    EXPECT_FALSE(manager->getRingerControl());
}

// A preview's observer hears the current camera size when the window is added, then each change
// until the window is removed.
TEST_F(MorrowTest, PreviewObserverHearsCameraLayoutWhileShown) {
    struct Preview : VideoRenderObserver {
        std::mutex m;
        std::vector<std::string> seen;
        void onVideoResolutionChanged(int, std::shared_ptr<VideoLayout> layout) override {
            std::lock_guard<std::mutex> l(m);
            // Records the region of interest beside the size; both reports expect it to span the
            // full width.
            seen.push_back(std::to_string(layout->getWidth()) + "x" + std::to_string(layout->getHeight()) + " roi " +
                           std::to_string(layout->getRegionOfInterest().getWidth()));
        }
    } preview;
    // The library treats a window as an opaque pointer, so the addresses of two integers serve as
    // two distinct windows.
    int window = 0, other = 0;
    VideoControlPtr video = manager->getVideoControl();
    ASSERT_TRUE(video->addPreviewWindow(&window, &preview));
    EXPECT_FALSE(video->addPreviewWindow(&window, &preview)) << "already a preview";
    EXPECT_TRUE(video->addPreviewWindow(&other, nullptr));
    // Lets the first report, 640x480, be delivered before the camera changes, so each size is seen
    // separately.
    ASSERT_TRUE(control::waitForEvents(manager));
    control::setCameraResolution(manager, 1280, 720);
    ASSERT_TRUE(control::waitForEvents(manager));
    EXPECT_TRUE(video->removePreviewWindow(&window));
    control::setCameraResolution(manager, 320, 240);
    ASSERT_TRUE(control::waitForEvents(manager));
    // The window was already removed above, so a second removal finds nothing. The change to
    // 320x240 came after that removal and must be absent from the list below.
    EXPECT_FALSE(video->removePreviewWindow(&window));
    EXPECT_EQ((std::vector<std::string>{"640x480 roi 640", "1280x720 roi 1280"}), preview.seen);
}

// The window is deleted once its removal returns: a report being delivered to
// it is waited for, and an observer may remove its own window from inside one.
TEST_F(MorrowTest, PreviewRemovalWaitsForAReportBeingDelivered) {
    // Works in two ways. With removeFromInside set, the callback removes its own window and
    // returns; otherwise it stays inside until the test sets release, standing for a slow
    // observer.
    struct Preview : VideoRenderObserver {
        std::mutex m;
        std::condition_variable c;
        bool inside = false, release = false, left = false;
        VideoControlPtr removeFromInside;
        void* window = nullptr;
        void onVideoResolutionChanged(int, std::shared_ptr<VideoLayout>) override {
            if (removeFromInside) {
                // Called without holding m. Since left is set afterwards, it becomes true only if
                // the removal came back.
                removeFromInside->removePreviewWindow(window);
                std::lock_guard<std::mutex> l(m);
                left = true;
                c.notify_all();
                return;
            }
            std::unique_lock<std::mutex> l(m);
            inside = true;
            c.notify_all();
            // Waiting gives up the mutex, so the test can look at inside and set release while the
            // callback is parked here.
            c.wait(l, [this] { return release; });
            left = true;
        }
    };
    VideoControlPtr video = manager->getVideoControl();
    int window = 0;
    {
        // Lives in its own block, so it is destroyed soon after the removal returns, just as a
        // host deletes its window.
        Preview held;
        ASSERT_TRUE(video->addPreviewWindow(&window, &held));
        {
            std::unique_lock<std::mutex> l(held.m);
            // The wait has a limit, so a report that never comes fails the test instead of hanging
            // it.
            ASSERT_TRUE(held.c.wait_for(l, std::chrono::seconds(10), [&] { return held.inside; }));
        }
        bool leftWhenRemoved = false;
        std::thread remover([&] {
            EXPECT_TRUE(video->removePreviewWindow(&window));
            std::lock_guard<std::mutex> l(held.m);
            // Read directly after the removal returns: false here means that the report was still
            // inside the observer.
            leftWhenRemoved = held.left;
        });
        // Time for the remover to reach the removal while the report is still inside.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard<std::mutex> l(held.m);
            // Set under the mutex, so the callback cannot miss the change between testing the flag
            // and going to sleep.
            held.release = true;
        }
        held.c.notify_all();
        // The join makes the remover's write to leftWhenRemoved visible here without a lock.
        remover.join();
        EXPECT_TRUE(leftWhenRemoved) << "removal returned before the report left the observer";
    }
    Preview self;
    self.removeFromInside = video;
    self.window = &window;
    ASSERT_TRUE(video->addPreviewWindow(&window, &self));
    std::unique_lock<std::mutex> l(self.m);
    // A removal that waited for its own report would never return, so the time limit turns such a
    // hang into a failure.
    EXPECT_TRUE(self.c.wait_for(l, std::chrono::seconds(10), [&] { return self.left; }))
        << "an observer removing its own window hung";
    l.unlock();
    // False shows that the removal made from inside the callback really took effect.
    EXPECT_FALSE(video->removePreviewWindow(&window));
}

// The host removes a preview holding a lock that its call observer, busy on the
// event thread with a call event, waits for: the removal goes on at once (that
// delivery is not the window's), and it still waits for a camera picture that is
// being drawn into the window's sink, and no later picture reaches that sink.
TEST_F(MorrowTest, PreviewRemovalWaitsOnlyForWhatReachesTheWindow) {
    // Starts collecting log text, which is searched further down for the message of a removal that
    // gave up waiting.
    Zvf::cantlow::testing::startCapture();
    // Parks a thread at a known point: the thread enters and holds, the test waits until it is
    // inside, then opens. Nothing sets the flags back, so an opened gate stays open and each phase
    // needs its own.
    struct Gate {
        std::mutex m;
        std::condition_variable c;
        bool inside = false, release = false;
        void enterAndHold() {
            std::unique_lock<std::mutex> l(m);
            inside = true;
            c.notify_all();
            c.wait(l, [this] { return release; });
        }
        bool waitInside() {
            std::unique_lock<std::mutex> l(m);
            return c.wait_for(l, std::chrono::seconds(30), [this] { return inside; });
        }
        void open() {
            std::lock_guard<std::mutex> l(m);
            release = true;
            c.notify_all();
        }
    };
    std::mutex hostLock;
    struct BusyObserver : CC_Observer {
        Gate* gate;
        std::mutex* hostLock;
        std::atomic<bool> once{false};
        void onCallEvent(CC_CallEvent, CC_CallPtr, CC_CallInfoPtr) override {
            // Parks on the first call event alone; the later ones return at once, so the queue can
            // drain.
            if (once.exchange(true)) return;
            gate->enterAndHold();
            // The test holds this lock during the removal, so the event thread stays stuck here
            // until the removal has returned.
            std::lock_guard<std::mutex> l(*hostLock);
        }
    } busy;
    Gate callGate;
    busy.gate = &callGate;
    busy.hostLock = &hostLock;
    // The sink reports through pointers into the factory, so the counts can still be read after
    // the library has deleted the sink.
    struct Sink : RenderSink {
        Gate* gate = nullptr;
        std::atomic<int>* frames = nullptr;
        std::atomic<bool>* removed = nullptr;
        std::atomic<int>* afterRemoval = nullptr;
        std::atomic<bool>* left = nullptr;
        void render(std::shared_ptr<VideoFrameDescription>, std::shared_ptr<VideoFrameBuffer>) override {
            // Counts a picture drawn after the removal returned, which the last checks require to
            // be 0.
            if (removed->load()) ++*afterRemoval;
            // Only the first picture is held, and only if a gate was set when the sink was
            // created.
            if (++*frames == 1 && gate) gate->enterAndHold();
            *left = true;
        }
    };
    struct Factory : RenderSinkFactory {
        Gate* gate = nullptr;
        std::atomic<int> frames{0}, afterRemoval{0};
        std::atomic<bool> removed{false}, left{false};
        RenderSink* createRenderSink(void*, int) override {
            // The library takes ownership of the sink.
            Sink* s = new Sink;
            s->left = &left;
            // The gate is copied at creation, so it has to be set in the factory before the window
            // is added.
            s->gate = gate;
            s->frames = &frames;
            s->removed = &removed;
            s->afterRemoval = &afterRemoval;
            return s;
        }
        bool isAvailable(void*) override { return true; }
    } factory;
    registerDevice();
    VideoControlPtr video = manager->getVideoControl();
    video->setRenderSinkFactory(&factory);
    int window = 0;
    ASSERT_TRUE(video->addPreviewWindow(&window, nullptr));

    manager->addCCObserver(&busy);
    {
        // Held until the end of this block. A removal that waited for the event thread would then
        // wait for an observer that is itself waiting for this lock.
        std::unique_lock<std::mutex> held(hostLock);
        ASSERT_TRUE(control::incomingCall(manager, "2002", "Bob", true));
        // Makes certain that the event thread is inside the observer before the removal starts;
        // otherwise the test could pass without the clash.
        ASSERT_TRUE(callGate.waitInside());
        callGate.open();  // the observer now waits for hostLock
        ASSERT_TRUE(video->removePreviewWindow(&window));
    }
    // The lock is free again, so the observer can finish and the queue can empty.
    ASSERT_TRUE(control::waitForEvents(manager));
    // A removal that waited and then gave up could also have returned true. This message tells
    // such a case from one that did not wait at all.
    EXPECT_FALSE(Zvf::cantlow::testing::captured("stopped waiting for the event thread"))
        << "the removal waited for a delivery to another observer";
    // Unregistered before the second phase, which needs nothing but camera pictures on the event
    // thread.
    manager->removeCCObserver(&busy);

    // A picture being drawn into the sink is waited for; pictures queued behind it are dropped.
    Gate frameGate;
    factory.gate = &frameGate;
    ASSERT_TRUE(video->addPreviewWindow(&window, nullptr));
    // Returns 1 for the one preview window. The first picture will park in the sink, and the
    // second stays queued behind it.
    EXPECT_EQ(1, control::deliverPreviewFrame(manager, 1, 16, 16));
    EXPECT_EQ(1, control::deliverPreviewFrame(manager, 1, 16, 16));
    // The removal must begin while a picture is being drawn, so the test first waits until the
    // sink is inside.
    ASSERT_TRUE(frameGate.waitInside());
    bool leftWhenRemoved = false;
    std::thread remover([&] {
        EXPECT_TRUE(video->removePreviewWindow(&window));
        // Read before removed is set: it is true only if the picture had left the sink by the time
        // the removal returned.
        leftWhenRemoved = factory.left.load();
        factory.removed = true;
    });
    // Time for the remover to reach the removal while the picture is still being drawn.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    frameGate.open();
    remover.join();
    EXPECT_TRUE(leftWhenRemoved) << "removal returned while a picture was being drawn into the window";
    ASSERT_TRUE(control::waitForEvents(manager));
    // Two pictures were delivered but one was drawn, so the one queued behind it was dropped by
    // the removal.
    EXPECT_EQ(1, factory.frames.load());
    EXPECT_EQ(0, factory.afterRemoval.load());
    // The factory is a local object, so its address is taken back before it goes out of scope.
    video->setRenderSinkFactory(nullptr);
    Zvf::cantlow::testing::stopCapture();
}

// Follows the life of sinks for a call's remote windows: one per window, deleted when the window
// is removed or the call ends.
TEST_F(MorrowTest, RemoteWindowsGetSinksFromTheHostFactory) {
    struct Sink : RenderSink {
        std::atomic<int>* frames;
        std::atomic<int>* alive;
        // Counts live sinks, so the test can see when the library creates and deletes them.
        Sink(std::atomic<int>* f, std::atomic<int>* a) : frames(f), alive(a) { ++*alive; }
        ~Sink() override { --*alive; }
        void render(std::shared_ptr<VideoFrameDescription> d, std::shared_ptr<VideoFrameBuffer> b) override {
            // I420 has a full luma plane and two quarter-size chroma planes: 32 * 16 * 3 / 2 = 768
            // bytes. A frame whose buffer has another size is not counted.
            if (d->getWidth() * d->getHeight() * 3 / 2 == static_cast<int>(b->getSize())) ++*frames;  // I420
        }
    };
    struct Factory : RenderSinkFactory {
        std::atomic<int> frames{0}, alive{0};
        RenderSink* createRenderSink(void*, int) override { return new Sink(&frames, &alive); }
        bool isAvailable(void*) override { return true; }
    } factory;
    manager->getVideoControl()->setRenderSinkFactory(&factory);
    registerDevice();
    CC_CallPtr call = control::incomingCall(manager, "2002", "Bob", true);
    ASSERT_TRUE(call->answerCall(3));
    int a = 0, b = 0;
    EXPECT_TRUE(call->setRemoteWindow(&a, 0));
    EXPECT_TRUE(call->setRemoteWindow(&a, 0));  // attached again, same sink
    EXPECT_TRUE(call->setRemoteWindow(&b, 0));
    // Three attachments gave two sinks, as attaching the same window again reuses its sink.
    EXPECT_EQ(2, factory.alive.load());
    // The result is the number of windows the frame goes to. The drawing happens later, hence the
    // wait before the frames are counted.
    EXPECT_EQ(2, control::deliverVideoFrame(manager, call->getCallId(), 1, 32, 16));
    ASSERT_TRUE(control::waitForEvents(manager));
    EXPECT_EQ(2, factory.frames.load());
    EXPECT_TRUE(call->removeRemoteWindow(&a));
    // Checked without waiting for events: the sink is gone by the time the removal returns.
    EXPECT_EQ(1, factory.alive.load());
    EXPECT_TRUE(call->endCall());
    ASSERT_TRUE(control::waitForEvents(manager));
    // The second window was never removed by the host; ending the call deletes its sink.
    EXPECT_EQ(0, factory.alive.load());
    manager->getVideoControl()->setRenderSinkFactory(nullptr);
}

TEST(MorrowTypes, TextsAndValues) {
    EXPECT_EQ("12.5.1 build: 27", CallControlManager::getVersionDetails().toString());
    EXPECT_EQ("eAuthCouldNotResolveHost", ConnectionFailureCodeEnum::toString(7));
    EXPECT_EQ("eRequireStorageHelper", ConnectionFailureCodeEnum::toString(46));
    EXPECT_EQ("eAborted", HttpResponseEnum::toString(13));
    EXPECT_EQ("CONNECTED", CC_CallStateEnum::toString(5));
    EXPECT_EQ("canSetVolume", CC_CallCapabilityEnum::toString(42));
    EXPECT_EQ("unknown CC_CallState 99", CC_CallStateEnum::toString(99));
    EXPECT_STREQ("DIGIT_POUND", digit_getname('#'));
    EXPECT_STREQ("OUTBOUND", call_type_getname(2));
    // Given with its length, so the zero byte counts as content and the size is 3.
    SafeBuffer b(std::string("a\0b", 3));
    EXPECT_EQ(3u, b.size());
    SafeBuffer moved(std::move(b));
    // A moved-from buffer must be empty, so that one object alone holds the bytes.
    EXPECT_EQ(0u, b.size());
    EXPECT_EQ(std::string("a\0b", 3), moved.toString());
}

}  // namespace

// The control socket that scripts and the hosted-client tool use from outside the
// process: one answer line per command line, in order.
TEST_F(MorrowTest, ControlSocketDrivesCallsFromOutside) {
    // Must be a writable array, because mkdtemp replaces the X characters in place with the name
    // it picked.
    char folder[] = "/tmp/morrow-ctl-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string path = std::string(folder) + "/ctl.sock";
    // Set just around the creation of the manager, so that a manager created later in this process
    // does not pick up the same socket path.
    setenv("MORROW_CONTROL_SOCKET", path.c_str(), 1);
    // Replaces the manager made in SetUp, so the observer and the configuration server have to be
    // set again on the new one.
    manager = CallControlManager::create(false, nullptr);
    unsetenv("MORROW_CONTROL_SOCKET");
    manager->addCCObserver(&recorder);
    control::setConfigServer(manager, "http", 6970);

    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask 077 covers all permission bits of group and others, and none of them may be set.
    EXPECT_EQ(0u, st.st_mode & 077) << "only the owner may drive the library";

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure was zeroed above, so the
    // path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    // Sends one command and reads its answer byte by byte up to the newline, so nothing of a later
    // answer is consumed. It also stops when the connection closes.
    auto ask = [fd](const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(static_cast<ssize_t>(l.size()), send(fd, l.data(), l.size(), 0));
        std::string answer;
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
        return answer;
    };

    // Nothing to act on before registration.
    EXPECT_EQ("ERR not registered", ask("incoming 5001 Alice"));
    EXPECT_EQ("CALLS", ask("calls"));
    // Goes through the fixture's manager, which is now the one behind the socket, so the commands
    // below find a registered device.
    registerDevice();

    // The rows depend on each other: calls 1 and 2 are the ones that earlier rows created. The
    // video rows give call, format, width, height, frame rate and count. 4294967936 is 2^32 + 640,
    // which would pass as a width of 640 if it were cut to 32 bits, so it must be refused as a
    // number. A rate of 99 is above the limit of 60.
    struct Case {
        const char* line;
        const char* answer;  // the answer starts with this
    } cases[] = {
        {"answer 1", "ERR no call"},
        {"incoming 5001 Alice Smith", "OK 1"},
        {"calls", "CALLS 1:RINGIN"},
        {"hold 1", "ERR"},
        {"answer 1", "OK"},
        {"digit 1 5", "OK"},
        {"digit 1 55", "ERR commands"},
        {"hold 1", "OK"},
        {"calls", "CALLS 1:HOLD"},
        {"resume 1", "OK"},
        {"remotehangup 1", "OK"},
        {"calls", "CALLS"},
        {"dial 5002", "OK 2"},
        {"remoteanswer 2", "OK"},
        {"remotehold 2 1", "OK"},
        {"remotehold 2 0", "OK"},
        {"video 2 1 64 48 15 1", "OK"},
        {"video 2 1 4294967936 48 15 1", "ERR not a number: 4294967936"},
        {"video 2 1 64x 48 15 1", "ERR not a number: 64x"},
        {"video 2 1 64 48 15 -", "ERR not a number: -"},
        {"video 2 1 64 48 99 1", "ERR"},
        {"end 2", "OK"},
        {"end 2", "ERR no call"},
        {"bogus", "ERR commands"},
        {"   ", "ERR commands"},
    };
    for (const Case& c : cases) {
        std::string answer = ask(c.line);
        // rfind with position 0 tests for a prefix. A plain "ERR" or "OK" thus accepts any text
        // after it, and "CALLS" would also match a list that still has calls.
        EXPECT_EQ(0u, answer.rfind(c.answer, 0)) << c.line << " -> " << answer;
        // Lets each command's events finish before the next one is sent, so the rows see settled
        // states.
        ASSERT_TRUE(control::waitForEvents(manager));
    }
    // Compared in full, unlike the rows above, to show that no call is left.
    EXPECT_EQ("CALLS", ask("calls"));
    // A command from the socket must show up in the journal like a call made by the host.
    bool answered = false;
    for (const std::string& entry : control::journal(manager))
        if (entry.find("answerCall") != std::string::npos) answered = true;
    EXPECT_TRUE(answered);

    close(fd);
    // Destroys the manager now and not in TearDown, so the test can check that the socket file
    // went with it.
    manager.reset();
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "the socket goes with its manager";
    // rmdir removes just an empty folder, so it relies on the socket file being gone.
    rmdir(folder);
}
