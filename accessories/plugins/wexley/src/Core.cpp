// Host binding, the framework test and the SDK process.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "Plugin.h"
#include "win32/Environment.h"
#include "win32/Module.h"
#include "win32/Process.h"
#include "win32/Registry.h"

namespace wexley {

// Binds the plug-in to its host and brings up the SDK process it works with. initialize fetches
// the host's call-control and logger tables, tests for a .NET Framework, registers the callbacks
// and creates CPluginCore, which launches the executable unless it is already running and then
// creates the listener. Other code reaches the host through hostApi and pluginLog and pauses with
// waitMs. cleanup, run by uninitialize and by failed starts, first raises gUnloading, which ends
// those pauses and makes hostApi answer with a refusing table, then takes everything down.
const char* const kSdkExecutable = "NurvoSDK.exe";
const char* const kSdkArgument = "-initiateListener";
const char* const kSdfName = "Norvel Torlix";

// Carries a failed SDK start from getInstance to initialize, which then rolls back; resetInstance
// reads it too when deciding whether to end the process.
std::atomic<bool> coreInitFailed{false};

namespace {

// Guards the four pointers below, not the calls made through them. pluginLog takes it, so nothing
// may be logged while it is held.
std::mutex gHostLock;
Accessory_CallControlAPI_v1_0_t* gCallControl = nullptr;
Accessory_LoggerAPI_v1_0_t* gLogger = nullptr;
void* gLoggerHandle = nullptr;
Accessory_Callbacks_v1_0_t* gCallbacks = nullptr;
// Factor on every waitMs pause: at 0.01, a wait of 1000 ms lasts 10 ms.
std::atomic<double> gWaitScale{1.0};

// Unloading: every wait ends and no host call is made.
std::mutex gWaitLock;
std::condition_variable gWaitEnds;
std::atomic<bool> gUnloading{false};

void beginUnloading() {
    {
        // Setting the flag under the lock keeps a thread in waitMs from testing it, missing the
        // notification and then sleeping its full time.
        std::lock_guard<std::mutex> g(gWaitLock);
        gUnloading = true;
    }
    gWaitEnds.notify_all();
}

// R and A are deduced from the slot's own type, so one template yields a fitting stub for each
// signature. The lambda captures nothing, which is what lets it convert to a plain function
// pointer.
template <class R, class... A>
void refuse(R (*&slot)(A...)) {
    slot = [](A...) -> R {
        pluginLog(kInfo, "Host call refused: the plug-in is unloading.");
        return -1;
    };
}

Accessory_CallControlAPI_v1_0_t refusingTable() {
    // Entries without a refuse line stay null, so a new entry in the host's table needs a line
    // here as well.
    Accessory_CallControlAPI_v1_0_t t{};
    refuse(t.getAllCallInfo);
    refuse(t.getVoicemails);
    refuse(t.getSubscriberInfo);
    refuse(t.makeCall);
    refuse(t.answerCall);
    refuse(t.answerCallWithDeviceType);
    refuse(t.endCall);
    refuse(t.sendDigit);
    refuse(t.micAudioMute);
    refuse(t.micAudioUnmute);
    refuse(t.isMicrophoneMuted);
    refuse(t.startVideo);
    refuse(t.stopVideo);
    refuse(t.isVideoSending);
    refuse(t.speakerVolumeUp);
    refuse(t.speakerVolumeDown);
    refuse(t.onDeviceMicVolumeChanged);
    refuse(t.onDeviceSpeakerVolumeChanged);
    refuse(t.hold);
    refuse(t.resume);
    refuse(t.redial);
    refuse(t.activeDeviceChanged);
    refuse(t.reserved);
    refuse(t.registerCallbacks);
    refuse(t.unregisterCallbacks);
    refuse(t.rejectCall);
    refuse(t.dialVoicemail);
    refuse(t.setDefaultAudioPath);
    return t;
}
// Has static storage, so a pointer obtained from hostApi during unloading stays valid after
// cleanup has deleted the real table.
const Accessory_CallControlAPI_v1_0_t kRefusing = refusingTable();

// Guards the pointer only; starting the SDK happens outside it.
std::mutex gCoreLock;
CPluginCore* gCore = nullptr;

std::string settingOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? v : fallback;
}

const char* const kNet4Key = "Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full";
const char* const kNet35Key = "Software\\Microsoft\\NET Framework Setup\\NDP\\v3.5";

// Callers look at release only after a true result, which is why they can leave it uninitialised.
bool readRelease(uint32_t& release) {
    return win32::regGetDword(win32::Hive::LocalMachine, kNet4Key, "Release", release) == win32::kErrorSuccess;
}

int16_t noOp() { return 0; }
int16_t logReorder(Accessory_CallInfo_v1_0_t*, Accessory_CallInfo_v1_0_t**, int32_t) {
    pluginLog(kInfo, "In onReorder");
    return 0;
}
int16_t logVolume(int32_t, int32_t) {
    pluginLog(kInfo, "In onVolumeChanged");
    return 0;
}
int16_t logMicVolume(const char*, int32_t) {
    pluginLog(kInfo, "In setDeviceMicrophoneVolume");
    return 0;
}
int16_t logSpeakerVolume(const char*, int32_t) {
    pluginLog(kInfo, "In setDeviceSpeakerVolume");
    return 0;
}

}  // namespace

