/*
 * Connects the broker to the other end of a virtual channel through three named queues, one for
 * sending and two for receiving. Incoming buffers are parsed as protobuf messages and become
 * broker calls or stored connection data: address, device name, certificates and SRTP material.
 * When a stored item arrives, tryConnection either asks the other side for what is still missing
 * or registers through the broker. The stored data and its flags are guarded by fieldsLock_, which
 * is released before the broker is called or a message is sent. After an attempt,
 * resetConnectionInfo must run before tryConnection acts again.
 */
#include "QZCCComponent.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include <google/protobuf/stubs/common.h>

#include "QZCCMessage.pb.h"
#include "QzCCBroker.h"
#include "cantlow/ZvfLogger.h"
#include "devicemgr/BrimletStreamFactory.h"
#include "devicemgr/DeviceManager.h"
#include "qzcsettings.pb.h"

using namespace NorvelParvoVC;
using tolq::qzc::QzCCBroker;

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc");
// Entries name their operation "QZCCComponent::<operation>".
#define CLOG(level, expr) \
    ZVF_LOG_AT(logger, level, __FILE__, (std::string("QZCCComponent::") + __func__).c_str(), expr)

// The queue names identify the streams to the factory: the first is opened for sending, the other
// two for receiving.
const char* const kSendQueue = "QzcQ";
const char* const kClientQueue = "QzccLibQ";
const char* const kSettingsQueue = "QzcSettingsQ";

// The value has to be revealed to be measured; the plain copy lives in a local SecureBuffer, and
// the caller gets just its length, which is what tryConnection logs in place of the content.
uint32_t secureSize(const zvf::SecureString& value) {
    zvf::SecureBuffer plain;
    value.reveal(plain);
    return plain.size();
}

// Prints and logs the value line of a received configuration.
void announce(const char* prefix, const std::string& value) {
    std::cout << prefix << value << std::endl;
    CLOG(ZVF_LOG_INFO, prefix << value);
}
}  // namespace

// The broker is linked before the streams are opened, because a stream may call back as soon as
// its observer is registered and the callbacks use broker_. When the caller passes no factory, the
// component creates one and owns it through ownStreams_; a factory passed in stays the caller's
// and must outlive this object, since the destructor still releases streams through it.
QZCCComponent::QZCCComponent(QzCCBroker* broker, devicemgr::StreamFactory* streams)
    : broker_(broker), streams_(streams) {
    if (!streams_) {
        ownStreams_.reset(new devicemgr::BrimletStreamFactory());
        streams_ = ownStreams_.get();
    }
    if (broker_) broker_->setComponent(this);
    // Stops the program if the protobuf headers used to build this code do not fit the linked
    // library. It stands before initStreams so that the check comes ahead of the first message.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    initStreams();
    QzCCBroker::clearSecureCache();
}

// The broker is given a null component first, and then the streams are unregistered and handed
// back to the factory.
QZCCComponent::~QZCCComponent() {
    if (broker_) broker_->setComponent(nullptr);
    releaseStreams();
}

// Opens the three streams independently: one that fails is logged and stays null while the others
// are still tried. Later code therefore has to treat each stream pointer as possibly null.
void QZCCComponent::initStreams() {
    CLOG(ZVF_LOG_DEBUG, "QZCCComponent::initStreams");
    sendStream_ = nullptr;
    clientStream_ = nullptr;
    settingsStream_ = nullptr;
    // Each row ties a member to its queue, direction and failure text, so one loop can open all
    // the streams.
    struct Wanted {
        std::atomic<QzcCommunication::IStream*>* stream;
        const char* queue;
        int direction;
        const char* failure;
    } wanted[] = {
        {&sendStream_, kSendQueue, QzcCommunication::STREAM_SEND, "Failed to create sending stream qzcPushStream_"},
        {&clientStream_, kClientQueue, QzcCommunication::STREAM_RECEIVE,
         "Failed to create receiving stream qzcLibPullStream_"},
        {&settingsStream_, kSettingsQueue, QzcCommunication::STREAM_RECEIVE,
         "Failed to create receiving stream qzcSettingsPullStream_"},
    };
    for (Wanted& s : wanted) {
        QzcCommunication::IStream* stream = nullptr;
        // Both the OK code and a non-null pointer are required before the stream is stored and
        // observed.
        if (streams_->createStream(&stream, s.queue, s.direction, false, true) == QzcCommunication::STREAM_OK &&
            stream) {
            // Known before the observer is: its first call may come at once.
            s.stream->store(stream);
            stream->RegisterObserver(this);
        } else {
            CLOG(ZVF_LOG_DEBUG, s.failure);
        }
    }
}

