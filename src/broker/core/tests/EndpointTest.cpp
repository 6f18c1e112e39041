// The hosted-client endpoint's dispatch over stream doubles, and the broker's
// info streams.
#include "AccessoriesIntegration.h"
#include "BrokerFixtures.h"
#include "bexon/Bexon.h"
#include "devicemgr/DeviceManager.h"
#include "sounds/SoundsAndAlerts.h"
#include "cantlow/Capture.h"
#include "cantlow/ZvfLogger.h"

#include <future>

using namespace brokertest;
using namespace NorvelParvoVC;
namespace capture = Zvf::cantlow::testing;

namespace {

// Needs no lock, because deliver() runs the endpoint on the test's own thread.
struct LocaleListener : tolq::qzc::BrokerListener {
    std::vector<std::string> locales;
    void localeChange(std::string l) override { locales.push_back(l); }
};

// Likewise without a lock: setAvailable() calls through on the thread of the test.
struct ChannelWatcher : qzc::ChannelListener {
    std::vector<bool> changes;
    void channelStateChange(bool up) override { changes.push_back(up); }
};

const zvf::SecureString kNone;

// Opens the endpoint but leaves its streams down, so each test decides when the channel comes up.
// Messages can be delivered before that, as the doubles do not check availability on the way in.
class EndpointTest : public BrokerTest {
protected:
    void SetUp() override {
        BrokerTest::SetUp();
        makeComponent();
    }
};

}  // namespace

TEST_F(EndpointTest, StreamsOpenAndTheChannelComesUp) {
    ASSERT_NE(nullptr, sendStream());
    ASSERT_NE(nullptr, clientStream());
    ASSERT_NE(nullptr, settingsStream());
    EXPECT_TRUE(clientStream()->hasObserver());

    // The sending queue alone triggers the start notice. The virtual channel counts as up when all
    // three queues are, and that is when the first status goes out.
    sendStream()->setAvailable(true);
    auto sent = sentMessages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(CONFIGURATION, sent[0].type());
    EXPECT_EQ(QZC_STARTED, sent[0].configuration().type());
    EXPECT_FALSE(broker->isVirtualChannelUp());

    settingsStream()->setAvailable(true);
    clientStream()->setAvailable(true);
    EXPECT_TRUE(broker->isVirtualChannelUp());
    auto status = statusMessages();
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ(VOSK_NOT_CONNECTED, status[0].voskstatus().status());
    EXPECT_EQ("", status[0].voskstatus().devicename());
    // Without a line the number is left out of the record altogether, not sent as an empty value.
    EXPECT_FALSE(status[0].voskstatus().has_directorynumber());

    // Destroying the endpoint must release each of its three queues once and detach it from the
    // broker. The doubles outlive this, so the counts can still be read.
    component.reset();
    EXPECT_EQ(1, streams.released("QzcQ"));
    EXPECT_EQ(1, streams.released("QzccLibQ"));
    EXPECT_EQ(1, streams.released("QzcSettingsQ"));
    EXPECT_EQ(nullptr, broker->getComponent());
}

TEST_F(EndpointTest, StartupNoticeIsAnsweredWithTheStatus) {
    channelUp();
    // Drops the start notice and the first status, so the single status found below is the answer
    // to the startup message.
    sendStream()->clearSent();
    QZCCMessage m;
    m.set_type(UC_CLIENT_STARTUP);
    m.mutable_ucclientstartup()->set_ucclientname("torlix");
    m.mutable_ucclientstartup()->set_version("2.1");
    clientStream()->deliver(encode(m));
    EXPECT_EQ("torlix", broker->getUcClientName());
    EXPECT_EQ("2.1", broker->getUcClientVersion());
    auto status = statusMessages();
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ(VOSK_NOT_CONNECTED, status[0].voskstatus().status());
    EXPECT_TRUE(AccessoriesIntegration::exists());

    // A torlix client stays torlix when it sends the address; an unnamed one is legacy.
    clientStream()->deliver(encode(configuration(VOSK, "127.0.0.1")));
    EXPECT_EQ("torlix", broker->getUcClientName());
    // Puts the name back to unknown, the value the address message is allowed to replace with
    // legacy.
    broker->receivedUcClientStartUp("unknown", "unknown");
    clientStream()->deliver(encode(configuration(VOSK, "127.0.0.1")));
    EXPECT_EQ("legacy", broker->getUcClientName());
}

