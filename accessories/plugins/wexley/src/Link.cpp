// The link to the SDK process: port discovery, connection, the receive thread,
// message boundaries, the SDK's events and the requests sent to it.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include "Plugin.h"
#include "win32/Environment.h"
#include "win32/Process.h"

namespace wexley {

namespace {
// Keeps one TCP connection to the SDK process and turns its XML messages into calls on the host,
// and the plugin's calls into XML requests. Incoming bytes pass from the receive thread through
// the message cutter to handleReceiveData, which stores session numbers and hands events to
// handleSDKEvent. Event handlers run on that same thread, so nothing more is read while one of
// them waits. They share the call mirror with other threads, under its lock, and take the target
// device from the event before calling the host. Requests may come from several threads, and
// sendMessage puts them on the socket one after the other.
std::mutex gListenerLock;
std::shared_ptr<CPluginSDKListener> gListener;

// Waits of the dispatcher poll every 500 ms and give up after this many polls.
constexpr int kMaxPolls = 21;

// Names listed here are accepted without further action. AckEstablishConnection is the exception:
// handleReceiveData acts on it before consulting this list.
const char* const kAckNames[] = {
    "AckCallEnded", "AckCallFailed", "AckCallHeld", "AckConfCallOnHold", "AckEndConfCall", "AckHeldCallResumed",
    "AckHeldConfCallResumed", "AckInCallAccepted", "AckInCallRejected", "AckIncomingCall", "AckOutCallAccepted",
    "AckOutCallRejected", "AckOutgoingCall", "AckStartConfCall", "AckUnmuteHeadset", "AckMuteHeadset",
    "AckDisableLogging", "AckEnableLogging", "AckSFLoggedIn", "AckSFLoggedOut", "AckEstablishConnection",
    "AckTerminateConnection"};
// Only names in this list reach handleSDKEvent, so a new event needs an entry here as well as a
// branch there; otherwise it ends as an unknown message.
const char* const kEventNames[] = {
    "EvtSocketConnected", "EvtHeadsetConnected", "EvtHeadsetDisconnected", "EvtListenerClosed", "EvtOnHook",
    "EvtInCallAccepted", "EvtInCallAcceptedOnOffhook", "EvtInCallRejected", "EvtCallEnded", "EvtGetSFMuteStatus",
    "EvtMuteSoftphone", "EvtUnmuteSoftphone", "EvtOffHook", "EvtRedialLastUser", "EvtCallOnHold",
    "EvtHeldCallResumed"};

// N is deduced from the array, so the lists can grow without a separate count. The comparison is
// exact and case-sensitive.
template <size_t N>
bool inList(const char* const (&list)[N], const std::string& name) {
    for (const char* n : list)
        if (name == n) return true;
    return false;
}

// Returns a copy made under the lock, because the receive thread may replace the text while
// another thread builds a request.
std::string sfidText() {
    LinkNumbers& n = linkNumbers();
    std::lock_guard<std::mutex> g(n.sfidLock);
    return n.sfid;
}
// fetch_add yields the value before the increment, so concurrent callers get different numbers:
// with the counter at 7, this request carries "7" and the next one "8".
std::string nextReqId() { return std::to_string(linkNumbers().requestCounter.fetch_add(1)); }
// The number was stored by handleReceiveData from the latest off-hook or redial event.
std::string idForResponse() { return std::to_string(linkNumbers().lastIDForResponse.load()); }
}  // namespace

// The local static is built on first use, which C++ makes thread-safe, and every caller gets a
// reference to the same object.
LinkNumbers& linkNumbers() {
    static LinkNumbers n;
    return n;
}

// Returns -1 when the folder is unknown, the file does not load, or the port element is absent or
// has no text. Any other number is passed on as parsed; startSDKListener checks the range.
int loadPDSFile() {
    std::string path = win32::localAppDataFolder();
    if (path.empty()) return -1;
    // The path is put together with backslashes and must go through toNativePath before TinyXML
    // can open it.
    path = win32::toNativePath(path + "\\Oskarn\\SDKCore\\NurvoSFSDK.dat");
    TiXmlDocument doc;
    if (!doc.LoadFile(path.c_str())) {
        pluginLog(kError, " ::Unable to load PDS file..");
        return -1;
    }
    const TiXmlElement* root = doc.FirstChildElement("NurvoSFSDK");
    const TiXmlElement* port = root ? root->FirstChildElement("PortNumber") : nullptr;
    if (!port || !port->GetText()) return -1;
    return CSDKMessage::atoiText(port->GetText());
}

// Hands out shared ownership, so a caller can finish its work on the listener even if
// destroyInstance runs meanwhile. The result is empty when there is no listener, and nothing is
// created.
std::shared_ptr<CPluginSDKListener> CPluginSDKListener::existing() {
    std::lock_guard<std::mutex> g(gListenerLock);
    return gListener;
}

// Creates and starts the listener on the first call. The returned pointer does not own the object.
// A failed start sets coreInitFailed but keeps the instance, so later calls return it without
// connecting again.
CPluginSDKListener* CPluginSDKListener::getInstance() {
    std::unique_lock<std::mutex> g(gListenerLock);
    if (gListener) return gListener.get();
    // Both the new expression and the deleter sit inside a member function, so they work even
    // where constructor and destructor are not public; make_shared would not.
    gListener = std::shared_ptr<CPluginSDKListener>(new CPluginSDKListener(), [](CPluginSDKListener* p) { delete p; });
    CPluginSDKListener* l = gListener.get();
    // Starting can take several seconds of connection retries. With the lock still held,
    // existing() and destroyInstance() would block for all that time.
    g.unlock();
    if (!l->startSDKListener()) coreInitFailed = true;
    return l;
}

void CPluginSDKListener::destroyInstance() {
    pluginLog(kInfo, "In CPluginSDKListener::destroyInstance()");
    std::shared_ptr<CPluginSDKListener> l;
    {
        std::lock_guard<std::mutex> g(gListenerLock);
        // After the swap the global is empty: a second destroyInstance finds nothing to do, and a
        // later getInstance builds a new listener.
        l.swap(gListener);
    }
    if (!l) return;
    // Closed here; the object goes when the last callback using it has returned.
    pluginLog(kInfo, "In destructor CPluginSDKListener");
    // Stopping explicitly ends the link now; the destructor may run much later if a caller of
    // existing() still holds a reference.
    l->stopSDKListener();
}

// After an earlier stop this finds no connection, thread or socket and does little but log. It
// matters for an object not yet stopped, since destroying a joinable std::thread terminates the
// process.
CPluginSDKListener::~CPluginSDKListener() { stopSDKListener(); }

std::string CPluginSDKListener::sdkDeviceId() {
    std::lock_guard<std::mutex> g(deviceLock_);
    return sdkDeviceId_;
}

void CPluginSDKListener::setSdkDeviceId(const std::string& id) {
    std::lock_guard<std::mutex> g(deviceLock_);
    // Keeps at most 511 characters; a path of 600 loses its last 89, a shorter one is stored
    // whole.
    sdkDeviceId_ = id.substr(0, 511);
}

// Opens the socket, reads the port, connects and starts the receive thread, returning false at the
// first step that fails. Until the descriptor is stored in socket_, each failure path has to close
// it itself.
bool CPluginSDKListener::startSDKListener() {
    pluginLog(kInfo, "CPluginSDKListener::startSDKListener :: Start");
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs the host process
    // executes.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pluginLog(kInfo, "Socket Connection Initialized... %d", fd);
    if (fd < 0) {
        pluginLog(kInfo, "socket() failed with error %d: %s", errno, std::strerror(errno));
        return false;
    }
    int port = loadPDSFile();
    // Without a port of the SDK there is nobody to talk to.
    if (port < 1 || port > 65535) {
        pluginLog(kError, "Connect Failed with error %d: %s", ECONNREFUSED, "no valid port in the SDK's port file");
        ::close(fd);
        return false;
    }
    pluginLog(kInfo, "Trying to connect on Port no.... %d", port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Loopback only: the SDK process is expected on this same machine.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Up to five retries follow the first attempt. The one-second wait comes after each retry,
    // even a successful one, so connecting on the second retry costs two seconds and complete
    // failure five.
    for (int retry = 0; !ok && retry < 5; ++retry) {
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        pluginLog(kInfo, "In while loop Connect return error...");
        waitMs(1000);
    }
    if (!ok) {
        pluginLog(kInfo, "Connect Failed with error %d: %s", errno, std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Must be set before the thread starts, because receiveDataFromSDK reads it at once.
    socket_ = fd;
    try {
        // The std::thread constructor throws when no thread can be created. The descriptor already
        // belongs to socket_ by then, so closing it is left to stopSDKListener.
        receiveThread_ = std::thread(&CPluginSDKListener::receiveDataFromSDK, this);
    } catch (...) {
        pluginLog(kInfo, " Unable to start recv thread... ");
        pluginLog(kError, "Creating Thread Failed with error %d: %s", EAGAIN, std::strerror(EAGAIN));
        return false;
    }
    pluginLog(kInfo, " recv thread started...");
    return true;
}

// The order matters: the terminate request needs an open socket, shutdown ends the blocking recv,
// join waits for the thread, and only then is the descriptor closed, so recv cannot run on a
// number the system has given to something else. Must not be called on the receive thread, which
// cannot join itself.
bool CPluginSDKListener::stopSDKListener() {
    pluginLog(kInfo, "In stopSDKListener....");
    // Set only by AckEstablishConnection, so a link that never completed the handshake sends no
    // terminate request.
    if (sdkConnected_) {
        reqTerminateConnection();
        pluginLog(kInfo, "Sending Terminate Connection....");
        sdkConnected_ = false;
    }
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);  // wakes the receive thread
    if (receiveThread_.joinable()) {
        pluginLog(kError, "Closing Receive Thread....");
        // Also waits for an event handler still in progress, which can take many seconds when it
        // is polling the mirror.
        receiveThread_.join();
        pluginLog(kInfo, "WaitForSingleObject Return :WAIT_OBJECT_0");
        pluginLog(kInfo, "Successfully ThreadHandle Closed....");
    }
    bool ok = true;
    if (socket_ >= 0) {
        // Waits for a message being sent to finish. Once socket_ is -1, sendMessage refuses
        // further messages instead of writing to a closed descriptor.
        std::lock_guard<std::mutex> g(sendLock_);
        if (::close(socket_) != 0) {
            pluginLog(kInfo, "Exception in Closing Socket.");
            ok = false;
        }
        socket_ = -1;
        pluginLog(kError, "Closing Socket Done....");
    }
    return ok;
}

// Reads do not follow message boundaries: a 1500-byte message may come as 1024 and 476 bytes, and
// then the first push yields nothing and the second the whole document. The cutter therefore has
// to live as long as the connection, not one read.
void CPluginSDKListener::receiveDataFromSDK() {
    char buffer[1024 + 1];
    while (true) {
        pluginLog(kInfo, "CPluginSDKListener::receiveDataFromSDK :: Start");
        ssize_t n;
        do {
            // A signal handled without SA_RESTART must not end the link.
            n = ::recv(socket_, buffer, 1024, 0);
        } while (n < 0 && errno == EINTR);
        // Zero means the peer closed or stopSDKListener shut the socket down; a negative value is
        // an error. Either way the thread ends and stays joinable until stopSDKListener collects
        // it.
        if (n <= 0) return;
        pluginLog(kInfo, "recv success %d ", static_cast<int>(n));
        bool overflowed = false;
        // One read may complete several documents. They are handled in order of arrival, each to
        // its end before the next.
        for (const std::string& doc : cutter_.push(buffer, static_cast<size_t>(n), &overflowed))
            handleReceiveData(doc.c_str());
        if (overflowed) pluginLog(kError, "Message from SDK too long, dropped.");
    }
}

// Returns the number of bytes sent, or -1 if the message cannot be turned into XML, there is no
// socket or sending fails. The lock is held for the whole loop so that two threads cannot mix
// their messages in the stream.
int CPluginSDKListener::sendMessage(const CSDKMessage& message) {
    std::string text;
    if (!message.toXml(text)) return -1;
    std::lock_guard<std::mutex> g(sendLock_);
    if (socket_ < 0) return -1;
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text: if 200 of 300 bytes go out, the next round sends
        // the last 100. MSG_NOSIGNAL turns a closed peer into an error return; the default SIGPIPE
        // would kill the host process.
        ssize_t n = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(sent);
}

// Session data is stored first and the message classified afterwards, because acknowledgements
// return early and event handlers already need the stored numbers.
void CPluginSDKListener::handleReceiveData(const char* text) {
    pluginLog(kInfo, "CPluginSDKListener::handleReceiveData :: Start");
    CSDKMessage record;
    record.fromXml(text);
    const std::string& name = record.getName();
    pluginLog(kInfo, "Message Received::%s", name.c_str());
    if (name == "AckEstablishConnection") {
        pluginLog(kInfo, "Connection Established Successfully");
        {
            LinkNumbers& n = linkNumbers();
            std::lock_guard<std::mutex> g(n.sfidLock);
            // Stored before sdkConnected_ becomes true, so the terminate request sent for a
            // connected link carries this SFID.
            n.sfid = record.getSFIDText();
        }
        sdkConnected_ = true;
    }
    // Has to happen before the event is dispatched: respOffHook and respRedial read this number
    // while the handler runs.
    if (name == "EvtOffHook" || name == "EvtRedialLastUser")
        linkNumbers().lastIDForResponse = record.getIDForResponse();
    if (inList(kAckNames, name)) return;
    if (inList(kEventNames, name)) {
        handleSDKEvent(name, record);
        return;
    }
    pluginLog(kInfo, "Unknown Message.");
}

// ---- builders ----

void CPluginSDKListener::reqEstablishConnection() {
    // No SFID is set here, since it is only learned from the AckEstablishConnection that answers
    // this request.
    CSDKMessage m;
    m.setName("ReqEstablishConnection");
    m.setReqID(nextReqId());
    m.setRedialSupport("Yes");
    m.setOffHookSupport("Yes");
    m.setMuteSupport("Yes");
    m.setSFIconImage(getHeadsetIconPath());
    m.setSFName(kSdfName);
    sendMessage(m);
}

void CPluginSDKListener::reqTerminateConnection() { reqSimple("ReqTerminateConnection"); }

// Serves requests that carry nothing beyond their name, a fresh request number and the SFID.
void CPluginSDKListener::reqSimple(const char* name) {
    CSDKMessage m;
    m.setName(name);
    m.setReqID(nextReqId());
    m.setSFID(sfidText());
    sendMessage(m);
}

// callerName decides whether the caller field is set at all; with true, an empty caller is still
// passed on.
void CPluginSDKListener::reqCall(const char* name, int callId, bool callerName, const std::string& caller) {
    CSDKMessage m;
    m.setName(name);
    m.setReqID(nextReqId());
    m.setCallID(std::to_string(callId));
    if (callerName) m.setCallerName(caller);
    m.setSFID(sfidText());
    sendMessage(m);
}

void CPluginSDKListener::reqAccepted(const char* name, int callId, int hsStatus) {
    CSDKMessage m;
    m.setName(name);
    m.setCallID(std::to_string(callId));
    m.setReqID(nextReqId());
    m.setSFID(sfidText());
    m.setHSSTATUS(hsStatus);
    sendMessage(m);
}

void CPluginSDKListener::reqActiveDeviceChanged(const std::string& headsetPath, int hsStatus) {
    CSDKMessage m;
    m.setName("ReqActiveDeviceChanged");
    m.setHeadsetPath(headsetPath);
    m.setReqID(nextReqId());
    m.setSFID(sfidText());
    m.setHSSTATUS(hsStatus);
    pluginLog(kInfo, "Device Path sent to SDK : %s", headsetPath.c_str());
    sendMessage(m);
}

// Responses carry the number of the SDK's event in place of a request number of their own, as do
// respRedial and respOffHook.
void CPluginSDKListener::respMuteStatus(bool muted) {
    CSDKMessage m;
    m.setName("RespSFMuteStatus");
    m.setIDForResponse(idForResponse());
    m.setSFID(sfidText());
    m.setMute(muted ? "Yes" : "No");
    m.setReturnCode(0);
    sendMessage(m);
}

void CPluginSDKListener::respRedial(int returnCode, const std::string& placedTo) {
    CSDKMessage m;
    m.setName("RespRedialLastUser");
    m.setIDForResponse(idForResponse());
    m.setSFID(sfidText());
    m.setReturnCode(returnCode);
    m.setCallPlacedTo(placedTo);
    sendMessage(m);
}

void CPluginSDKListener::respOffHook(int returnCode) {
    CSDKMessage m;
    m.setName("RespOffHook");
    m.setIDForResponse(idForResponse());
    m.setSFID(sfidText());
    m.setReturnCode(returnCode);
    sendMessage(m);
}

// ---- events ----

void CPluginSDKListener::setDeviceFrom(const CSDKMessage& record) { setSdkDeviceId(record.getHeadsetPath()); }

// The return value is the host's own total and may exceed the records delivered: with three calls
// it is 3 while records holds two. Callers must bound any access by records.size(). A missing API
// or a negative answer counts as zero calls.
int CPluginSDKListener::fetchCalls(std::vector<Accessory_CallInfo_v1_0_t>& records, bool* incomingWaiting) {
    records.assign(2, Accessory_CallInfo_v1_0_t{});
    Accessory_CallInfo_v1_0_t* buffers[2] = {&records[0], &records[1]};
    const HostApi cc;
    int total = cc && cc->getAllCallInfo ? cc->getAllCallInfo(buffers, 2) : 0;
    if (total < 0) total = 0;
    records.resize(static_cast<size_t>(std::min(total, 2)));
    // Callers that only want a fresh total pass null and skip this part, leaving their earlier
    // flag unchanged.
    if (incomingWaiting) {
        int callCount;
        {
            std::lock_guard<std::mutex> g(mirror().m);
            callCount = mirror().callCount;
        }
        *incomingWaiting = false;
        // An incoming call counts as waiting only while the host knows more calls than the mirror.
        // With a total of 2 and a mirror count of 1 the flag is set; with 2 and 2 the call is
        // already counted.
        for (auto& r : records)
            if (r.callState == CALL_STATE_INCOMING && total > callCount) *incomingWaiting = true;
    }
    return total;
}

// Runs on the receive thread and does nothing without the host API. The branches that change the
// mirror release its lock before calling the host, so a callback that takes the same lock cannot
// deadlock with them.
void CPluginSDKListener::handleSDKEvent(const std::string& name, const CSDKMessage& r) {
    pluginLog(kInfo, "CPluginSDKListener::handleSDKEvent :: Start");
    const HostApi cc;
    if (!cc) return;
    Mirror& mi = mirror();
    if (name == "EvtSocketConnected") {
        reqEstablishConnection();
        pluginLog(kInfo, "Send ReqEstablishConn.");
    } else if (name == "EvtHeadsetConnected") {
        pluginLog(kInfo, "EventHeadset connected.");
    } else if (name == "EvtListenerClosed") {
        pluginLog(kInfo, "Event Listener Closed");
    } else if (name == "EvtInCallAccepted") {
        onInCallAccepted(r);
    } else if (name == "EvtInCallAcceptedOnOffhook") {
        {
            std::lock_guard<std::mutex> g(mi.m);
            mi.skipDeviceDelay = true;
        }
        // Comes before the host call because it stores the headset path of this event, which
        // sdkDeviceId() then returns.
        setDeviceFrom(r);
        cc->answerCall(sdkDeviceId().c_str());
    } else if (name == "EvtInCallRejected") {
        pluginLog(kInfo, "reject event from sdk");
        {
            std::lock_guard<std::mutex> g(mi.m);
            mi.rejectedCalls.push_back(r.getCallID());
            mi.rejectFromHeadset = true;
        }
        setDeviceFrom(r);
        if (cc->rejectCall(sdkDeviceId().c_str()) == -1) pluginLog(kError, "rejectCall() Failed...");
    } else if (name == "EvtCallEnded") {
        onCallEnded(r);
    } else if (name == "EvtGetSFMuteStatus") {
        pluginLog(kInfo, " :: get mutestatus event from sdk");
        // Answers from the host's current microphone state, not from the mirror's flag, which only
        // records what the headset asked for.
        respMuteStatus(cc->isMicrophoneMuted() != 0);
    } else if (name == "EvtMuteSoftphone") {
        pluginLog(kInfo, "Event Softphone mute from sdk");
        {
            std::lock_guard<std::mutex> g(mi.m);
            mi.softphoneMutedByHeadset = true;
        }
        setDeviceFrom(r);
        cc->micAudioMute(sdkDeviceId().c_str());
    } else if (name == "EvtUnmuteSoftphone") {
        pluginLog(kInfo, "Event Softphone unmute from sdk");
        {
            std::lock_guard<std::mutex> g(mi.m);
            mi.softphoneMutedByHeadset = false;
        }
        setDeviceFrom(r);
        cc->micAudioUnmute(sdkDeviceId().c_str());
    } else if (name == "EvtOffHook") {
        onOffHook(r);
    } else if (name == "EvtRedialLastUser") {
        onRedial(r);
    } else if (name == "EvtCallOnHold") {
        onCallOnHold(r);
    } else if (name == "EvtHeldCallResumed") {
        onHeldCallResumed(r);
    }
}

// Waits up to 10.5 seconds (21 polls of 500 ms) for an earlier headset action, then goes ahead
// regardless. The flag has to be cleared on another thread, as this one is asleep in the loop.
void CPluginSDKListener::onInCallAccepted(const CSDKMessage& r) {
    Mirror& mi = mirror();
    pluginLog(kInfo, "EventIncall accepted.");
    for (int i = 0; i < kMaxPolls && mi.headsetActionPending; ++i) {
        pluginLog(kInfo, "accept::Waiting to previous event complete..");
        waitMs(500);
    }
    // Raised before answerCall so that the next accept or end event waits for this one.
    mi.headsetActionPending = true;
    {
        std::lock_guard<std::mutex> g(mi.m);
        mi.answeredCalls.push_back(r.getCallID());
    }
    setDeviceFrom(r);
    if (hostApi()->answerCall(sdkDeviceId().c_str()) == -1) pluginLog(kError, "answerCall() Failed");
}

// Lets earlier actions settle, waits for host and mirror to agree on the number of calls, then
// repeats endCall until the host accepts it or a limit is reached. The waits add up, and they hold
// back all later SDK messages.
void CPluginSDKListener::onCallEnded(const CSDKMessage& r) {
    Mirror& mi = mirror();
    const HostApi cc;
    pluginLog(kInfo, "End Event from SDK");
    for (int i = 0; i < kMaxPolls && mi.headsetActionPending; ++i) {
        pluginLog(kInfo, "End::Waiting to previous event complete..");
        waitMs(500);
    }
    for (int i = 0; i < 20 && mi.resumePending; ++i) {
        pluginLog(kInfo, "Waiting to call get Resumed");
        waitMs(500);
    }
    pluginLog(kInfo, "Event Calling endCall()..");
    int result = -1;
    std::vector<Accessory_CallInfo_v1_0_t> records;
    bool waiting = false;
    int total = fetchCalls(records, &waiting);
    bool duringOutgoing;
    {
        std::lock_guard<std::mutex> g(mi.m);
        duringOutgoing = mi.incomingDuringOutgoing;
    }
    // Locks for each reading only, so other threads can update the count between two polls.
    auto callCount = [&mi] {
        std::lock_guard<std::mutex> g(mi.m);
        return mi.callCount;
    };
    // Polls for up to 21 seconds, one second each. An incoming call found by the first fetch skips
    // the wait, because the totals then differ for a known reason; later fetches pass null and
    // leave that flag alone.
    if (!duringOutgoing)
        for (int i = 0; i < 21 && total != callCount() && !waiting; ++i) {
            waitMs(1000);
            pluginLog(kInfo, "Waiting to noofCalls get same..");
            total = fetchCalls(records, nullptr);
        }
    {
        std::lock_guard<std::mutex> g(mi.m);
        // Lowered once, ahead of the retry loop, so repeated endCall attempts do not count the
        // same call twice.
        --mi.callCount;
    }
    mi.headsetActionPending = true;
    setDeviceFrom(r);
    // A copy, so all attempts name the same device even if the stored id changes meanwhile.
    std::string dev = sdkDeviceId();
    int callId = r.getCallID();
    auto stillReported = [&mi, callId] {
        std::lock_guard<std::mutex> g(mi.m);
        return listHas(mi.reportedCalls, callId);
    };
    // At most 41 attempts with a pause of 500 ms after each, about 20 seconds without the inner
    // wait. Unloading the plugin is checked before each attempt and ends the loop early.
    for (int attempt = 0; attempt < 41 && !unloading(); ++attempt) {
        pluginLog(kInfo, "End::Waiting to endCall()");
        result = cc->endCall(dev.c_str());
        total = fetchCalls(records, nullptr);
        // The host accepted the request but still lists one call. While the mirror also keeps this
        // call as reported, endCall is repeated every second, up to 21 times.
        if (result == 0 && total == 1) {
            for (int i = 0; i < kMaxPolls && stillReported(); ++i) {
                waitMs(1000);
                if (stillReported()) {
                    pluginLog(kInfo, "OnHook not called for endCall() so calling again endCall() ");
                    cc->endCall(dev.c_str());
                }
            }
        }
        waitMs(500);
        bool noNetwork;
        {
            std::lock_guard<std::mutex> g(mi.m);
            noNetwork = mi.noNetwork;
        }
        // A lost network ends the retries only if this attempt failed too; a successful endCall
        // leaves through the check below.
        if (noNetwork && result == -1) {
            pluginLog(kError, "endCall() Failed...");
            break;
        }
        if (result == 0) break;
    }
    {
        std::lock_guard<std::mutex> g(mi.m);
        // Reset so that the next ended call does not give up after its first failed attempt.
        mi.noNetwork = false;
    }
    if (result == -1) pluginLog(kError, "endCall() Failed...");
}

// Answers a waiting call if there is one, otherwise brings the softphone window forward. The SDK
// gets its response in both cases, and the headset is then made the host's active device.
void CPluginSDKListener::onOffHook(const CSDKMessage& r) {
    Mirror& mi = mirror();
    const HostApi cc;
    pluginLog(kInfo, "Event offhook from sdk");
    setDeviceFrom(r);
    std::string dev = sdkDeviceId();
    int result = -1;
    std::vector<Accessory_CallInfo_v1_0_t> records;
    int total = fetchCalls(records, nullptr);
    int callCount;
    std::string active;
    {
        std::lock_guard<std::mutex> g(mi.m);
        callCount = mi.callCount;
        active = mi.activeDeviceId;
    }
    // Points into records, so the vector must not be refilled or resized while this is in use.
    const Accessory_CallInfo_v1_0_t* incoming = nullptr;
    for (auto& rec : records)
        if (rec.callState == CALL_STATE_INCOMING && total > callCount) {
            incoming = &rec;
            break;
        }
    if (incoming) {
        // A single call is answered directly. With two, both incoming are treated alike, but one
        // incoming beside another call needs the device check below. With more than two nothing is
        // answered and the response is 1.
        if (total == 1) {
            result = cc->answerCall(dev.c_str());
        } else if (total == 2) {
            bool bothIncoming = records.size() == 2 && records[0].callState == CALL_STATE_INCOMING &&
                                records[1].callState == CALL_STATE_INCOMING;
            if (bothIncoming) {
                result = cc->answerCall(dev.c_str());
            } else {
                // Only the headset in use answers the waiting call.
                std::string part = vendorDevicePart(active);
                // The empty check is needed because an empty text is found in any path and would
                // let every headset answer.
                if (!part.empty() && findNoCase(r.getHeadsetPath(), part) != std::string::npos)
                    result = cc->answerCall(dev.c_str());
            }
        }
        if (result == -1) pluginLog(kError, "answerCall() Failed");
    } else {
        win32::requestForegroundWindow("Norvel Torlix");
    }
    pluginLog(kInfo, " :: Send off-hook response");
    // Only a successful answerCall gives 0. Without an incoming call the result is still -1, so
    // the SDK is told 1.
    respOffHook(result == 0 ? 0 : 1);
    {
        std::lock_guard<std::mutex> g(mi.m);
        mi.skipDeviceDelay = true;
    }
    if (cc->activeDeviceChanged(dev.c_str()) == 0)
        pluginLog(kInfo, "Active device changed to Oskarn device successfully");
    else
        pluginLog(kInfo, "Failed to change active device to Oskarn device ");
}

// Each path gives the SDK one response: the refusals and failures here send 1, while success is
// reported by the outgoing-call callback.
void CPluginSDKListener::onRedial(const CSDKMessage& r) {
    Mirror& mi = mirror();
    const HostApi cc;
    pluginLog(kInfo, "Event Redial from sdk");
    std::vector<Accessory_CallInfo_v1_0_t> records;
    int total = fetchCalls(records, nullptr);
    if (total == 1 && !records.empty() && records[0].callState == CALL_STATE_INCOMING) {
        // One byte longer than the host's field and zero-filled, so the number is terminated even
        // when it fills the field completely.
        char number[sizeof records[0].remotePartyNumber + 1] = {};
        std::memcpy(number, records[0].remotePartyNumber, sizeof records[0].remotePartyNumber);
        respRedial(1, number);
        return;
    }
    std::string last, subscriber;
    {
        std::lock_guard<std::mutex> g(mi.m);
        last = mi.lastDialedNumber;
        subscriber = mi.subscriberNumber;
    }
    // Equal numbers mean no redial. This also covers both being empty, when nothing has been
    // dialled yet.
    if (last == subscriber) {
        respRedial(1, last);
        pluginLog(kInfo, "Send Event Redial false(1)..");
        return;
    }
    // Set before redial(), because the callback may clear it before that call returns.
    mi.redialPending = true;
    setDeviceFrom(r);
    if (cc->redial(sdkDeviceId().c_str()) == -1) {
        pluginLog(kError, "Error Calling API redial()");
        respRedial(1, last);
        pluginLog(kInfo, "Send Event Redial false(2)..");
        mi.redialPending = false;
        return;
    }
    // Gives the callback up to three seconds, six polls of 500 ms, and stops early once the flag
    // is cleared.
    for (int i = 0; i < 6 && mi.redialPending; ++i) waitMs(500);
    // The outgoing-call callback clears the flag once it sent the success response.
    bool expected = true;
    // Tests and clears in one atomic step. If the callback cleared the flag just after the last
    // poll, the exchange fails and no failure response follows the success already sent.
    if (mi.redialPending.compare_exchange_strong(expected, false)) {
        respRedial(1, last);
        pluginLog(kInfo, "Send Event Redial false(3)..");
    }
}

void CPluginSDKListener::onCallOnHold(const CSDKMessage& r) {
    Mirror& mi = mirror();
    pluginLog(kInfo, "Event Hold from sdk");
    {
        std::lock_guard<std::mutex> g(mi.m);
        mi.holdFromHeadset = true;
        // With several calls, hold goes ahead only if exactly one rejected call is on record: a
        // count of 2 and one rejection continues, 2 and none returns. holdFromHeadset stays set
        // either way.
        if (mi.callCount > 1 && mi.rejectedCalls.size() != 1) return;
    }
    setDeviceFrom(r);
    int result = hostApi()->hold(sdkDeviceId().c_str());
    {
        std::lock_guard<std::mutex> g(mi.m);
        mi.heldCalls.push_back(r.getCallID());
    }
    pluginLog(kInfo, "Hold from HS..");
    if (result == -1) pluginLog(kError, "Error Calling API hold()");
}

// Resuming waits for an earlier resume and for host and mirror to agree on the calls, so that the
// host is not asked while its call list is still changing.
void CPluginSDKListener::onHeldCallResumed(const CSDKMessage& r) {
    Mirror& mi = mirror();
    pluginLog(kInfo, "Event Resume from sdk");
    std::vector<Accessory_CallInfo_v1_0_t> records;
    int total = fetchCalls(records, nullptr);
    auto callCount = [&mi] {
        std::lock_guard<std::mutex> g(mi.m);
        return mi.callCount;
    };
    // Up to 10 seconds, and only with more than one call. The id is read afresh in each round just
    // for the log.
    if (total > 1)
        for (int i = 0; i < 20 && mi.resumePending; ++i) {
            waitMs(500);
            int id;
            {
                std::lock_guard<std::mutex> g(mi.m);
                id = mi.resumeCallId;
            }
            pluginLog(kInfo, "Waiting for previous Resume Complete CallID::%d", id);
        }
    // Once the counts differ, the closing five seconds are always spent, even if the second fetch
    // already agrees. Polling before that takes up to 21 seconds and is skipped for a waiting
    // incoming call.
    if (total != callCount()) {
        bool waiting = false;
        total = fetchCalls(records, &waiting);
        for (int i = 0; i < kMaxPolls && total != callCount() && !waiting; ++i) {
            pluginLog(kInfo, "resume:Waiting to get numcall equal");
            waitMs(1000);
            total = fetchCalls(records, nullptr);
        }
        pluginLog(kInfo, "resume:waiting for 5 sec");
        waitMs(5000);
    }
    setDeviceFrom(r);
    if (hostApi()->resume(sdkDeviceId().c_str()) == -1) {
        pluginLog(kError, "Error Calling API resume()");
    } else {
        {
            std::lock_guard<std::mutex> g(mi.m);
            // Stored before resumePending is raised, so whoever sees the flag finds the matching
            // id. onCallEnded waits on the same flag; after a failed resume it is not raised, so
            // nothing waits in vain.
            mi.resumeCallId = r.getCallID();
        }
        mi.resumePending = true;
    }
}

}  // namespace wexley