// The observer is removed before the stream goes back to the factory, so the stream is not
// released with this object still registered on it. For a stream that was not opened,
// releaseStream is called with null, which a factory passed in must accept.
void QZCCComponent::releaseStreams() {
    CLOG(ZVF_LOG_DEBUG, "QZCCComponent::releaseStreams");
    for (std::atomic<QzcCommunication::IStream*>* s : {&sendStream_, &clientStream_, &settingsStream_}) {
        QzcCommunication::IStream* stream = s->load();
        if (stream) stream->UnregisterObserver(this);
        streams_->releaseStream(stream);
        s->store(nullptr);
    }
}

// Does three separate things: announces QZC_STARTED when the send stream comes up, applies the
// default volumes when the settings stream comes up, and tells the broker of a channel change once
// all three streams agree.
void QZCCComponent::OnStreamStateChange(QzcCommunication::IStream* stream, bool available) {
    CLOG(ZVF_LOG_DEBUG, "QZCCComponent::OnStreamStateChange(). Stream available: " << available);
    // The pointers are read once, so the comparisons below all work on the same values.
    QzcCommunication::IStream* const sendStream = sendStream_.load();
    QzcCommunication::IStream* const clientStream = clientStream_.load();
    QzcCommunication::IStream* const settingsStream = settingsStream_.load();
    if (available && stream == sendStream) {
        QZCCMessage message;
        message.set_type(CONFIGURATION);
        message.mutable_configuration()->set_type(QZC_STARTED);
        sendMessageToChannel(message);
    }
    if (available && stream == settingsStream && broker_ && broker_->getDeviceManager())
        broker_->getDeviceManager()->applyDefaultVolumes();
    // The broker hears of a change only when the three streams are all up or all down. If they
    // come up one by one, the first two events find a mix such as true, true, false and are held
    // back, and the third is passed on. A null send or settings stream counts as down. The broker
    // gets the flag of this event, not the polled states.
    if (clientStream) {
        bool client = clientStream->IsAvailable();
        bool send = sendStream && sendStream->IsAvailable();
        bool settings = settingsStream && settingsStream->IsAvailable();
        if (client == send && settings == client && broker_) broker_->virtualChannelStateChange(available);
    }
}

// The stream a buffer came from decides which protobuf type it is parsed as, since the bytes carry
// no mark of it. Buffers from a stream that is neither receiving one are ignored. The accessories
// call follows either handler, even when that handler rejected the buffer.
void QZCCComponent::OnStreamMessageReceived(QzcCommunication::IStream* stream, const char* data, int size) {
    if (!stream) return;
    if (stream == clientStream_.load()) {
        CLOG(ZVF_LOG_TRACE, "QZCCComponent::OnStreamMessageReceived() Message was a QZCCMessage");
        onUcDataReceived(data, size);
    } else if (stream == settingsStream_.load()) {
        CLOG(ZVF_LOG_DEBUG, "QZCCComponent::OnStreamMessageReceived() Message was a QzsMessage");
        onQzcSettingsDataReceived(data, size);
    } else {
        return;
    }
    if (broker_) broker_->startAccessoriesIntegration();
}