TEST_F(EndpointTest, CollectsWhatRegistrationNeedsAndAsksForTheRest) {
    channelUp();
    sendStream()->clearSent();
    clientStream()->deliver(encode(configuration(VOSK, "127.0.0.1")));
    clientStream()->deliver(encode(configuration(DEVICENAME, "SEPCOLLECT")));
    // Address first: device name, trust list and SRTP asked for; then only the last two.
    EXPECT_EQ((std::vector<int>{DEVICENAME, CERTIFICATEFILESREQUEST, SRTP, CERTIFICATEFILESREQUEST, SRTP}),
              requestedConfigurations());

    sendStream()->clearSent();
    // This message does not count as a trust list, so the endpoint asks again for both missing
    // items and ctlReceived stays false.
    clientStream()->deliver(encode(configuration(CERTIFICATESNULL, "")));
    EXPECT_EQ((std::vector<int>{CERTIFICATEFILESREQUEST, SRTP}), requestedConfigurations());
    EXPECT_FALSE(component->collected().ctlReceived);

    // Makes the next connect fail with code 4. The test thus needs no call server: reaching state
    // 2 already shows that the collected data was handed over.
    mrw::control::setNextConnectResult(manager, 4);
    // This response does count as the trust list. The SRTP set that follows is the last missing
    // item and starts the connect.
    clientStream()->deliver(encode(configuration(CERTIFICATEFILESRESPONSE, "")));
    QZCCMessage srtp;
    srtp.set_type(SRTP_STRING);
    srtp.mutable_srtpstatus()->set_srtpstring("cert");
    srtp.mutable_srtpstatus()->set_srtpkey("key");
    clientStream()->deliver(encode(srtp));
    auto c = component->collected();
    EXPECT_TRUE(c.connectionAttempted);
    EXPECT_TRUE(c.hasSrtpCertificate);
    EXPECT_EQ(2, broker->getConnectionState());

    // Handed over: a new SRTP set changes nothing until the endpoint is reset.
    sendStream()->clearSent();
    srtp.mutable_srtpstatus()->set_srtpstring("other");
    clientStream()->deliver(encode(srtp));
    EXPECT_TRUE(sentMessages().empty());
    // The reset clears the attempt and the security items but keeps the device name and the
    // address.
    component->resetConnectionInfo();
    c = component->collected();
    EXPECT_FALSE(c.connectionAttempted || c.ctlReceived || c.srtpReceived || c.hasSrtpCertificate);
    EXPECT_EQ("SEPCOLLECT", c.deviceName);
    EXPECT_EQ("127.0.0.1", c.tftpAddress);
}

