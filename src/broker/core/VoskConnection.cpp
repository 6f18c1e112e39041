/*
 * Drives one device's connection to the call-control library: a connect stores the manager and the
 * names, resolves the server list, sets the manager up, registers the device and then applies the
 * video limits. Later calls (reconnect, disconnect, network events) work from those stored values,
 * so a connect has to come first for them to have a manager. The values are shared between threads
 * under fieldsLock_. Methods copy what they need under the lock and release it before they call
 * the manager, because the lock is not recursive and other methods here take it again.
 */
#include "VoskConnection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "broker/HttpHelperImpl.h"
#include "QzCCBroker.h"
#include "cantlow/ZvfLogger.h"
#include "system/SystemMonitorImpl.h"
#include "utilities/ConfigFile.h"
#include "utilities/PlatformHelpers.h"

namespace tolq {
namespace qzc {

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc.connection");

const char* const kHardware = "hardware_Encoding";
const char* const kSoftware = "software_Encoding";
const char* const kSpecificSoftware = "software_Encoding_spec";

std::string lower(std::string text) {
    // Going through unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Carries a disconnect over to the worker thread. It holds a bare pointer, so the connection must
// outlive the item; the destructor of VoskConnection joins the worker before the fields go.
class DisconnectWorkItem : public tesk::WorkItem {
public:
    explicit DisconnectWorkItem(VoskConnection* connection) : connection_(connection) {}
    void run() override { connection_->disconnect(); }

private:
    VoskConnection* connection_;
};
}  // namespace

// Neither the observer nor the broker is owned. Both may be null, as each use tests them first.
VoskConnection::VoskConnection(VoskConnectionObserver* observer, QzCCBroker* broker)
    : workerThread_(new tesk::WorkerThread("VoskConnectionThread")), observer_(observer), broker_(broker) {
    systemMonitor_.reset(new ZvfSystemMonitor::SystemMonitorImpl());
    systemMonitor_->addNetworkObserver(this);
    softwareSettings_.readVideoQualitySettings("video");
    hardwareSettings_.readVideoQualitySettings("video_hw");
}

void VoskConnection::stopNetworkEvents() { systemMonitor_->removeNetworkObserver(this); }

// The order matters: network events are stopped first, since their handler uses the system monitor
// and the manager, then the worker is joined, since a queued disconnect reads the manager. Only
// then are the objects they rely on released.
VoskConnection::~VoskConnection() {
    systemMonitor_->removeNetworkObserver(this);
    workerThread_->join();
    workerThread_.reset();
    systemMonitor_.reset();
    std::lock_guard<std::mutex> g(fieldsLock_);
    callControlManager_.reset();
}

// Returns 0 on success, otherwise an error code or whatever the library's connect gave. The call
// blocks its caller while names are resolved and while it waits for a local address. An empty list
// skips all server settings but still tries to connect.
int VoskConnection::connectToDevice(const std::string& list, const std::string& device,
                                    mrw::CallControlManagerPtr manager) {
    {
        // Stored before anything can fail, so the getters and a later reconnect see the values of
        // the latest attempt. The server list is cleared here and refilled one by one below, in
        // the order of the text.
        std::lock_guard<std::mutex> g(fieldsLock_);
        callControlManager_ = manager;
        deviceName_ = device;
        tftpAddress_ = list;
        tftpServers_.clear();
    }
    if (!list.empty()) {
        std::size_t start = 0;
        // Cuts the list at its commas. For "a,b" the first pass finds the comma at 1, takes "a"
        // and sets start to 2; the second finds none, takes "b" and leaves the loop. Blanks are
        // not trimmed, and a trailing comma yields an empty last piece that is resolved like the
        // others.
        while (true) {
            std::size_t comma = list.find(',', start);
            std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // The text "-1" is the resolver's failure mark. One name that fails ends the whole
            // connect, before the manager has been touched.
            std::string resolved = tolq::utilities::resolveHostName(piece);
            if (resolved == "-1") {
                ZVF_LOG(logger, ZVF_LOG_ERROR,
                        "Unable to resolve hostname. Returning ConnectionFailureCodeEnum::eAuthCouldNotResolveHost");
                return mrw::ConnectionFailureCodeEnum::eAuthCouldNotResolveHost;
            }
            {
                std::lock_guard<std::mutex> g(fieldsLock_);
                tftpServers_.push_back(resolved);
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // Tested only after the names are resolved, so with a null manager a bad host name is the
    // error that gets reported.
    if (!manager) return mrw::ConnectionFailureCodeEnum::eInvalidArgument;

    manager->setHttpHelper(std::make_shared<HttpHelperImpl>());

    // getTftpServers takes fieldsLock_ itself, so this must not run with the lock held.
    std::vector<std::string> servers = getTftpServers();
    if (!servers.empty()) {
        const std::string first = servers.front();
        systemMonitor_->monitorAddress(first);
        ZVF_LOG(logger, ZVF_LOG_INFO,
                "Attempting to connect to VOSK for " << device << " with TFTP server list " << list);
        manager->setTftpAddress(list);
        manager->setTftpServers(servers);
        ZVF_LOG(logger, ZVF_LOG_INFO, "Disabling moveAudioPortOnVideoCall");
        manager->setMoveAudioPortOnVideoCall(false);
        ZVF_LOG(logger, ZVF_LOG_INFO, "Disabling BFCP");
        manager->setBfcpEnabled(false);
        // A server with no route must not hold the caller (start-up, a stream worker)
        // for ever: after a bounded wait the connect goes on without a local address
        // and the library reports what it makes of that.
        std::string local = systemMonitor_->getLocalAddressFor(first);
        // The query above counts as the first try. With the default of 10 attempts, at most 9
        // retries follow, which is 9 x 500 ms = 4.5 s of waiting; a setting of 1 or less means one
        // query and no wait.
        for (int attempt = 1; local.empty() && attempt < localAddressAttempts_; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ZVF_LOG(logger, ZVF_LOG_INFO, "Unable to obtain local address, retry..");
            local = systemMonitor_->getLocalAddressFor(first);
        }
        if (local.empty())
            ZVF_LOG(logger, ZVF_LOG_ERROR, "No local address towards " << first << ", connecting without one");
        else
            manager->setLocalIpAddresses(local, "", 0);
    }

    manager->setSkarnEnabled(false);
    // Model and version are cut to at most 18 characters: the model has 10 and passes whole, while
    // a version of 25 would lose its last 7. A refused value is logged and the connect goes on.
    const std::string model = std::string("NorvelTolq").substr(0, 18);
    if (!manager->setSkarnClientModel(model))
        ZVF_LOG(logger, ZVF_LOG_INFO, "Unable to set Skarn Client Model to " << model);
    const std::string version = tolq::utilities::getBuildVersion().substr(0, 18);
    if (!manager->setSkarnClientVersion(version))
        ZVF_LOG(logger, ZVF_LOG_INFO, "Unable to set Skarn Client version to " << version);
    if (!manager->setMacAddress(QZCC_Utilities::getMACAddress("")))
        ZVF_LOG(logger, ZVF_LOG_INFO, "Unable to set MAC address");

    int result = manager->connect(0, device, "", true, std::shared_ptr<void>());
    if (result == 0) {
        std::string kind;
        {
            // The lock covers just the copy, because setVideoQualitySettings locks it again and
            // would deadlock. The kind is empty until determineVideoSettings has run, and an empty
            // kind selects the software settings.
            std::lock_guard<std::mutex> g(fieldsLock_);
            kind = videoEncodingKind_;
        }
        setVideoQualitySettings(kind);
    } else {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Connection failed to vosk, VideoQualitySettings not set.");
    }
    return result;
}

// Runs on the caller's thread, or on the worker when it comes through queueDisconnect. The
// observer is told in either case, even when there was no manager to disconnect, so whoever waits
// for completion is not left hanging. The manager stays stored, which lets reconnectToDevice use
// it again.
void VoskConnection::disconnect() {
    mrw::CallControlManagerPtr manager;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        manager = callControlManager_;
    }
    if (manager)
        manager->disconnect();
    else
        ZVF_LOG(logger, ZVF_LOG_INFO, "VoskConnection::disconnect doing nothing because callControlManagerPtr is null");
    if (observer_) observer_->disconnectComplete();
}

void VoskConnection::queueDisconnect() { workerThread_->enqueue(new DisconnectWorkItem(this)); }

// Repeats the connect with the stored manager, device and already resolved servers. Names are not
// looked up again and the other manager settings are not sent again, so a server whose address has
// changed needs a full connectToDevice.
int VoskConnection::reconnectToDevice() {
    mrw::CallControlManagerPtr manager;
    std::string device, list, kind;
    std::vector<std::string> servers;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        manager = callControlManager_;
        device = deviceName_;
        list = tftpAddress_;
        servers = tftpServers_;
        kind = videoEncodingKind_;
    }
    ZVF_LOG(logger, ZVF_LOG_INFO, "Attempting to reconnect to VOSK for " << device << " with TFTP server list " << list);
    if (!manager) return mrw::ConnectionFailureCodeEnum::eInvalidArgument;
    manager->setTftpServers(servers);
    int result = manager->connect(0, device, "", true, std::shared_ptr<void>());
    if (result == 0)
        setVideoQualitySettings(kind);
    else
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Connection failed to vosk, VideoQualitySettings not set.");
    return result;
}

std::string VoskConnection::getDeviceName() const {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return deviceName_;
}

std::string VoskConnection::getTftpAddress() const {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return tftpAddress_;
}

std::vector<std::string> VoskConnection::getTftpServers() const {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return tftpServers_;
}

// Compares without regard to case: "Desk01" matches "DESK01". Before the first connect the stored
// name is empty, so only an empty name matches.
bool VoskConnection::hasDeviceName(const std::string& name) const {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return lower(name) == lower(deviceName_);
}

std::string VoskConnection::firstServer() const {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return tftpServers_.empty() ? std::string() : tftpServers_.front();
}

// Every event refreshes the local address and gateway and makes the broker generate its
// capabilities again. Any event other than Offline counts as the network being available.
void VoskConnection::onNetworkEvent(int event) {
    ZVF_LOG(logger, ZVF_LOG_INFO, "Network event :" << event);
    const std::string first = firstServer();
    mrw::CallControlManagerPtr manager;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        manager = callControlManager_;
    }
    // Without a server of the last connect there is no route to report.
    if (!first.empty() && manager) {
        std::string local = systemMonitor_->getLocalAddressFor(first);
        std::string gateway = systemMonitor_->getDefaultGateway();
        manager->setLocalIpAddresses(local, gateway, 0);
    }
    bool available = true;
    if (event == ZvfSystemMonitor::Offline) {
        ZVF_LOG(logger, ZVF_LOG_INFO, "Network event - Offline :" << 1);
        available = false;
    }
    if (broker_) {
        broker_->setNetworkAvailable(available);
        broker_->generateCapabilities();
    }
}

// Picks the encoding kind for a camera and stores it for later connects; applying it is left to
// setVideoQualitySettings. The name must match an AllowedCameras entry exactly, including case. An
// empty or unreadable list means software.
std::string VoskConnection::determineVideoSettings(const std::string& camera) {
    ConfigFile config("norvel.conf");
    std::set<std::string> allowed = config.lookupValues("video_hw", "AllowedCameras");
    std::string kind;
    if (allowed.empty()) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "failed to read AllowedCameras values from config.");
        kind = kSoftware;
    } else if (allowed.count(camera)) {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Hardware Encoding detected for Camera");
        kind = kHardware;
    } else {
        ZVF_LOG(logger, ZVF_LOG_ERROR, "Software Encoding detected for Camera");
        kind = kSoftware;
    }
    std::lock_guard<std::mutex> g(fieldsLock_);
    videoEncodingKind_ = kind;
    return kind;
}