void QZCCComponent::sendMessageToChannel(const QZCCMessage& message) {
    CLOG(ZVF_LOG_DEBUG, "QZCCComponent::sendMessageToChannel(...)");
    // This catches a stream that was not opened; sendData then checks separately whether an opened
    // stream is available at the moment.
    if (!sendStream_.load()) {
        CLOG(ZVF_LOG_ERROR, "Internal error - non-initialized VCA Helper");
        return;
    }
    std::string bytes;
    // SerializeToArray needs a buffer large enough for the whole message, so the string is first
    // sized to the exact encoded length.
    bytes.resize(message.ByteSizeLong());
    message.SerializeToArray(&bytes[0], static_cast<int>(bytes.size()));
    sendData(bytes.data(), static_cast<int>(bytes.size()));
}

// Nothing is queued or retried here: if the stream is null or unavailable, the data is dropped and
// an error is logged, and the caller gets no result.
void QZCCComponent::sendData(const char* data, int size) {
    CLOG(ZVF_LOG_TRACE,
            "QZCCComponent::SendData( " << static_cast<const void*>(data) << ", " << size << " )");
    if (ZvfLog_isTraceEnabled(logger)) {
        std::ostringstream hex;
        // The dump stops after 128 bytes, while the number logged beside it is the full size: a
        // 300-byte message shows 128 bytes under "HEX DATA (300)".
        int shown = size < 128 ? size : 128;
        // Room for two hex digits, a space and the terminating null.
        char two[4];
        for (int i = 0; i < shown; ++i) {
            // The cast to unsigned char matters where char is signed: byte 0xff would otherwise
            // widen to ffffffff and be cut to "fff", while with the cast it prints as "ff ".
            std::snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(data[i]));
            hex << two;
        }
        CLOG(ZVF_LOG_TRACE, "HEX DATA (" << size << "): " << hex.str());
    }
    QzcCommunication::IStream* const sendStream = sendStream_.load();
    if (sendStream && sendStream->IsAvailable()) {
        int result = sendStream->Send(data, size);
        // Zero is the success code of Send; another value is logged as the error code.
        if (result == 0)
            CLOG(ZVF_LOG_INFO, size << " bytes successfully sent to the other side");
        else
            CLOG(ZVF_LOG_ERROR,
                    "Failed to send " << size << " bytes to the other side. Return code: " << result);
    } else {
        CLOG(ZVF_LOG_ERROR,
                "Push stream is null or not available. Unable to send data (" << size << " bytes discarded)");
    }
}

// Parses one client message and hands it to the handler for its type. Unlike the settings stream,
// an empty buffer is rejected here, because a message without a type can't be dispatched.
void QZCCComponent::onUcDataReceived(const char* data, int size) {
    CLOG(ZVF_LOG_TRACE, "Received a data callback from the component: ");
    QZCCMessage message;
    // A buffer that does not parse was cut inside a field: what it decoded may end
    // in part of a value (an address, a device name), so none of it is used.
    // Missing required fields are tested below.
    const bool parsed = data && size > 0 && message.ParsePartialFromArray(data, size);
    if (!parsed || (message.has_configuration() && !message.configuration().IsInitialized()) ||
        !message.has_type()) {
        CLOG(ZVF_LOG_WARN, "A message was received but could not be understood.");
        return;
    }
    switch (message.type()) {
    case LOG: break;
    case CONFIGURATION: handleConfiguration(message); break;
    case UC_CLIENT_STARTUP:
        CLOG(ZVF_LOG_INFO, " UC_CLIENT_STARTUP received.");
        parseUcClientStartUp(message);
        break;
    case CREDENTIALS:
        CLOG(ZVF_LOG_ERROR, "QZCCMessage should not have a credentials message type. Remove from proto file");
        break;
    case SRTP_STRING: handleSrtp(message); break;
    case TEST_AUDIO:
        CLOG(ZVF_LOG_TRACE, "TEST_SOUND trigger received.");
        broker_->playTestSound();
        break;
    case CHANGE_RINGTONE:
        CLOG(ZVF_LOG_TRACE, "Ringtone change");
        broker_->setPersonalRingtone(message.personalringtone());
        break;
    // The text is passed on as received; the broker decides which value means muted.
    case MUTE_RINGTONES:
        CLOG(ZVF_LOG_TRACE, "Mute ringtones");
        broker_->setMuteRingtones(message.muteringtones());
        break;
    case DNDSTATE_CHANGED:
        CLOG(ZVF_LOG_TRACE, "DND state changed");
        broker_->setDNDState(message.dndstate());
        break;
    case PRT: handlePrt(message); break;
    default: CLOG(ZVF_LOG_WARN, "A message of unknown type was received."); break;
    }
}

