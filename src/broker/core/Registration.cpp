// Registration and line status, extension mobility, and the hosted client's
// state: channel, name, locale, dial pad, CPU score and accessories.
#include <unistd.h>

#include <iostream>

#include "AccessoriesIntegration.h"
#include "BrokerLog.h"
#include "QZCCComponent.h"
#include "QZCCMessage.pb.h"
#include "QzCCBroker.h"
#include "sounds/SoundsAndAlerts.h"
#include "broker/StorageHelperImpl.h"
#include "utilities/PlatformHelpers.h"

namespace tolq {
namespace qzc {

namespace {
// Turns connection details into a registration and keeps the hosted client and the front ends
// informed of it. receivedConnectionInfo decides whether a held connection stays, connects, and
// maps the library's result to connectionState_; changeConnectionState tells listeners when
// registration flips, and sendVoskStatusToChannel sends the hosted client a snapshot. Extension
// mobility moves credentials from pending to logged-in and postpones a login while calls are open.
// When the virtual channel drops, virtualChannelStateChange undoes the client's state step by step
// and unregisters if no call is active. A status must be sent after the state it reports has been
// set.
#define BLOG(level, expr) BROKER_LOG(level, expr)

// States in which the library can still serve the device. Wider than the test in
// changeConnectionState by 4, so a login that waited for calls to end passes, and the hosted
// client sees VOSK_CONNECTED meanwhile.
bool isRegisteredState(int state) { return state == 1 || state == 4 || state == 5; }
}  // namespace

// ------------------------------------------------------------------ registration

void QzCCBroker::setRegistrationState(int state) { registrationStatus_ = state; }

int QzCCBroker::receivedConnectionInfo(const std::string& tftpAddress, const std::string& deviceName,
                                       zvf::SecureString ctl, zvf::SecureString lsc, zvf::SecureString privateKey,
                                       bool fromConfigFile) {
    // Held through the library's connect as well, so a virtual-channel change reported meanwhile
    // waits until the outcome is recorded.
    zvf::ScopedLock state(stateMutex_);
    if (connectionState_ == 1) {
        const std::string heldAddress = voskConnection_.getTftpAddress();
        // The held address only has to occur within the new text: held "main" matches a new
        // "main,backup".
        bool sameServer = tftpAddress.find(heldAddress) != std::string::npos;
        bool sameDevice = voskConnection_.hasDeviceName(deviceName);
        if (sameDevice && sameServer && registrationStatus_ == 2) {
            BLOG(ZVF_LOG_INFO, "trying to connect again but this user is already connected so do nothing");
            return 0;
        }
        // With 6 the call goes on to connect below. With any other status it stops after the
        // disconnect: a request for another device while connected only brings the state to 0, and
        // a further call is needed to connect that device.
        if (registrationStatus_ == 6) {
            BLOG(ZVF_LOG_INFO, "connection has been terminated, so completely disconnecting the vosk connection");
            voskConnection_.disconnect();
        } else {
            BLOG(ZVF_LOG_INFO, "disconnecting previous user from VOSK");
            voskConnection_.disconnect();
            changeConnectionState(0);
            return 0;
        }
    }
    // This test has to follow the block above: virtualChannelStateChange passes empty texts to
    // drop a held connection, and an earlier return would leave it up.
    if (deviceName.empty() || tftpAddress.empty()) {
        BLOG(ZVF_LOG_INFO, "trying to connect with an empty device name or tftp address so do nothing");
        return 0;
    }
    // Stored before connecting, so that the new CTL, LSC and key are in the helper by the time the
    // library may ask for them.
    storageHelper_->setCTL(ctl);
    storageHelper_->setLSC(lsc);
    storageHelper_->setPrivateKey(privateKey);
    callControlManager_->setConnectionMode(fromConfigFile ? 2 : 1);

    int result = voskConnection_.connectToDevice(tftpAddress, deviceName, callControlManager_);
    typedef mrw::ConnectionFailureCodeEnum F;
    if (result != 0 && result != F::eCapfEnrolmentRequired && result != F::eCapfEnrolmentPending &&
        result != F::eRequireStorageHelper)
        BLOG(ZVF_LOG_INFO, "connect failed for " << F::toString(result));
    QZCCComponent* component = component_;
    switch (result) {
    case 0:
        // The state comes first because sendVoskStatusToChannel reads it; the other way round the
        // hosted client would be told VOSK_NOT_CONNECTED.
        changeConnectionState(1);
        if (component)
            sendVoskStatusToChannel();
        else
            BLOG(ZVF_LOG_INFO, "Component is not set.");
        std::cout << "Registration with VOSK successful.\n" << std::flush;
        BLOG(ZVF_LOG_INFO, "Registration with VOSK successful.");
        if (savedVolume_ != -1) setVolume(savedVolume_);
        clearSecureCache();
        return 0;
    case F::eSecureModeRestartRequired:
        BLOG(ZVF_LOG_INFO, "KILLING QZC...");
        BLOG(ZVF_LOG_INFO, "The supervisor restarts qzc so that the SRTP mode takes effect");
        // _exit runs no destructors and no exit handlers, so log lines still buffered would be
        // lost without this flush.
        Zvf::cantlow::LogController::GetInstance()->flush();
        _exit(0);
    // connectionState_ is left alone here; the component is told to reset its connection info and
    // a later call can try again.
    case F::eAuthCouldNotResolveHost:
    case F::eNoTftpServer:
        generateCapabilities();
        if (component) component->resetConnectionInfo();
        return 0;
    // No retry from here: the state goes to 0, the hosted client is sent an LSC_AUTH_REQUEST, and
    // connection details have to arrive in a new call.
    case F::eCapfEnrolmentRequired:
    case F::eCapfEnrolmentPending:
        changeConnectionState(0);
        BLOG(ZVF_LOG_INFO, "Registration with VOSK Failed - CAPF enrolment required, send Capf enrolment request to "
                           "the channel, state:"
                               << connectionState_);
        if (component) {
            NorvelParvoVC::QZCCMessage message;
            message.set_type(NorvelParvoVC::CONFIGURATION);
            message.mutable_configuration()->set_type(NorvelParvoVC::LSC_AUTH_REQUEST);
            component->sendMessageToChannel(message);
            component->resetConnectionInfo();
        }
        return 0;
    case F::eRequireStorageHelper:
        BLOG(ZVF_LOG_DEBUG, "VOSK returned eRequireStorageHelper.");
        return 1;
    case F::eDeviceNotAllowed:
        if (component) component->resetConnectionInfo();
        return 0;
    default:
        // 2 is no registered state, so the next call passes over the check of a held connection
        // and tries to connect straight away.
        changeConnectionState(2);
        return 0;
    }
}

// Listeners are told only when the registered flag flips. 1 to 5 keeps it true and stays silent; 1
// to 0 reports false once, and a second 0 reports nothing. The hosted client is not told here:
// callers that want that follow with sendVoskStatusToChannel.
void QzCCBroker::changeConnectionState(int state) {
    BLOG(ZVF_LOG_TRACE, "Entering QzCCBroker::changeConnectionState() " << state);
    BLOG(ZVF_LOG_INFO, " :changeConnectionState - old state" << connectionState_ << " new state: " << state);
    connectionState_ = state;
    bool now = state == 1 || state == 5;
    // exchange reads the old value and writes the new one in a single step, so two threads setting
    // the same state cannot both report the flip.
    bool before = registered_.exchange(now);
    if (before != now) notifyListeners([now](BrokerListener* l) { l->registrationStateChange(now); });
    BLOG(ZVF_LOG_TRACE, "Leaving QzCCBroker::changeConnectionState()");
}

void QzCCBroker::sendVoskStatusToChannel() {
    std::lock_guard<std::mutex> reporting(statusLock_);
    const int state = connectionState_;
    BLOG(ZVF_LOG_INFO, "sendVoskStatusToChannel, state:" << state);
    NorvelParvoVC::QZCCMessage message;
    message.set_type(NorvelParvoVC::VOSK_STATUS);
    NorvelParvoVC::VoskStatusStruct* status = message.mutable_voskstatus();
    if (callControlManager_ && isRegisteredState(state)) {
        const std::string device = voskConnection_.getDeviceName();
        const std::string number = getDirectoryNumber();
        status->set_status(NorvelParvoVC::VOSK_CONNECTED);
        status->set_devicename(device);
        status->set_directorynumber(number);
        BLOG(ZVF_LOG_INFO, "sent VOSK_CONNECTED (available): " << device);
        BLOG(ZVF_LOG_INFO, "sent DN: " << number);
    } else {
        status->set_status(NorvelParvoVC::VOSK_NOT_CONNECTED);
        status->set_devicename("");
        BLOG(ZVF_LOG_INFO, "sent VOSK_NOT_CONNECTED ");
    }
    if (QZCCComponent* component = component_) component->sendMessageToChannel(message);
}

void QzCCBroker::disconnectComplete() {
    BLOG(ZVF_LOG_INFO, "disconnectComplete");
    changeConnectionState(0);
    if (QZCCComponent* component = component_) component->resetConnectionInfo();
    stopAccessoriesIntegration();
}

void QzCCBroker::setStorageHelper() {
    BLOG(ZVF_LOG_DEBUG, "Setting StorageHelper");
    // The pointer is shared, so credentials that receivedConnectionInfo stores later go into the
    // same helper the library was given.
    callControlManager_->setStorageHelper(storageHelper_);
}

void QzCCBroker::clearSecureCache() {
    DeleteFilesByMask("");
    if (DeleteFilesByMask("*"))
        BLOG(ZVF_LOG_INFO, "Securecache folder deleted");
    else
        BLOG(ZVF_LOG_INFO, "Securecache folder could not be deleted");
}

std::string QzCCBroker::getDirectoryNumber() {
    // Returned as a copy made under the lock, since onLineEvent can rewrite the text on the
    // library's thread.
    std::lock_guard<std::mutex> g(fieldsLock_);
    return directoryNumber_;
}

std::string QzCCBroker::getLineLabel() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return lineLabel_;
}

void QzCCBroker::onDeviceEvent(mrw::CC_DeviceEvent event, mrw::CC_DevicePtr, mrw::CC_DeviceInfoPtr info) {
    BLOG(ZVF_LOG_DEBUG, "onDeviceEvent: " << event);
    if (event == mrw::CC_DeviceEventEnum::evServiceStateChanged) {
        // A missing info counts as out of service, like every state other than 1.
        if (info && info->getServiceState() == 1) {
            BLOG(ZVF_LOG_INFO, "setting device in service");
            deviceInService_ = true;
        } else {
            BLOG(ZVF_LOG_INFO, "setting device NOT in service");
            deviceInService_ = false;
        }
        generateCapabilities();
    } else if (event == mrw::CC_DeviceEventEnum::evCallPickupNotification) {
        // The constructor registers this observer before it creates soundsAndAlerts_, so an early
        // event can find it null.
        if (soundsAndAlerts_) soundsAndAlerts_->playCallPickupAlertNotification();
    }
}

void QzCCBroker::onDeviceInfoEvent(mrw::CC_DeviceInfoEvent, mrw::CC_DeviceInfoPtr) {}

void QzCCBroker::onLineEvent(mrw::CC_LineEvent event, mrw::CC_LinePtr, mrw::CC_LineInfoPtr info) {
    BLOG(ZVF_LOG_DEBUG, "onLineEvent: " << event);
    if (event == mrw::CC_LineEventEnum::evRegistrationStateChanged) {
        // Carries the news out of the locked block: sendVoskStatusToChannel takes fieldsLock_
        // itself and would deadlock if called inside.
        bool numberChanged = false;
        if (info && info->isRegistered()) {
            BLOG(ZVF_LOG_INFO, "setting line in service");
            lineInService_ = true;
            std::lock_guard<std::mutex> g(fieldsLock_);
            lineLabel_ = info->getLabel();
            // Registering again under the same name sends no new status. After the line went out
            // of service directoryNumber_ is empty, so even the same name, say 4711, counts as
            // changed and is sent.
            if (directoryNumber_ != info->getName()) {
                lineNumber_ = info->getNumber();
                directoryNumber_ = info->getName();
                numberChanged = true;
            }
        } else {
            {
                std::lock_guard<std::mutex> g(fieldsLock_);
                lineLabel_.clear();
                directoryNumber_.clear();
                lineNumber_.clear();
            }
            BLOG(ZVF_LOG_INFO, "setting line NOT in service");
            lineInService_ = false;
        }
        if (numberChanged) sendVoskStatusToChannel();
        generateCapabilities();
        // Called without fieldsLock_, so a listener may ask for the line label or number. info can
        // be null here and is passed on as it is.
        notifyListeners([&info](BrokerListener* l) { l->lineChange(info); });
    } else if (event == mrw::CC_LineEventEnum::evMessageWaitingChanged) {
        notifyListeners([&info](BrokerListener* l) { l->lineChange(info); });
    }
}

// ------------------------------------------------------------------ extension mobility

void QzCCBroker::receivedExtensionMobilityCredentials(const std::string& user, const std::string& password) {
    BLOG(ZVF_LOG_INFO, "Received EM credentials for " << user << ". Requesting EM login");
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        emPendingCredentials_ = std::make_pair(user, password);
    }
    if (hasNoActiveCalls()) {
        extensionMobilityLogin();
    } else if (!ucClientIsPreferredHead_) {
        BLOG(ZVF_LOG_INFO, "Waiting to do EM login for " << user << ". Call(s) present.");
        // Written directly instead of through changeConnectionState, which counts 4 as not
        // registered and would tell listeners that registration was lost.
        connectionState_ = 4;
    }
}