// Each case must leave its own log line and nothing else. Input that cannot be parsed, or lacks a
// required field, shares one general text; input that parses but makes no sense gets a text naming
// what is missing or unexpected. The settings flag picks the queue, and with it the message type
// the endpoint reads.
TEST_F(EndpointTest, MalformedAndUnexpectedMessagesAreDropped) {
    struct Case {
        const char* what;
        std::string bytes;
        bool settings;  // QzcSettingsQ rather than QzccLibQ
        const char* logged;
    };
    // The type is left out on purpose; encode() allows that.
    QZCCMessage noType;
    noType.mutable_configuration()->set_type(VOSK);
    // Here the gap sits one level down, in the volume record. A required field missing there makes
    // the whole message invalid.
    QZCCMessage halfVolume;
    halfVolume.set_type(CONFIGURATION);
    halfVolume.mutable_configuration()->set_type(VOLUME);
    halfVolume.mutable_configuration()->mutable_volume()->set_volumelevel(3);
    QZCCMessage untyped;
    untyped.set_type(CONFIGURATION);
    untyped.mutable_configuration()->set_value("x");
    QZCCMessage credentials;
    credentials.set_type(CREDENTIALS);
    QZCCMessage status;
    status.set_type(VOSK_STATUS);
    QZCCMessage started = configuration(QZC_STARTED, "x");
    QZCCMessage media = configuration(MEDIATYPEPREF, "VIDEO");
    QZCCMessage prt;
    prt.set_type(PRT);
    QzsMessage halfEm;
    halfEm.mutable_emcredentials()->set_username("ann");
    QzsMessage blankEm;
    blankEm.mutable_emcredentials()->set_username("");
    blankEm.mutable_emcredentials()->set_password("p");
    blankEm.mutable_emcredentials()->set_tftpaddress("t");
    QzsMessage noStatus;
    noStatus.mutable_authenticationinfo()->set_devicename("SEPX");
    // Complete except for the address. The table also uses it with its last two bytes removed,
    // which breaks off a value and has to fail in the parser instead.
    QzsMessage noAddress;
    noAddress.mutable_authenticationinfo()->set_authenticationstatus(AUTHENTICATED);
    noAddress.mutable_authenticationinfo()->set_devicename("SEPX");
    const Case cases[] = {
        {"no type", encode(noType), false, "A message was received but could not be understood."},
        {"volume without its type", encode(halfVolume), false, "A message was received but could not be understood."},
        {"garbage", std::string("\xff\xff\xff\x0f", 4), false, "A message was received but could not be understood."},
        {"empty", std::string(), false, "A message was received but could not be understood."},
        {"cut inside a value", encode(configuration(VOSK, "127.0.0.1")).substr(0, 10), false,
         "A message was received but could not be understood."},
        // Values no schema names: the field reads as absent.
        {"unknown message type", std::string("\x08\x63", 2), false,
         "A message was received but could not be understood."},
        {"unknown configuration type", std::string("\x08\x01\x22\x05\x08\x63\x12\x01x", 9), false,
         "The configuration doesn't have a type or value."},
        {"unknown PRT type", std::string("\x08\x0a\x62\x05\x08\x63\x12\x01x", 9), false,
         "The message doesn't have any PRT type or value."},
        {"unknown authentication status", std::string("\x1a\x0b\x08\x63\x12\x04SEPX\x1a\x01x", 13), true,
         "parseAuthenticationMessage missing authenticationstatus"},
        {"settings cut inside a value", encode(noAddress).substr(0, encode(noAddress).size() - 2), true,
         "A message was received but could not be understood."},
        {"configuration without type", encode(untyped), false, "The configuration doesn't have a type or value."},
        {"credentials", encode(credentials), false, "QZCCMessage should not have a credentials message type"},
        {"status from the hosted side", encode(status), false, "A message of unknown type was received."},
        {"start notice from the hosted side", encode(started), false,
         "A configuration message of unknown type was received."},
        {"unknown media preference", encode(media), false, "Unknown value received for media type."},
        {"PRT without its record", encode(prt), false, "The message doesn't have any PRT configuration."},
        {"EM credentials missing fields", encode(halfEm), true, "A message was received but could not be understood."},
        {"EM credentials blank user", encode(blankEm), true, "EmCredentials message has a blank username"},
        {"authentication without status", encode(noStatus), true,
         "parseAuthenticationMessage missing authenticationstatus"},
        {"authentication without address", encode(noAddress), true, "parseAuthenticationMessage missing tftpaddress"},
    };
    // Cleared first, so a connect found in the journal afterwards comes from one of these
    // messages.
    mrw::control::clearJournal(manager);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Capturing starts anew for each case, so a line left by an earlier message cannot satisfy
        // the check.
        capture::startCapture();
        (c.settings ? settingsStream() : clientStream())->deliver(c.bytes);
        EXPECT_TRUE(capture::captured(c.logged));
        capture::stopCapture();
    }
    // After all the cases the broker must be where it started: not connected, nobody logged in and
    // no connect handed to the library.
    EXPECT_EQ(0, broker->getConnectionState());
    EXPECT_FALSE(broker->isEmLoggedIn());
    for (const auto& e : mrw::control::journal(manager)) EXPECT_EQ(std::string::npos, e.find("connect(")) << e;
}