void VoskConnection::setVideoQualitySettings(const std::string& kind) {
    // The limits from the configuration apply only while the broker's cached CPU score is -1; with
    // any other score, or without a broker, the manager is left as it is.
    if (!broker_ || broker_->getCachedTolqCPUScore() != -1) return;
    QzcConfiguration settings;
    mrw::CallControlManagerPtr manager;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        // A kind that is neither of the two named ones, the empty text included, falls to the
        // software settings.
        if (kind == kHardware)
            settings = hardwareSettings_;
        else if (kind == kSpecificSoftware)
            settings = specificSoftwareSettings_;
        else
            settings = softwareSettings_;
        manager = callControlManager_;
    }
    if (!manager) return;
    ZVF_LOG(logger, ZVF_LOG_INFO, "Applying Video Quality Settings.");
    std::vector<mrw::Resolution> whiteList;
    for (const auto& r : settings.getResolutionWhiteList()) whiteList.push_back(mrw::Resolution(r.width, r.height));
    manager->setResolutionWhiteList(whiteList);

    // The four apply switches are texts and only the exact "true" turns one on; "True" or "1"
    // counts as off. A switch that is off makes no call, so it does not undo a limit set on this
    // manager earlier.
    if (settings.apply_max_rx_bandwidth == "true") {
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_rx_bandwidth : " << settings.max_rx_bandwidth);
        manager->setMaxRxBandwidth(settings.max_rx_bandwidth);
    } else {
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_rx_bandwidth is disabled. " << settings.apply_max_rx_bandwidth);
    }
    if (settings.apply_max_rx_codec == "true") {
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_rx_codec_h264_level : " << settings.max_rx_codec_h264_level);
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_rx_codec_fs : " << settings.max_rx_codec_fs);
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_rx_codec_mpbs : " << settings.max_rx_codec_mbps);
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_rx_codec_br : " << settings.max_rx_codec_br);
        manager->setMaxRxCodec(true, settings.max_rx_codec_h264_level, settings.max_rx_codec_fs,
                               settings.max_rx_codec_mbps, settings.max_rx_codec_br, -1, -1);
    } else {
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_rx_codec is disabled. " << settings.apply_max_rx_codec);
    }
    if (settings.apply_max_tx_bandwidth == "true") {
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_tx_bandwidth : " << settings.max_tx_bandwidth);
        manager->setMaxTxBandwidth(settings.max_tx_bandwidth);
    } else {
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_tx_bandwidth is disabled. " << settings.apply_max_tx_bandwidth);
    }
    if (settings.apply_max_tx_codec == "true") {
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_tx_codec_h264_level : " << settings.max_tx_codec_h264_level);
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_tx_codec_fs : " << settings.max_tx_codec_fs);
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_tx_codec_mpbs : " << settings.max_tx_codec_mbps);
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_tx_codec_br : " << settings.max_tx_codec_br);
        manager->setMaxTxCodec(true, settings.max_tx_codec_h264_level, settings.max_tx_codec_fs,
                               settings.max_tx_codec_mbps, settings.max_tx_codec_br, -1, -1);
    } else {
        ZVF_LOG(logger, ZVF_LOG_INFO, "max_tx_codec is disabled. " << settings.apply_max_tx_codec);
    }
}

}  // namespace qzc
}  // namespace tolq