int QzCCBroker::extensionMobilityLogin() {
    std::pair<std::string, std::string> pending, loggedIn;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        pending = emPendingCredentials_;
        loggedIn = emLoggedInCredentials_;
    }
    BLOG(ZVF_LOG_INFO, "EM login for " << pending.first << " was requested");
    if (!callControlManager_ || !isRegisteredState(connectionState_)) {
        BLOG(ZVF_LOG_INFO, "No VOSK available to perform EM login");
        return mrw::ExtensionMobilityFailureCodeEnum::eNotConnected;
    }
    // Another user, or the same user with another password, logs the present one out first. The
    // logout's result is not checked: the login is tried either way.
    if (emLoggedIn_ && (pending.first != loggedIn.first || pending.second != loggedIn.second))
        extensionMobilityLogout();
    // The first argument is the user name with VEM in front: user7 gives VEMuser7.
    int result = callControlManager_->extensionMobilityLogin("VEM" + pending.first, voskConnection_.getDeviceName(),
                                                             pending.first, mrw::SecureString(pending.second), 0);
    if (result == 0) {
        BLOG(ZVF_LOG_INFO, "EM login for " << pending.first << " was successful");
        emLoggedIn_ = true;
        {
            std::lock_guard<std::mutex> g(fieldsLock_);
            emLoggedInCredentials_ = pending;
            // Emptied only on success; after a failed login the credentials stay pending for
            // another attempt.
            emPendingCredentials_ = std::pair<std::string, std::string>();
        }
        // Ends the wait if the state was 4. Since registered_ stayed true, listeners hear nothing,
        // and the status below is what reaches the hosted client.
        changeConnectionState(1);
        sendVoskStatusToChannel();
    } else {
        BLOG(ZVF_LOG_ERROR, "EM login failed for " << pending.first << " with failure code: "
                                                   << mrw::ExtensionMobilityFailureCodeEnum::toString(result));
    }
    return result;
}