// A configuration needs a type and either a value or a volume to get past the checks. One that has
// just a volume reads as an empty string in value, so the cases below must cope with that.
void QZCCComponent::handleConfiguration(const QZCCMessage& message) {
    if (!message.has_configuration()) {
        CLOG(ZVF_LOG_WARN, "The message doesn't have any configuration.");
        return;
    }
    const Configuration& configuration = message.configuration();
    if (!configuration.has_type() || (!configuration.has_value() && !configuration.has_volume())) {
        CLOG(ZVF_LOG_WARN, "The configuration doesn't have a type or value.");
        return;
    }
    const std::string value = configuration.value();
    switch (configuration.type()) {
    case VOSK: {
        announce("Received Vosk value: ", value);
        {
            // The lock covers just the assignment. tryConnection takes fieldsLock_ itself, and a
            // std::mutex must not be locked twice by the same thread, so this block has to close
            // before that call.
            std::lock_guard<std::mutex> g(fieldsLock_);
            tftpAddress_ = value;
        }
        // Unless the client has already named itself "torlix", it is reported to the broker as a
        // legacy one. This comes before tryConnection, so the broker has the client name before a
        // registration can start.
        if (broker_->getUcClientName() != "torlix") broker_->receivedUcClientStartUp("legacy", "legacy");
        tryConnection();
        break;
    }
    case DEVICENAME:
        announce("Received Device Name value: ", value);
        {
            std::lock_guard<std::mutex> g(fieldsLock_);
            deviceName_ = value;
        }
        tryConnection();
        break;
    case STATUS: announce("Received Status value: ", value); break;
    case LOGLEVEL: break;
    case MEDIATYPEPREF:
        announce("Received Media Preference value: ", value);
        // The three known texts map to preferences 3, 2 and 0. The match is case-sensitive, and an
        // unknown text leaves the broker's preference unchanged.
        if (value == "SENDRECEIVEVIDEO")
            broker_->updateAnswerWithVideoPreference(3);
        else if (value == "RECEIVEVIDEOONLY")
            broker_->updateAnswerWithVideoPreference(2);
        else if (value == "AUDIOONLY")
            broker_->updateAnswerWithVideoPreference(0);
        else
            CLOG(ZVF_LOG_WARN, "Unknown value received for media type.");
        break;
    case CERTIFICATEFILESREQUEST: CLOG(ZVF_LOG_INFO, "Received Certificate files request"); break;
    case CERTIFICATEFILESRESPONSE: {
        CLOG(ZVF_LOG_INFO, "Received Certificate file response: " << value);
        bool take, empty = false;
        {
            std::lock_guard<std::mutex> g(fieldsLock_);
            // A response is taken if none has been counted yet or the stored value is empty. So an
            // empty first response can still be replaced by a later one, but once a non-empty one
            // is held, repeats are ignored until resetConnectionInfo.
            take = ctl_.isEmpty() || !ctlReceived_;
            if (take) {
                ctlReceived_ = true;
                // Taking a response makes the SRTP data count as not received, so tryConnection
                // asks for it again, and handleSrtp accepts the answer even if it already holds a
                // certificate.
                srtpReceived_ = false;
                if (configuration.has_value()) ctl_ = zvf::SecureString(value);
                empty = ctl_.isEmpty();
            }
        }
        // An ignored repeat also skips tryConnection, so it causes no new requests.
        if (!take) break;
        if (empty) CLOG(ZVF_LOG_INFO, "Received TLV Certificates have no value");
        tryConnection();
        break;
    }
    case CERTIFICATESNULL:
        CLOG(ZVF_LOG_INFO, "Received: CERTIFICATESNULL - HVD doesnt have any certificates");
        tryConnection();
        break;
    case LOCALE: {
        announce("Received Locale value: ", value);
        std::string locale = value;
        // Only a hyphen at index 2 is replaced: "en-US" becomes "en_US", while "fil-PH", with its
        // first hyphen at index 3, stays as it is.
        if (locale.find('-') == 2) locale[2] = '_';
        {
            std::lock_guard<std::mutex> g(fieldsLock_);
            locale_ = locale;
        }
        broker_->updateLocale(locale);
        break;
    }
    // Both the volume type and the level must be present. Only the CALL type has an effect; other
    // types are ignored without a log entry. The range check on the level is left to
    // passAppVolumeToDeviceManager.
    case VOLUME:
        if (!configuration.has_volume()) {
            CLOG(ZVF_LOG_WARN, "The message doesn't have any volume message.");
        } else if (!configuration.volume().has_volumetype() || !configuration.volume().has_volumelevel()) {
            CLOG(ZVF_LOG_WARN, "The message doesn't have a Volume value or type.");
        } else if (configuration.volume().volumetype() == CALL) {
            broker_->passAppVolumeToDeviceManager(configuration.volume().volumelevel());
        }
        break;
    default: CLOG(ZVF_LOG_WARN, "A configuration message of unknown type was received."); break;
    }
}