// A message cut anywhere: cut between fields it is a shorter message and is
// taken; cut inside a field it is dropped, and no partial value reaches the
// broker or the library.
TEST_F(EndpointTest, MessagesCutShortNeverHandOnPartOfAValue) {
    const std::string address = "127.0.0.1,127.0.0.2";
    const std::string device = "SEPCUTSHORT01";
    const std::string locale = "en-GB";
    QzsMessage auth;
    auth.mutable_authenticationinfo()->set_authenticationstatus(AUTHENTICATED);
    auth.mutable_authenticationinfo()->set_devicename(device);
    auth.mutable_authenticationinfo()->set_tftpaddress(address);
    // Registration does not need this field; AuthenticationInfoRegistersWithTheCallServer leaves
    // it out. A cut that loses just this one still leaves a request the endpoint may act on.
    auth.mutable_authenticationinfo()->set_srtpcheck(false);
    LocaleListener locales;
    broker->addListener(&locales);
    struct Case {
        const char* what;
        std::string bytes;
        bool settings;
    } cases[] = {
        {"call-server address", encode(configuration(VOSK, address)), false},
        {"device name", encode(configuration(DEVICENAME, device)), false},
        {"locale", encode(configuration(LOCALE, locale)), false},
        {"authentication", encode(auth), true},
    };
    // An empty value is fine, as the message was dropped or the field not reached. Anything
    // between empty and complete is an error.
    auto whole = [](const std::string& seen, const std::string& full) { return seen.empty() || seen == full; };
    for (const Case& c : cases) {
        // Tries every proper beginning, from one byte up to one byte short of the message. Nothing
        // is reset in between, so the locales and the journal keep everything passed on since the
        // start, and a partial value from an early cut still fails later rounds.
        for (std::size_t n = 1; n < c.bytes.size(); ++n) {
            SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(n));
            (c.settings ? settingsStream() : clientStream())->deliver(c.bytes.substr(0, n));
            QZCCComponent::Collected got = component->collected();
            EXPECT_TRUE(whole(got.tftpAddress, address)) << got.tftpAddress;
            EXPECT_TRUE(whole(got.deviceName, device)) << got.deviceName;
            // The endpoint stores the locale with an underscore, so the complete value to compare
            // with is en_GB.
            EXPECT_TRUE(whole(got.locale, "en_GB")) << got.locale;
            for (const std::string& l : locales.locales) EXPECT_EQ("en_GB", l);
            for (const std::string& e : mrw::control::journal(manager)) {
                // 8 is the length of "connect(", and 15 below that of "setTftpAddress(". The
                // closing parenthesis in the expected text makes sure the argument ends where it
                // should.
                if (e.compare(0, 8, "connect(") == 0) {
                    EXPECT_EQ("connect(" + device + ")", e);
                }
                if (e.compare(0, 15, "setTftpAddress(") == 0) {
                    EXPECT_EQ("setTftpAddress(" + address + ")", e);
                }
            }
        }
    }
    // The listener is a local object and the broker outlives it, so it has to be removed here.
    broker->removeListener(&locales);
    // The whole messages still go through.
    clientStream()->deliver(cases[2].bytes);
    EXPECT_EQ("en_GB", component->collected().locale);
}