int QzCCBroker::extensionMobilityLogout() {
    std::pair<std::string, std::string> loggedIn;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        loggedIn = emLoggedInCredentials_;
    }
    BLOG(ZVF_LOG_INFO, "EM logout for " << loggedIn.first << " was requested");
    if (!callControlManager_ || !isRegisteredState(connectionState_)) {
        BLOG(ZVF_LOG_INFO, "No VOSK available to perform EM logout");
        return mrw::ExtensionMobilityFailureCodeEnum::eNotConnected;
    }
    int result = callControlManager_->extensionMobilityLogout(voskConnection_.getDeviceName(), loggedIn.first,
                                                              mrw::SecureString(loggedIn.second), 0);
    // On failure emLoggedIn_ and the credentials stay, so a later logout can still name the user.
    if (result == 0) {
        BLOG(ZVF_LOG_INFO, "EM logout for " << loggedIn.first << " was successful");
        emLoggedIn_ = false;
        std::lock_guard<std::mutex> g(fieldsLock_);
        emLoggedInCredentials_ = std::pair<std::string, std::string>();
    } else {
        BLOG(ZVF_LOG_ERROR, "EM logout failed for " << loggedIn.first << " with failure code: "
                                                    << mrw::ExtensionMobilityFailureCodeEnum::toString(result));
    }
    return result;
}