// Stores the SRTP certificate and key and then tries to connect. The notes for the log are
// gathered in local flags, so that logging and tryConnection happen after the lock is released.
void QZCCComponent::handleSrtp(const QZCCMessage& message) {
    bool noCertificate = false, noKey = false;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        // A repeat is ignored while a non-empty certificate is held and still counts as received.
        // After an empty one, or after a new certificate response has cleared srtpReceived_, the
        // message is taken.
        if (!srtpCertificate_.isEmpty() && srtpReceived_) return;
        // Set even when the message has no certificate or key, so an answer without content still
        // lets tryConnection go ahead. A field that is absent keeps its earlier value.
        srtpReceived_ = true;
        if (message.has_srtpstatus() && message.srtpstatus().has_srtpstring()) {
            srtpCertificate_ = zvf::SecureString(message.srtpstatus().srtpstring());
            noCertificate = srtpCertificate_.isEmpty();
        }
        if (message.has_srtpstatus() && message.srtpstatus().has_srtpkey()) {
            srtpKey_ = zvf::SecureString(message.srtpstatus().srtpkey());
            noKey = srtpKey_.isEmpty();
        }
    }
    if (noCertificate) CLOG(ZVF_LOG_INFO, "Received SRTP Certificate has no value");
    if (noKey) CLOG(ZVF_LOG_INFO, "Received SRTP Key has no value");
    tryConnection();
}