TEST_F(EndpointTest, SettingsReachTheBroker) {
    LocaleListener locales;
    broker->addListener(&locales);
    // A dash becomes an underscore when it is the third character, after a two-letter language. So
    // en-GB-x keeps its second dash, and eng-US stays as it is.
    struct LocaleCase {
        std::string given, passed;
    } localeCases[] = {{"en-US", "en_US"}, {"en-GB-x", "en_GB-x"}, {"fr", "fr"}, {"eng-US", "eng-US"}};
    for (auto& c : localeCases) clientStream()->deliver(encode(configuration(LOCALE, c.given)));
    // Five locale messages are delivered and four arrive at the listener: this one is not passed
    // on.
    clientStream()->deliver(encode(configuration(LOCALE, "")));
    broker->removeListener(&locales);
    EXPECT_EQ((std::vector<std::string>{"en_US", "en_GB-x", "fr", "eng-US"}), locales.locales);

    struct MediaCase {
        std::string text;
        int preference;
    } media[] = {{"AUDIOONLY", 0}, {"RECEIVEVIDEOONLY", 2}, {"SENDRECEIVEVIDEO", 3}};
    for (auto& c : media) {
        clientStream()->deliver(encode(configuration(MEDIATYPEPREF, c.text)));
        EXPECT_EQ(c.preference, broker->getVideoPreference()) << c.text;
    }

    // The same message object is used for all four types and keeps the fields set earlier, so the
    // endpoint has to go by the type and not by which fields are present.
    QZCCMessage m;
    m.set_type(TEST_AUDIO);
    capture::startCapture();
    clientStream()->deliver(encode(m));
    EXPECT_TRUE(capture::captured("Playing test sound to the active device."));
    capture::stopCapture();
    m.set_type(CHANGE_RINGTONE);
    m.set_personalringtone("Chime");
    clientStream()->deliver(encode(m));
    EXPECT_EQ("Chime", broker->getPersonalRingtone());
    m.set_type(MUTE_RINGTONES);
    m.set_muteringtones("true");
    clientStream()->deliver(encode(m));
    EXPECT_TRUE(broker->getSoundsAndAlerts()->getMuteRingtones());
    m.set_type(DNDSTATE_CHANGED);
    m.set_dndstate("DoNotDisturbSelected");
    clientStream()->deliver(encode(m));
    EXPECT_TRUE(broker->getSoundsAndAlerts()->getDNDState());

    // The call volume reaches the selected speaker of the device library.
    dqv::DeviceProfile speaker;
    speaker.id = "spk-1";
    speaker.name = "Desk Speaker";
    speaker.hardwareId = "USB\\VID_0002&PID_0003";
    speaker.type = dqv::DEVICE_PLAYOUT;
    speaker.playoutId = "spk-1";
    speaker.playoutName = "Desk Speaker";
    dqv::BexonControl& library = broker->getDeviceLibrary()->control();
    library.addDevice(speaker);
    // The library takes in the new device asynchronously; without this wait the list below might
    // not contain it.
    library.waitIdle();
    DeviceManager* devices = broker->getDeviceManager();
    // The speaker is selected by the id in the broker's own descriptor. All later checks use that
    // id and not the one given to the library.
    for (const DeviceDescriptor& d : devices->getAllDevices())
        if (d.getName() == "Desk Speaker" && (d.getType() & 2) && !(d.getType() & 8)) devices->setSpeakerDevice(d.getId());
    const std::string selected = devices->getSpeakerDevice().getId();
    // Without a selected speaker the volume checks below would be about no device at all.
    ASSERT_FALSE(selected.empty());
    // Forgets volume calls made while the speaker was being selected, so a match further down
    // comes from the message.
    library.clearVolumeCalls();

    capture::startCapture();
    QZCCMessage volume;
    volume.set_type(CONFIGURATION);
    volume.mutable_configuration()->set_type(VOLUME);
    volume.mutable_configuration()->mutable_volume()->set_volumetype(CALL);
    volume.mutable_configuration()->mutable_volume()->set_volumelevel(30);
    clientStream()->deliver(encode(volume));
    EXPECT_TRUE(capture::captured("Setting application volume to 30"));
    capture::stopCapture();
    EXPECT_EQ(30, broker->getDeviceLibrary()->getVolumeControl()->getApplicationVolume(selected));
    // The list is searched and not compared as a whole, because the library may have been given
    // other volume calls too.
    bool applied = false;
    for (const dqv::VolumeCall& call : library.volumeCalls())
        applied |= call.op == dqv::VolumeCall::APPLICATION_VOLUME && call.deviceId == selected && call.level == 30;
    EXPECT_TRUE(applied);

    // Levels off the 0-100 scale are refused: the speaker keeps 30, also as the
    // level it gets back after a ringtone.
    for (int level : {101, -1, 1000, INT32_MIN}) {
        SCOPED_TRACE(level);
        capture::startCapture();
        volume.mutable_configuration()->mutable_volume()->set_volumelevel(level);
        clientStream()->deliver(encode(volume));
        EXPECT_TRUE(capture::captured("outside 0-100 refused"));
        EXPECT_FALSE(capture::captured("applied to"));
        capture::stopCapture();
        EXPECT_EQ(30, broker->getDeviceLibrary()->getVolumeControl()->getApplicationVolume(selected));
        EXPECT_EQ(30, devices->getSpeakerDevice().getVolume());
    }
    // The upper end itself is still valid, and the refusals before it must not keep it from being
    // applied.
    volume.mutable_configuration()->mutable_volume()->set_volumelevel(100);
    clientStream()->deliver(encode(volume));
    EXPECT_EQ(100, devices->getSpeakerDevice().getVolume());
}