void QzCCBroker::receivedUcClientIsPreferredHead(bool flag) {
    BLOG(ZVF_LOG_INFO, "receivedUcClientIsPreferredHead " << flag);
    ucClientIsPreferredHead_ = flag;
    if (flag) setUcClientIsPreferredHead();
    notifyUcClientReset();
}

void QzCCBroker::setUcClientIsPreferredHead() {
    // Only a waiting login is called off. In the other states the method returns without touching
    // anything.
    if (connectionState_ != 4) return;
    BLOG(ZVF_LOG_INFO, "UC client has CTI control. EM login no longer required. Reverting to VOSK_CONNECTED");
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        emPendingCredentials_ = std::pair<std::string, std::string>();
    }
    changeConnectionState(1);
}

void QzCCBroker::notifyUcClientReset() {
    notifyListeners([](BrokerListener* l) { l->ucClientReset(); });
}

// ------------------------------------------------------------------ hosted-client state

void QzCCBroker::virtualChannelStateChange(bool up) {
    // Has to be re-entrant: the unregistering at the end calls receivedConnectionInfo, which locks
    // it again.
    zvf::ScopedLock state(stateMutex_);
    BLOG(ZVF_LOG_TRACE, "Entering QzCCBroker::virtualChannelStateChange() " << up);
    bool old = virtualChannelUp_;
    if (up != old) {
        virtualChannelUp_ = up;
        BLOG(ZVF_LOG_INFO, "Virtual Channel state has changed from " << old << " to " << up);
        if (up) {
            BLOG(ZVF_LOG_INFO, "QzC SVN version: " << "11.0.0.215879.11016");
            sendVoskStatusToChannel();
        } else {
            {
                std::lock_guard<std::mutex> g(fieldsLock_);
                ucClientName_ = "unknown";
                ucClientVersion_ = "unknown";
            }
            ucClientIsPreferredHead_ = false;
            notifyUcClientReset();
            // Runs before the EM check below, so state 4 with a user logged in and a call open
            // goes to 1 here and then to 5.
            if (connectionState_ == 4) {
                BLOG(ZVF_LOG_INFO, "Virtual Channel is down, no longer want to EM login. Reverting to VOSK_CONNECTED");
                {
                    std::lock_guard<std::mutex> g(fieldsLock_);
                    emPendingCredentials_ = std::pair<std::string, std::string>();
                }
                changeConnectionState(1);
            }
            if (emLoggedIn_) {
                // An open call postpones the logout: 5 keeps the registration standing, and
                // listeners are not told of a loss.
                if (hasNoActiveCalls())
                    extensionMobilityLogout();
                else
                    changeConnectionState(5);
            }
        }
        notifyListeners([up](BrokerListener* l) { l->virtualChannelStateChange(up); });
        generateCapabilities();
    }
    // Outside the block above, so a repeated down report is tested too: if a call kept the
    // registration the first time, the second can drop it. It must follow the EM logout, which
    // needs a registered state.
    if (!virtualChannelUp_ && !hasActiveCalls_) {
        BLOG(ZVF_LOG_INFO, "QzC is unregistering as the virtual channel has gone down and there are no active calls");
        receivedConnectionInfo("", "", zvf::SecureString(), zvf::SecureString(), zvf::SecureString(), false);
    }
    BLOG(ZVF_LOG_TRACE, "Leaving QzCCBroker::virtualChannelStateChange() " << up);
}