// Applies log settings sent by the other side to the process-wide log controller. A type and a
// value are both required, even for FLUSH, which does not look at the value. Unknown texts leave
// the setting as it was.
void QZCCComponent::handlePrt(const QZCCMessage& message) {
    CLOG(ZVF_LOG_TRACE, "PRT config received.");
    if (!message.has_prt()) {
        CLOG(ZVF_LOG_WARN, "The message doesn't have any PRT configuration.");
        return;
    }
    const PRTStruct& prt = message.prt();
    if (!prt.has_type() || !prt.has_value()) {
        CLOG(ZVF_LOG_WARN, "The message doesn't have any PRT type or value.");
        return;
    }
    // The shared pointer is kept in a local so that the reference taken from it stays valid until
    // the method returns.
    std::shared_ptr<Zvf::cantlow::LogController> holder = Zvf::cantlow::LogController::GetInstance();
    Zvf::cantlow::LogController& controller = *holder;
    const std::string& value = prt.value();
    switch (prt.type()) {
    case LOGWRITING:
        if (value == "Never") {
            CLOG(ZVF_LOG_DEBUG, "onLogWritingDesktopChanged: Never");
            controller.setLogWritingEnabled(false);
        } else if (value == "Always" || value == "UserCanEnable") {
            // Both texts switch log writing on; only "Never" switches it off.
            CLOG(ZVF_LOG_DEBUG, "onLogWritingDesktopChanged: Always or UserCanEnable");
            controller.setLogWritingEnabled(true);
        } else {
            CLOG(ZVF_LOG_DEBUG, "onLogWritingDesktopChanged: Unknown");
        }
        break;
    case DETAILEDLOGGING:
        if (value == "Detailed") {
            CLOG(ZVF_LOG_DEBUG, "onUserToggleDetailedLogging: Detailed");
            controller.setLogLevel(5);
        } else if (value == "Basic") {
            CLOG(ZVF_LOG_DEBUG, "onUserToggleDetailedLogging: Basic");
            controller.setLogLevel(4);
        } else {
            CLOG(ZVF_LOG_DEBUG, "onUserToggleDetailedLogging: Unknown");
        }
        break;
    case FLUSH:
        CLOG(ZVF_LOG_DEBUG, "PRT config received - FLUSH.");
        controller.flush();
        break;
    default: CLOG(ZVF_LOG_WARN, "A PRT configuration message of unknown type was received."); break;
    }
}

// The broker is told about the client only if both name and version are present, so it does not
// get a half-filled start-up.
void QZCCComponent::parseUcClientStartUp(const QZCCMessage& message) {
    if (!message.has_ucclientstartup()) {
        CLOG(ZVF_LOG_ERROR, "parseUcClientStartUp missing ucClientStartUp");
        return;
    }
    const UcClientStartUp& startUp = message.ucclientstartup();
    if (!startUp.has_ucclientname()) {
        CLOG(ZVF_LOG_ERROR, "parseUcClientStartUp missing ucClientName");
        return;
    }
    if (!startUp.has_version()) {
        CLOG(ZVF_LOG_ERROR, "parseUcClientStartUp missing version");
        return;
    }
    broker_->receivedUcClientStartUp(startUp.ucclientname(), startUp.version());
}

// One settings message may carry several parts. They are handled independently and in a fixed
// order: preferred head, authentication, then extension mobility credentials.
void QZCCComponent::onQzcSettingsDataReceived(const char* data, int size) {
    CLOG(ZVF_LOG_INFO, "QZCCComponent::onQzcSettingsDataReceived");
    QzsMessage message;
    // As for the client stream: a buffer cut inside a field is not used at all.
    const bool parsed = !data || size <= 0 || message.ParsePartialFromArray(data, size);
    if (!parsed || (message.has_emcredentials() && !message.emcredentials().IsInitialized())) {
        CLOG(ZVF_LOG_WARN, "A message was received but could not be understood.");
        return;
    }
    if (message.has_ucclientispreferredhead()) {
        CLOG(ZVF_LOG_DEBUG, "has ucClientIsPreferredHead " << message.ucclientispreferredhead());
        broker_->receivedUcClientIsPreferredHead(message.ucclientispreferredhead());
    }
    if (message.has_authenticationinfo()) {
        CLOG(ZVF_LOG_DEBUG, "has AuthenticationInfo");
        parseAuthenticationMessage(message);
    }
    if (message.has_emcredentials()) {
        CLOG(ZVF_LOG_DEBUG, "has EmCredentials");
        // A blank user name stops the login before it reaches the broker; a blank password is not
        // checked here.
        if (!message.emcredentials().username().empty())
            broker_->receivedExtensionMobilityCredentials(message.emcredentials().username(),
                                                          message.emcredentials().password());
        else
            CLOG(ZVF_LOG_ERROR, "EmCredentials message has a blank username. Cannot continue with EM login");
    }
}