TEST_F(EndpointTest, LoggingControlFollowsThePrtRecords) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    // The log controller is shared by the whole process. Its settings are remembered here and put
    // back at the end, so later tests see them unchanged.
    const int level = controller->getLogLevel();
    const bool writing = controller->isLogWritingEnabled();
    // The rows build on each other. "Odd" is not a known level and leaves the 4 set by "Basic";
    // writing keeps its initial value until the first LOGWRITING row; FLUSH changes neither.
    struct Case {
        PRTType type;
        std::string value;
        int level;
        bool writing;
    } cases[] = {
        {DETAILEDLOGGING, "Detailed", 5, writing}, {DETAILEDLOGGING, "Basic", 4, writing},
        {DETAILEDLOGGING, "Odd", 4, writing},      {LOGWRITING, "Never", 4, false},
        {LOGWRITING, "UserCanEnable", 4, true},    {FLUSH, "", 4, true},
    };
    for (auto& c : cases) {
        QZCCMessage m;
        m.set_type(PRT);
        m.mutable_prt()->set_type(c.type);
        m.mutable_prt()->set_value(c.value);
        clientStream()->deliver(encode(m));
        EXPECT_EQ(c.level, controller->getLogLevel()) << c.value;
        EXPECT_EQ(c.writing, controller->isLogWritingEnabled()) << c.value;
    }
    controller->setLogLevel(level);
    controller->setLogWritingEnabled(writing);
}

TEST_F(EndpointTest, AuthenticationInfoRegistersWithTheCallServer) {
    CallServer server({"--line", "2001"});
    ASSERT_GT(server.port(), 0);
    // Has to come before the message, which starts the connect at once: state 1 is expected as
    // soon as deliver() returns.
    mrw::control::setConfigServer(manager, "http", server.port());
    channelUp();
    QzsMessage m;
    // Status, device name and address are enough on this path. The trust list and SRTP set that
    // the client queue waits for are not sent.
    m.mutable_authenticationinfo()->set_authenticationstatus(AUTHENTICATED);
    m.mutable_authenticationinfo()->set_devicename("SEPAUTH01");
    m.mutable_authenticationinfo()->set_tftpaddress("127.0.0.1");
    settingsStream()->deliver(encode(m));
    EXPECT_EQ(1, broker->getConnectionState());
    // The connect thread and the library's line event both report; the last report
    // must carry the registered state and the number whichever came first.
    ASSERT_TRUE(waitFor([&] {
        auto s = statusMessages();
        return !s.empty() && s.back().voskstatus().directorynumber() == "2001";
    })) << [&] {
        // Built only when the wait has failed, to show every status that was sent.
        std::string all;
        for (auto& m : statusMessages()) all += m.voskstatus().ShortDebugString() + "\n";
        return all;
    }();
    auto last = statusMessages().back().voskstatus();
    EXPECT_EQ(VOSK_CONNECTED, last.status());
    EXPECT_EQ("SEPAUTH01", last.devicename());
    EXPECT_TRUE(broker->isRegistered());
}