void QzCCBroker::receivedUcClientStartUp(const std::string& name, const std::string& version) {
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        ucClientName_ = name;
        ucClientVersion_ = version;
    }
    BLOG(ZVF_LOG_INFO, "Received ucClientName:" << name << ", Version:" << version);
    sendVoskStatusToChannel();
}

std::string QzCCBroker::getUcClientName() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return ucClientName_;
}

std::string QzCCBroker::getUcClientVersion() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return ucClientVersion_;
}

void QzCCBroker::updateLocale(std::string locale) {
    if (locale.empty()) return;
    BLOG(ZVF_LOG_TRACE, "updating locale information");
    zvf::ScopedLock g(listenerMutex_);
    BLOG(ZVF_LOG_INFO, "updating locale information - Iterating listeners.");
    notifyListeners([&locale](BrokerListener* l) {
        BLOG(ZVF_LOG_INFO, "Sending new locale information to listener...");
        l->localeChange(locale);
    });
}

void QzCCBroker::receivedShowDialPadRequest() {
    BLOG(ZVF_LOG_INFO, "receivedShowDialPadRequest " << 1);
    zvf::ScopedLock g(listenerMutex_);
    NorvelParvoVC::QZCCMessage message;
    message.set_type(NorvelParvoVC::CONFIGURATION);
    // What goes to the hosted client is a MAKECALL configuration message; the front ends get
    // ucClientReset.
    message.mutable_configuration()->set_type(NorvelParvoVC::MAKECALL);
    BLOG(ZVF_LOG_INFO, "Sending makeCall event to HVD");
    if (QZCCComponent* component = component_) component->sendMessageToChannel(message);
    notifyListeners([](BrokerListener* l) { l->ucClientReset(); });
}