void setWaitScale(double scale) { gWaitScale = scale; }
// Returns at once when unloading has already begun, because wait_for tests the predicate before
// sleeping. The same test sends a spurious wake-up back to sleep for the time that is left.
void waitMs(int ms) {
    std::unique_lock<std::mutex> g(gWaitLock);
    gWaitEnds.wait_for(g, std::chrono::microseconds(static_cast<long>(ms * 1000.0 * gWaitScale.load())),
                       [] { return gUnloading.load(); });
}

bool unloading() { return gUnloading.load(); }

void pluginLog(int level, const char* format, ...) {
    Accessory_LoggerAPI_v1_0_t* logger;
    void* handle;
    {
        // Copies the pointers and lets go of the lock before calling out, so a logger that leads
        // back into pluginLog does not deadlock.
        std::lock_guard<std::mutex> g(gHostLock);
        logger = gLogger;
        handle = gLoggerHandle;
    }
    // Without a bound logger, as before initialize or after cleanup, messages are dropped
    // silently.
    if (!logger || !handle || !logger->logMessage) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);  // longer texts are cut
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in it, from a path for example,
    // is not read as a format again.
    logger->logMessage(&handle, level, "%s", text);
}

// Gives null while no host is bound and unloading has not begun.
const Accessory_CallControlAPI_v1_0_t* hostApi() {
    if (gUnloading.load()) return &kRefusing;
    std::lock_guard<std::mutex> g(gHostLock);
    return gCallControl;
}

// The environment is read on each call, so a changed setting takes effect at once; "1B3F" gives
// "vid_1b3f".
std::string vendorIdLower() {
    std::string id = settingOr("WEXLEY_VENDOR_ID", "1b3f");
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "vid_" + id;
}
std::string vendorIdUpper() {
    std::string id = settingOr("WEXLEY_VENDOR_ID", "1b3f");
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "VID_" + id;
}

// Accepts the id in all lower or all upper case only; a mixed "Vid_1b3f" does not match.
bool isVendorDevice(const std::string& text) {
    return text.find(vendorIdLower()) != std::string::npos || text.find(vendorIdUpper()) != std::string::npos;
}