TEST_F(EndpointTest, SilentCallServerGivesTheFailureStatus) {
    // A port on loopback where nothing listens.
    CallServer probe;
    const int port = probe.port();
    ASSERT_GT(port, 0);
    probe.stop();
    mrw::control::setConfigServer(manager, "http", port);
    channelUp();
    capture::startCapture();
    QzsMessage m;
    m.mutable_authenticationinfo()->set_authenticationstatus(AUTHENTICATED);
    m.mutable_authenticationinfo()->set_devicename("SEPSILENT");
    m.mutable_authenticationinfo()->set_tftpaddress("127.0.0.1");
    settingsStream()->deliver(encode(m));
    // State 2 is the failed connect, as opposed to 0 for none attempted and 1 for connected.
    EXPECT_EQ(2, broker->getConnectionState());
    EXPECT_TRUE(capture::captured("connect failed for " +
                                  mrw::ConnectionFailureCodeEnum::toString(
                                      mrw::ConnectionFailureCodeEnum::eConfigFetchFailed)));
    capture::stopCapture();
    EXPECT_FALSE(broker->isRegistered());
    sendStream()->clearSent();
    // A startup message makes the endpoint report its present status, so the failure is checked in
    // a fresh record and not in one left from the attempt.
    broker->receivedUcClientStartUp("torlix", "1");
    auto status = statusMessages();
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ(VOSK_NOT_CONNECTED, status[0].voskstatus().status());
}

TEST_F(EndpointTest, InfoStreamsAnswerWithFixedRecords) {
    // The names are seen from the other side: the broker reads questions from TX and answers on
    // RX.
    FakeStream* tx = streams.get("Tolq Info TX");
    FakeStream* rx = streams.get("Tolq Info RX");
    ASSERT_NE(nullptr, tx);
    ASSERT_NE(nullptr, rx);
    rx->setAvailable(true);
    // The repeat is intended. The double notifies again although nothing changed, and each
    // notification has to produce one record.
    rx->setAvailable(true);
    ASSERT_EQ(2u, rx->sent().size());
    for (auto& r : rx->sent()) EXPECT_EQ(std::string(16, '\0'), r);

    rx->clearSent();
    // The length is given because the record contains zero bytes, at which a plain literal would
    // end.
    const std::string expected("\x09\0\0\0\x07\0\0\0\x03\0\0\0\xc6\x28\0\0", 16);
    // The answer must not depend on the question, so an empty one, a short one and one of 4096
    // bytes are sent.
    for (const std::string& question : {std::string(), std::string("anything"), std::string(4096, '\x7f')}) {
        tx->deliver(question);
        ASSERT_FALSE(rx->sent().empty());
        EXPECT_EQ(expected, rx->sent().back());
    }
    EXPECT_EQ(3u, rx->sent().size());

    capture::startCapture();
    rx->setAvailable(false);
    EXPECT_TRUE(capture::captured("There is no stream state listener."));
    capture::stopCapture();
    ChannelWatcher first, second;
    broker->addChannelListener(&first);
    // The broker has one slot for a channel listener: the second replaces the first, which hears
    // nothing of the change below.
    broker->addChannelListener(&second);
    rx->setAvailable(false);
    EXPECT_TRUE(first.changes.empty());
    EXPECT_EQ(std::vector<bool>{false}, second.changes);
    // Both watchers are local and the broker lives on, so the slot is emptied before they go.
    broker->addChannelListener(nullptr);
}

TEST_F(EndpointTest, AccessoriesLiveFromTheFirstMessageToADisconnect) {
    // The instance is shared by the process and may be left from an earlier test or from this
    // set-up, so the test starts by removing it.
    AccessoriesIntegration::deleteInstance();
    EXPECT_FALSE(AccessoriesIntegration::exists());
    QZCCMessage m;
    m.set_type(LOG);
    clientStream()->deliver(encode(m));
    EXPECT_TRUE(AccessoriesIntegration::exists());
    broker->disconnectComplete();
    EXPECT_FALSE(AccessoriesIntegration::exists());
    // An empty settings message has no bytes at all. Its arrival is enough to bring the instance
    // back, whatever becomes of the content.
    settingsStream()->deliver(encode(QzsMessage()));
    EXPECT_TRUE(AccessoriesIntegration::exists());
}