// Turns an authentication status into an unregistration or a registration. Device name and address
// are required just for registering, so they are checked after the NOT_AUTHENTICATED branch has
// returned.
void QZCCComponent::parseAuthenticationMessage(const QzsMessage& message) {
    if (!message.has_authenticationinfo()) {
        CLOG(ZVF_LOG_ERROR, "parseAuthenticationMessage missing authenticationinfo");
        return;
    }
    const AuthenticationInfo& info = message.authenticationinfo();
    if (!info.has_authenticationstatus()) {
        CLOG(ZVF_LOG_ERROR, "parseAuthenticationMessage missing authenticationstatus");
        return;
    }
    if (info.authenticationstatus() == NOT_AUTHENTICATED) {
        CLOG(ZVF_LOG_DEBUG, "parseAuthenticationMessage unregistering");
        int state = broker_->getConnectionState();
        // The broker is asked to unregister, by a connection with empty values, only in these two
        // states; in others the message has no effect and the collected data is kept.
        if (state == 1 || state == 5) {
            broker_->receivedConnectionInfo("", "", zvf::SecureString(), zvf::SecureString(), zvf::SecureString(),
                                            false);
            // Clears the attempt flag and the secure data, so that a later authentication can go
            // through tryConnection again.
            resetConnectionInfo();
        }
        return;
    }
    if (!info.has_devicename()) {
        CLOG(ZVF_LOG_ERROR, "parseAuthenticationMessage missing devicename");
        return;
    }
    if (!info.has_tftpaddress()) {
        CLOG(ZVF_LOG_ERROR, "parseAuthenticationMessage missing tftpaddress");
        return;
    }
    CLOG(ZVF_LOG_TRACE, "parseAuthenticationMessage registering");
    // With the SRTP check set, name and address are stored and tryConnection waits for
    // certificates and SRTP data. Otherwise the broker is called at once with empty secure values,
    // and neither the stored fields nor connectionAttempted_ change.
    if (info.has_srtpcheck() && info.srtpcheck()) {
        {
            std::lock_guard<std::mutex> g(fieldsLock_);
            deviceName_ = info.devicename();
            tftpAddress_ = info.tftpaddress();
        }
        CLOG(ZVF_LOG_DEBUG, "Received IP Address and Device Name -  Calling tryConnection");
        tryConnection();
    } else {
        CLOG(ZVF_LOG_INFO, "receivedConnectioninfo LINE: " << 752 << " tftpAdresses: " << info.tftpaddress()
                                                                     << " deviceName: " << info.devicename());
        // As in tryConnection: a library that first wants its storage helper gets
        // it, and the same registration is made once more.
        if (broker_->receivedConnectionInfo(info.tftpaddress(), info.devicename(), zvf::SecureString(),
                                            zvf::SecureString(), zvf::SecureString(), false) == 1) {
            broker_->setStorageHelper();
            broker_->receivedConnectionInfo(info.tftpaddress(), info.devicename(), zvf::SecureString(),
                                            zvf::SecureString(), zvf::SecureString(), false);
        }
    }
}