int QzCCBroker::calculateTolqCPUScore() {
    BLOG(ZVF_LOG_TRACE, "calculateTolqCPUScore() entered");
    mrw::VideoControlPtr video = callControlManager_->getVideoControl();
    if (!video) {
        BLOG(ZVF_LOG_ERROR, "callControlManagerPtr->getVideoControl() returned null, cannot calculate RUMB CPU score.");
        // Gives the last stored score, or -1 if there is none yet.
        return cachedCpuScore_;
    }
    BLOG(ZVF_LOG_DEBUG, "calculateTolqCPUScore() initiated!");
    cachedCpuScore_ = video->calculateCPUScore();
    BLOG(ZVF_LOG_DEBUG, "Benchmark calculated CPU score: " << cachedCpuScore_);
    return cachedCpuScore_;
}

void QzCCBroker::setTolqCPUScore(int score) {
    mrw::VideoControlPtr video = callControlManager_->getVideoControl();
    if (!video) {
        BLOG(ZVF_LOG_ERROR, "callControlManagerPtr->getVideoControl() returned null, did not set RUMB score.");
        return;
    }
    video->setCPUScore(score);
    BLOG(ZVF_LOG_DEBUG, "RUMB CPU score is set with: " << score);
}

int QzCCBroker::getTolqCPUScore() {
    mrw::VideoControlPtr video = callControlManager_->getVideoControl();
    if (!video) {
        BLOG(ZVF_LOG_ERROR, "callControlManagerPtr->getVideoControl() returned null, cannot get RUMB score from RUMB.");
        return -1;
    }
    int score = video->getCPUScore();
    BLOG(ZVF_LOG_TRACE, "Getting CPU score, CPU Score is: " << score);
    return score;
}

int QzCCBroker::getCachedTolqCPUScore() {
    int score = cachedCpuScore_;
    BLOG(ZVF_LOG_DEBUG, "Getting Cached CPU score, Cached CPU Score is: " << score);
    return score;
}

void QzCCBroker::setCachedTolqCPUScore(int score) {
    // Stays in the broker: after setting 50, getCachedTolqCPUScore gives 50 while getTolqCPUScore
    // still gives the library's own score.
    cachedCpuScore_ = score;
    BLOG(ZVF_LOG_DEBUG, "Setting Cached CPU score, Cached CPU Score is: " << score);
}

void QzCCBroker::startAccessoriesIntegration() {
    BLOG(ZVF_LOG_TRACE, "Start AccessoriesIntegration(Singleton)");
    AccessoriesIntegration::getInstance(callControlManager_, this);
}

void QzCCBroker::stopAccessoriesIntegration() {
    BLOG(ZVF_LOG_INFO, "Stop AccessoriesIntegration");
    AccessoriesIntegration::deleteInstance();
}

int QzCCBroker::getVolume() {
    if (callControlManager_) return callControlManager_->getDefaultVolume();
    BLOG(ZVF_LOG_WARN, "Unable to get the audio volume (callControlManagerPtr is NULL).");
    // -1, nothing saved, becomes 0, while 40 stays 40. load() gives both branches the type int;
    // the atomic itself would make the conversion ambiguous.
    return savedVolume_ < 0 ? 0 : savedVolume_.load();
}

}  // namespace qzc
}  // namespace tolq