TEST(KeyStoreTest, SecretsCanBeKeptOnceTheBrokerExists) {
    // Builds its own objects in place of the fixture. They are destroyed in reverse order:
    // component, broker, streams, folder.
    ScratchFolder folder;
    // Replaces the file name set by the constructor of ScratchFolder, so it has to come after that
    // and before the broker is made.
    win32::setDataProtectionKeyFile("");  // the default look-up
    FakeStreams streams;
    tolq::qzc::QzCCBroker broker(&streams);
    QZCCComponent component(&broker, &streams);
    auto done = std::async(std::launch::async, [&] {
        streams.get("QzccLibQ")->deliver(encode(configuration(CERTIFICATEFILESRESPONSE, "trust list")));
        // True once the endpoint has kept the trust list that was just delivered.
        return component.collected().hasCtl;
    });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(done.get());
}

TEST_F(EndpointTest, DialPadRequestAndCpuScore) {
    channelUp();
    sendStream()->clearSent();
    broker->receivedShowDialPadRequest();
    EXPECT_EQ(std::vector<int>{MAKECALL}, requestedConfigurations());

    struct Case {
        int benchmark;
        int cached;
    } cases[] = {{50, 50}, {-1, -1}, {120, 120}};
    for (auto& c : cases) {
        // The score is returned and cached as it comes, the -1 included.
        mrw::control::setBenchmarkScore(manager, c.benchmark);
        EXPECT_EQ(c.benchmark, broker->calculateTolqCPUScore());
        EXPECT_EQ(c.cached, broker->getCachedTolqCPUScore());
        // One more than the benchmark, so a getter that returned the calculated value would be
        // noticed.
        broker->setTolqCPUScore(c.benchmark + 1);
        EXPECT_EQ(c.benchmark + 1, broker->getTolqCPUScore());
    }
    // Without this control no benchmark can run. The calculation falls back to the cached 7, while
    // getTolqCPUScore() gives -1 although 121 was set last.
    mrw::control::setControlsAvailable(manager, false, true, true);
    broker->setCachedTolqCPUScore(7);
    EXPECT_EQ(7, broker->calculateTolqCPUScore());
    EXPECT_EQ(-1, broker->getTolqCPUScore());
}

TEST_F(EndpointTest, SentBytesAreHexLoggedAndDroppedWhileTheStreamIsDown) {
    auto controller = Zvf::cantlow::LogController::GetInstance();
    const int level = controller->getLogLevel();
    // The hex dump is written at trace level. The level belongs to the whole process and is put
    // back below.
    controller->setLogLevel(ZVF_LOG_TRACE);
    std::string block(200, '\0');
    for (int i = 0; i < 200; ++i) block[i] = static_cast<char>(i);
    std::string shown;
    char two[4];
    // The dump stops after 128 of the 200 bytes, "00 01 " up to "7f ", while the number in front
    // still gives the full size. Two digits, a space and the terminator just fill the buffer.
    for (int i = 0; i < 128; ++i) {
        std::snprintf(two, sizeof two, "%02x ", i);
        shown += two;
    }
    capture::startCapture();
    component->sendData(block.data(), 200);
    bool exact = false;
    // Compares whole entries. captured() also accepts part of a line and would miss a dump that
    // runs on past byte 128.
    for (auto& e : capture::capturedEntries())
        if (e.text == "HEX DATA (200): " + shown) exact = true;
    EXPECT_TRUE(exact);
    EXPECT_TRUE(capture::captured("Push stream is null or not available. Unable to send data (200 bytes discarded)"));
    capture::stopCapture();
    controller->setLogLevel(level);
    EXPECT_TRUE(sendStream()->sent().empty());

    // Set quietly, so the endpoint is not told and sends no start notice; the block is then the
    // single entry. It also shows that sendData() asks the stream itself and does not rely on the
    // last notification.
    sendStream()->setAvailableQuietly(true);
    component->sendData(block.data(), 200);
    EXPECT_EQ(std::vector<std::string>{block}, sendStream()->sent());
}