// Cuts from the vendor id up to the interface marker: "USB\VID_1B3F&PID_0001&MI_00" gives
// "VID_1B3F&PID_0001". The marker is matched in upper case only; without it the rest of the text
// is returned, and without a vendor id the result is empty.
std::string vendorDevicePart(const std::string& text) {
    size_t start = text.find(vendorIdLower());
    if (start == std::string::npos) start = text.find(vendorIdUpper());
    if (start == std::string::npos) return {};
    size_t end = text.find("&MI_", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Upper-casing goes byte by byte and keeps the length, so the index found also holds in the
// original text. It is npos when nothing matches and 0 for an empty part.
size_t findNoCase(const std::string& text, const std::string& part) {
    std::string a = text, b = part;
    for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return a.find(b);
}

std::string getHeadsetIconPath() {
    static std::mutex m;
    static std::string last;
    bool found = false;
    std::string base = win32::getEnvironmentVariable("localappdata", &found);
    if (!found) base = win32::getEnvironmentVariable("LOCALAPPDATA", &found);
    std::lock_guard<std::mutex> g(m);
    // When neither spelling of the variable is found, the path from the last successful call is
    // returned, or an empty string if there was none.
    if (found) last = base + "\\Oskarn\\Earvane\\Images\\NorvelTorlix.ico";
    return last;
}

bool isNetFramework45Installed() {
    uint32_t r;
    return readRelease(r);
}
bool isNetFramework451Installed() {
    uint32_t r;
    // The limit itself does not count: 378675 is the lowest value accepted.
    return readRelease(r) && r > 378674;
}
bool isNetFramework452Installed() {
    uint32_t r;
    return readRelease(r) && r > 379892;
}
// Needs the Install value to be 1 and a version of at least 3.5.21022.8. "3.5.30729.4926" passes
// on its third part; a bare "3.5" fails, since missing parts count as 0.
bool isNetFramework35Installed() {
    uint32_t install = 0;
    if (win32::regGetDword(win32::Hive::LocalMachine, kNet35Key, "Install", install) != win32::kErrorSuccess ||
        install != 1)
        return false;
    std::string version;
    if (win32::regGetString(win32::Hive::LocalMachine, kNet35Key, "Version", version) != win32::kErrorSuccess ||
        version.size() >= 260)
        return false;
    const unsigned long want[4] = {3, 5, 21022, 8};
    unsigned long have[4] = {0, 0, 0, 0};
    size_t pos = 0;
    // pos may equal the length after a trailing dot; substr then yields an empty part, which
    // strtoul turns into 0.
    for (int i = 0; i < 4 && pos <= version.size(); ++i) {
        size_t dot = version.find('.', pos);
        std::string part = version.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        have[i] = std::strtoul(part.c_str(), nullptr, 10);
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    // The first part that differs decides, compared as numbers, so 10 ranks above 9; four equal
    // parts are enough.
    for (int i = 0; i < 4; ++i)
        if (have[i] != want[i]) return have[i] > want[i];
    return true;
}

// ---- the SDK process ----

CPluginCore* CPluginCore::existing() {
    // Hands back the current core or null; unlike getInstance it starts nothing.
    std::lock_guard<std::mutex> g(gCoreLock);
    return gCore;
}

// Returns a core even when the start failed; the failure shows only in coreInitFailed. That core
// stays in place until resetInstance, so later calls return it without another attempt.
CPluginCore* CPluginCore::getInstance() {
    std::unique_lock<std::mutex> g(gCoreLock);
    if (gCore) return gCore;
    gCore = new CPluginCore();
    CPluginCore* core = gCore;
    // Released before the start, which includes a pause, so that callers of existing are not held
    // up. They can therefore receive a core whose SDK is still starting.
    g.unlock();
    if (!core->startPluginSDK()) {
        pluginLog(kInfo, "Problem In starting SDK.");
        coreInitFailed = true;
    }
    return core;
}

bool CPluginCore::startPluginSDK() {
    if (CPluginUtility::IsPluginSDKRunning()) {
        pluginLog(kInfo, "CPluginCore::startPluginSDK:: NurvoSDK Already Runing...");
        // startedByPlugin_ is not set on this path, so resetInstance leaves a process it found
        // running alone.
        CPluginSDKListener::getInstance();
        return true;
    }
    std::string folder = CPluginUtility::getSDKRegistryPath();
    if (folder.empty()) {
        pluginLog(kError, "SFSDK Registry Entry not found.");
        return false;
    }
    pluginLog(kInfo, "Starting SFSDK With RegistryPath::%s", folder.c_str());
    win32::ProcessHandle process;
    std::string program = win32::toNativePath(folder + "\\" + kSdkExecutable);
    if (!win32::createProcess({program, kSdkArgument}, process)) {
        pluginLog(kInfo, "Can't create NurvoSDK.exe process");
        pluginLog(kError, "Can't create NurvoSDK process.Check .net 3.5 installed on m/c ");
        return false;
    }
    // Both are kept for resetInstance, which ends the process and closes the handle through them.
    pid_ = process.pid;
    pidfd_ = process.pidfd;
    pluginLog(kInfo, "CPluginCore::startPluginSDK:: NurvoSDK Start");
    // The listener is created only after this pause, giving the new process time to come up;
    // unloading cuts it short.
    waitMs(1000);
    startedByPlugin_ = true;
    CPluginSDKListener::getInstance();
    return true;
}

void CPluginCore::resetInstance() {
    pluginLog(kInfo, "In CPluginCore::resetInstance()");
    // Comes before the core is taken away, and happens even when there is no core.
    CPluginSDKListener::destroyInstance();
    CPluginCore* core;
    {
        std::lock_guard<std::mutex> g(gCoreLock);
        core = gCore;
        // Clearing the pointer under the lock means only one caller gets the core to delete.
        gCore = nullptr;
    }
    if (!core) return;
    pluginLog(kInfo, "Destructor CPluginCore .......");
    win32::ProcessHandle process{core->pid_, core->pidfd_};
    // Both conditions are needed: after a successful start the process is left running on unload.
    if (core->startedByPlugin_ && coreInitFailed) {
        pluginLog(kInfo, "Trying to exit SDK process .......");
        // Through the handle kept from the start: the pid may belong to another process by now.
        if (win32::terminateProcess(process)) pluginLog(kInfo, "exit SDK process success.......");
    }
    win32::closeProcess(process);
    delete core;
}

// The name must match exactly, including case, and process id 0 is skipped.
bool CPluginUtility::IsPluginSDKRunning() {
    pluginLog(kInfo, "CPluginUtility::IsPluginSDKRunning :: Start");
    std::vector<std::pair<int, std::string>> processes;
    if (!win32::enumProcesses(processes)) {
        pluginLog(kError, "CPluginUtility::IsPluginSDKRunning Error in EnumProcesses.");
        // A failed listing counts as running, so startPluginSDK launches no second process and
        // goes straight to the listener.
        return true;
    }
    bool found = false;
    for (auto& p : processes)
        if (p.first != 0 && p.second == kSdkExecutable) {
            pluginLog(kInfo, "CPluginUtility::IsPluginSDKRunning Find Nurvosdk in running process.");
            found = true;
            break;
        }
    pluginLog(kInfo, "CPluginUtility::IsPluginSDKRunning :: End");
    return found;
}

// Every failure gives an empty string, which startPluginSDK takes as a failed start. The key
// depends on whether the host's program path contains the softphone's own executable name.
std::string CPluginUtility::getSDKRegistryPath() {
    pluginLog(kInfo, "CPluginUtility::getSDKRegistryPath :: Start");
    std::string host = win32::mainProgramPath();
    std::string key = host.find("NorvelTorlix.exe") != std::string::npos
                          ? "SOFTWARE\\Oskarn Communications\\Oskarn Softphone SDK\\Configs"
                          : "SOFTWARE\\Norvel Systems, Inc.\\Orvaine\\Tolq Accessories\\OskarnPlugin";
    if (!isNetFramework35Installed() && !isNetFramework45Installed() && !isNetFramework451Installed() &&
        !isNetFramework452Installed()) {
        pluginLog(kError, "Error: .Net 3.5 or 4.5 or 4.5.1 or 4.5.2 not installed");
        return {};
    }
    if (!win32::regKeyExists(win32::Hive::LocalMachine, key)) {
        pluginLog(kError, "Error{%d} in finding Regkey", static_cast<int>(win32::kErrorFileNotFound));
        return {};
    }
    pluginLog(kInfo, "CPluginUtility::getSDKRegistryPath :: Regedit open key success");
    std::string value;
    // The limit counts two bytes per character plus a terminator: 1023 characters make 2048 and
    // pass, 1024 make 2050 and are refused.
    if (win32::regGetString(win32::Hive::LocalMachine, key, "DestinationDir", value) != win32::kErrorSuccess ||
        value.size() * 2 + 2 > 2048) {
        pluginLog(kError, "Error while fetching data from Regkey.");
        return {};
    }
    pluginLog(kInfo, "CPluginUtility::getSDKRegistryPath :: End");
    // Drops anything from an embedded null character on; without one, find gives npos and the
    // whole value is kept.
    return value.substr(0, value.find('\0'));
}

void cleanup() {
    // First: the SDK link's receive thread is joined below, and its handlers must
    // neither keep it waiting nor call the host once unloading has begun.
    beginUnloading();
    pluginLog(kInfo, "In cleanup");
    // Runs while the logger is still bound, so its messages reach the host, and outside gHostLock,
    // which pluginLog needs.
    CPluginCore::resetInstance();
    pluginLog(kInfo, "Cleanup SDK Done...");
    Accessory_CallControlAPI_v1_0_t* cc;
    Accessory_Callbacks_v1_0_t* callbacks;
    {
        std::lock_guard<std::mutex> g(gHostLock);
        delete gLogger;
        gLogger = nullptr;
        gLoggerHandle = nullptr;
        cc = gCallControl;
        callbacks = gCallbacks;
    }
    // Uses the real table directly, since hostApi now answers with the refusing one. After a
    // completed cleanup the pointer is null, so a repeated call skips this block.
    if (cc) {
        // The host holds the address of the callback table, so it must be told to drop it before
        // the table is deleted below.
        if (callbacks) cc->unregisterCallbacks(callbacks);
        std::lock_guard<std::mutex> g(gHostLock);
        delete gCallControl;
        gCallControl = nullptr;
        delete gCallbacks;
        gCallbacks = nullptr;
    }
}

}  // namespace wexley

using namespace wexley;

extern "C" int16_t initialize(Accessory_GetAPIFunc_t getAccessoryAPI) {
    try {
        if (!getAccessoryAPI) return -1;
        // An earlier uninitialize leaves the flag raised; until it is lowered, hostApi would
        // refuse the registration below.
        gUnloading = false;
        // The unique pointers own both tables until everything has been fetched, so an early
        // return frees them and leaves the globals untouched.
        auto cc = std::make_unique<Accessory_CallControlAPI_v1_0_t>();
        if (getAccessoryAPI({ACCESSORY_CALL_CONTROL, 1, 0}, cc.get()) == -1) return -1;
        auto logger = std::make_unique<Accessory_LoggerAPI_v1_0_t>();
        if (getAccessoryAPI({ACCESSORY_LOGGER, 1, 0}, logger.get()) == -1) return -1;
        void* handle = nullptr;
        if (!logger->getLogger || logger->getLogger("Norvel.OskarnTorlixPlugin", &handle) == -1 || !handle) return -1;
        {
            std::lock_guard<std::mutex> g(gHostLock);
            gCallControl = cc.release();
            gLogger = logger.release();
            gLoggerHandle = handle;
        }
        // State from an earlier initialize in the same process is cleared before callbacks or the
        // SDK can use it.
        coreInitFailed = false;
        mirror().resetAll();
        {
            LinkNumbers& n = linkNumbers();
            n.requestCounter = 1;
            n.lastIDForResponse = 0;
            std::lock_guard<std::mutex> g(n.sfidLock);
            n.sfid.clear();
        }
        pluginLog(kInfo, "Logging Initialized...");

        bool net35 = isNetFramework35Installed(), net452 = isNetFramework452Installed(),
             net451 = isNetFramework451Installed(), net45 = isNetFramework45Installed();
        if (!net35 && !net452 && !net451 && !net45) {
            pluginLog(kError, "Starting Oskarn Plugin::.Net Framework(3.5 or 4.5 or 4.5.1 or 4.5.2) not installed");
            pluginLog(kError, "Starting Oskarn Plugin::Unable to start SDK");
            cleanup();
            return -1;
        }
        // Newest 4.x first, because the tests overlap: a Release of 379893 satisfies 4.5.2, 4.5.1
        // and 4.5 alike.
        pluginLog(kInfo, "%s",
                  net35    ? "Starting Oskarn Plugin::.Net Framework 3.5 Installed"
                  : net452 ? "Starting Oskarn Plugin::.Net Framework 4.5.2 Installed"
                  : net451 ? "Starting Oskarn Plugin::.Net Framework 4.5.1 Installed"
                           : "Starting Oskarn Plugin::.Net Framework 4.5 Installed");

        // The nothrow form returns null when memory runs out, so the failure can be logged here
        // instead of ending in the catch below.
        auto* table = new (std::nothrow) Accessory_Callbacks_v1_0_t{};
        if (!table) {
            pluginLog(kError, "Error In Registering Callback.");
            return -1;
        }
        table->onMicrophoneAudioMute = onMicrophoneAudioMute;
        table->onMicrophoneAudioUnmute = onMicrophoneAudioUnmute;
        table->onVideoStart = noOp;
        table->onVideoStop = noOp;
        table->onOffHook = onOffHook;
        table->onReorder = logReorder;
        table->onBusy = onBusy;
        table->onIncoming = onIncoming;
        table->onCallWaiting = onCallWaiting;
        table->onConnected = onConnected;
        table->onHold = onHold;
        table->onOnHook = onOnHook;
        table->onRemoteAlerting = onRemoteAlerting;
        table->onSpeakerVolumeChanged = logVolume;
        table->onActiveDeviceChanged = onActiveDeviceChanged;
        table->setDeviceMicrophoneVolume = logMicVolume;
        table->setDeviceSpeakerVolume = logSpeakerVolume;
        table->onPhoneRegistrationStatusChanged = onPhoneRegistrationStatusChanged;
        table->notifySubscriberNumbers = notifySubscriberNumbers;
        {
            std::lock_guard<std::mutex> g(gHostLock);
            // Stored before registering, so that cleanup can find the table, unregister it and
            // delete it.
            gCallbacks = table;
        }
        hostApi()->registerCallbacks(table);
        pluginLog(kInfo, "CallBack registered...");
        pluginLog(kInfo, "Starting Plugin SDK...");
        // The returned pointer says nothing about success, hence the flag tested next.
        CPluginCore::getInstance();
        if (coreInitFailed) {
            pluginLog(kError, "Plugin Core Initialisation failed..");
            cleanup();
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

// Reports 0 even if cleanup throws, as no exception may cross the C interface into the host.
extern "C" int16_t uninitialize(void) {
    try {
        pluginLog(kInfo, "In UnInitialize....");
        cleanup();
    } catch (...) {
    }
    return 0;
}