// Called after each new piece of connection data. It registers when all four items are there and
// otherwise requests the missing ones. The fields are copied under the lock and used after its
// release, because the broker calls and the sending must not run with fieldsLock_ held.
void QZCCComponent::tryConnection() {
    std::string address, device;
    zvf::SecureString ctl, certificate, key;
    bool missingAddress, missingDevice, missingCtl, missingSrtp;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        if (connectionAttempted_) return;
        missingAddress = tftpAddress_.empty();
        missingDevice = deviceName_.empty();
        // Certificates and SRTP data are judged by their received flags, not by content, since an
        // empty answer is also an answer. Address and device name must be non-empty.
        missingCtl = !ctlReceived_;
        missingSrtp = !srtpReceived_;
        address = tftpAddress_;
        device = deviceName_;
        ctl = ctl_;
        certificate = srtpCertificate_;
        key = srtpKey_;
        // Set under the same lock as the test above, so if two threads deliver the last items
        // together, only one of them registers.
        if (!missingAddress && !missingDevice && !missingCtl && !missingSrtp) connectionAttempted_ = true;
    }
    if (!missingAddress && !missingDevice && !missingCtl && !missingSrtp) {
        CLOG(ZVF_LOG_INFO, "receivedConnectioninfo LINE: " << 111 << " tftpAdresses: " << address
                                                                     << " deviceName: " << device
                                                                     << " ctlInfoSize: " << secureSize(ctl));
        int result = broker_->receivedConnectionInfo(address, device, ctl, certificate, key, false);
        // Result 1 asks for the storage helper. The same registration is then repeated once, and
        // its second result is not examined, so there is no loop.
        if (result == 1) {
            CLOG(ZVF_LOG_INFO,
                    "receivedConnectionInfo returned eRequireStorageHelper, so we need to call setStorageHelper()");
            broker_->setStorageHelper();
            broker_->receivedConnectionInfo(address, device, ctl, certificate, key, false);
        }
        return;
    }
    CLOG(ZVF_LOG_INFO, "Not enough info to try connection: "
                                      << "TFTP Address length = " << address.size()
                                      << " deviceName length = " << device.size()
                                      << " certInfoReceived = " << secureSize(ctl)
                                      << " SRTPKeyReceived = " << secureSize(key)
                                      << " SRTPInfoReceived = " << secureSize(certificate) << "\n");
    // Each missing item gets its own request. With only the address known, three requests go out:
    // device name, certificates and SRTP. When the device name arrives, this method runs again and
    // repeats the last two if they are still open.
    if (missingAddress) {
        CLOG(ZVF_LOG_INFO, "Requesting TFTP Address.");
        sendConfigurationRequest(VOSK);
    }
    if (missingDevice) {
        CLOG(ZVF_LOG_INFO, "Requesting Device Name.");
        sendConfigurationRequest(DEVICENAME);
    }
    if (missingCtl) {
        CLOG(ZVF_LOG_INFO, "Requesting TLV Certificates.");
        sendConfigurationRequest(CERTIFICATEFILESREQUEST);
    }
    // The answer to this request is expected as an SRTP_STRING message, which goes to handleSrtp,
    // not as a configuration.
    if (missingSrtp) {
        CLOG(ZVF_LOG_INFO, "Requesting SRTP Certificates.");
        sendConfigurationRequest(SRTP);
    }
}

// The request is a configuration message with a type and no value. The type arrives as an int and
// is cast unchecked, so callers must pass a ConfigurationType value.
void QZCCComponent::sendConfigurationRequest(int configurationType) {
    QZCCMessage message;
    message.set_type(CONFIGURATION);
    message.mutable_configuration()->set_type(static_cast<ConfigurationType>(configurationType));
    sendMessageToChannel(message);
}

// Address and device name are kept on purpose of the next attempt: after a reset, tryConnection
// has to ask again only for the certificates and the SRTP data, provided both names were known.
void QZCCComponent::resetConnectionInfo() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    connectionAttempted_ = ctlReceived_ = srtpReceived_ = false;
    ctl_ = srtpCertificate_ = srtpKey_ = zvf::SecureString();
}

// Takes the whole snapshot under one lock, so its fields fit together. Secure values are reported
// just as present or not. The two kinds of flag can differ: after an empty certificate response
// ctlReceived is true and hasCtl is false.
QZCCComponent::Collected QZCCComponent::collected() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    Collected c;
    c.tftpAddress = tftpAddress_;
    c.locale = locale_;
    c.deviceName = deviceName_;
    c.ctlReceived = ctlReceived_;
    c.srtpReceived = srtpReceived_;
    c.connectionAttempted = connectionAttempted_;
    c.hasCtl = !ctl_.isEmpty();
    c.hasSrtpCertificate = !srtpCertificate_.isEmpty();
    c.hasSrtpKey = !srtpKey_.isEmpty();
    return c;
}
