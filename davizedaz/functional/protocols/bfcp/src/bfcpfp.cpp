// Floor participant: the three modes, keep-alives, resends and acknowledgements.
#include "bfcp/bfcpfp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by the numeric value of BfcpFpState, so the order here must follow the enum.
const char* const kStateNames[] = {"Idle", "Common", "LocalMode", "UdpMode", "TcpMode"};

constexpr uint32_t kNone = 0xFFFFFFFFu;  // conference and user ids before a mode is entered

}  // namespace

const char* bfcp_fp_state_name(BfcpFpState state) {
    const unsigned i = static_cast<unsigned>(state);
    // The bound comes from the table itself, so a state without a name gives "?" and not a read
    // past the end.
    return i < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[i] : "?";
}

// The four members set here are the ones reset leaves alone. They survive a disconnect, so the
// transaction counter carries on across connections and does not start again at 1.
BfcpFp::BfcpFp(BfcpFpPort& port) : port_(port), state_(BfcpFpState::Idle) {
    serverAddress_[0] = 0;
    transactionCounter_ = 1;
    floorId_ = 0;
    floorRequestId_ = 0;
    reset();
}

BfcpFp::~BfcpFp() {
    stopHelloTimer();
    if (retransmitTimer_) port_.stopTimer(retransmitTimer_);
}

void BfcpFp::logf(const char* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    port_.log(line);
}

// Only logs and stores the state. Timers, connections and ids are the caller's business, and a
// change to the same state is silent.
void BfcpFp::setState(BfcpFpState next) {
    if (next == state_) return;
    logf("bfcp_fp: %s -> %s", bfcp_fp_state_name(state_), bfcp_fp_state_name(next));
    state_ = next;
}

// Returns false so that a handler can log and report "not handled" in one return statement. True
// from a handler means the input was accepted in this state, not that the operation succeeded.
bool BfcpFp::unexpected(const char* input) {
    logf("bfcp_fp: unexpected %s in %s", input, bfcp_fp_state_name(state_));
    return false;
}

// Timers already running are left to expire into whatever state follows; the
// ids are forgotten as the record says.
void BfcpFp::reset() {
    udpConnectionId_ = -1;
    tcpConnectionId_ = -1;
    conferenceId_ = kNone;
    userId_ = kNone;
    queryFloorAfterHello_ = true;
    floorRequested_ = false;
    userData_ = 0;
    // The callbacks are forgotten too, so config has to be called again before anyone hears of a
    // new connection.
    onConnected_ = nullptr;
    onFloorRequestStatus_ = nullptr;
    onFloorStatus_ = nullptr;
    // This value doubles as a flag: while it is in place, udpIncoming treats the next HELLO_ACK as
    // the first one and reports the connection.
    helloInterval_ = BFCP_FP_FIRST_HELLO_INTERVAL;
    helloTimer_ = 0;
    retransmitInterval_ = BFCP_FP_RETRANSMIT_SECONDS;
    retransmitTimer_ = 0;
    pending_ = Pending{};
    memset(serverPrimitives_, 0, sizeof serverPrimitives_);
    unansweredHellos_ = 0;
    bfcp_stream_clear(&tcpStream_);
}

// Moves the counter on. sendHello reads the counter directly, so its callers advance it first to
// give each hello a new id.
uint16_t BfcpFp::nextTransactionId() { return bfcp_next_fp_transaction_id(&transactionCounter_); }

void BfcpFp::stopHelloTimer() {
    if (helloTimer_) port_.stopTimer(helloTimer_);
    helloTimer_ = 0;
}

// Stopping first keeps it to one running timer. The participant's port takes its intervals in
// seconds, while the server's port is given milliseconds.
void BfcpFp::restartHelloTimer() {
    stopHelloTimer();
    helloTimer_ = port_.startTimer(BfcpFpTimer::Hello, helloInterval_);
}

// Callbacks are null until config is called and again after reset, so both wrappers check before
// calling.
void BfcpFp::requestStatus(int connectionId, uint32_t userId, uint32_t status) {
    if (onFloorRequestStatus_) onFloorRequestStatus_(userData_, connectionId, userId, status);
}

void BfcpFp::floorStatus(int connectionId, uint32_t userId, uint32_t status) {
    if (onFloorStatus_) onFloorStatus_(userData_, connectionId, userId, status);
}

// Reads the list saved from the last HELLO_ACK, which decides between the standard and legacy ACK
// primitives. 0 marks an empty entry, and before the first HELLO_ACK nothing is listed.
bool BfcpFp::serverLists(uint32_t primitive) const {
    for (uint32_t p : serverPrimitives_)
        if (p != 0 && p == primitive) return true;
    return false;
}

bool BfcpFp::config(uint32_t userData, BfcpFpConnectedCb onConnected, BfcpFpStatusCb onFloorRequestStatus,
                    BfcpFpStatusCb onFloorStatus) {
    userData_ = userData;
    onConnected_ = onConnected;
    onFloorRequestStatus_ = onFloorRequestStatus;
    onFloorStatus_ = onFloorStatus;
    // The timer is started again by udpStart or tcpConnected once a mode is entered.
    stopHelloTimer();
    return true;
}

void BfcpFp::enterLocalMode(int connectionId, uint32_t conferenceId, uint32_t userId) {
    userId_ = userId;
    conferenceId_ = conferenceId;
    // Local mode has no socket. The caller's id is kept here so that localFloorRequestStatus and
    // localFloorStatus can pass it to the callbacks.
    udpConnectionId_ = connectionId;
    if (onConnected_) onConnected_(userData_, connectionId, userId);
}

// A repeated request in local mode is taken as an update: the ids are replaced and onConnected_ is
// called again.
bool BfcpFp::localMode(int connectionId, uint32_t conferenceId, uint32_t userId) {
    if (state_ == BfcpFpState::LocalMode) {
        logf("bfcp_fp Local Mode UPDATE/REINVITE?");
    } else {
        setState(BfcpFpState::LocalMode);
        logf("bfcp_fp entering Local Mode ************");
    }
    enterLocalMode(connectionId, conferenceId, userId);
    return true;
}

// Only starts the connection. The mode changes and the first hello goes out when connectionCnf
// arrives, which uses the ids stored here.
void BfcpFp::tcpConnect(const BfcpConnectRequest& req) {
    // An id above 0 means a connection is held; reset and the disconnect paths set -1.
    if (tcpConnectionId_ > 0) port_.releaseConnection(tcpConnectionId_);
    tcpConnectionId_ = port_.allocateConnection();
    helloInterval_ = BFCP_FP_FIRST_HELLO_INTERVAL;
    port_.connectTcp(tcpConnectionId_, req.serverAddress, req.portOrFlag);
    userId_ = req.userId;
    conferenceId_ = req.conferenceId;
}

bool BfcpFp::tcpConnectReq(const BfcpConnectRequest& req) {
    switch (state_) {
    case BfcpFpState::Idle: break;
    case BfcpFpState::LocalMode:
    // Going back to Idle matters for what follows: connectionCnf switches to TcpMode from Idle,
    // whereas in UdpMode it would go on using the UDP connection id.
    case BfcpFpState::UdpMode: setState(BfcpFpState::Idle); break;
    case BfcpFpState::TcpMode: logf("bfcp_fp_TcpMode_doBFCPTcpConnectReq ************"); break;
    default: return unexpected("BFCP_Tcp_Connect_Req");
    }
    tcpConnect(req);
    return true;
}

void BfcpFp::sendHello(int connectionId, bool tcp) {
    BfcpPacket p;
    BfcpMessage m;
    bfcp_build_hello(&p, &m, conferenceId_, uint16_t(userId_), transactionCounter_);
    if (tcp)
        port_.sendTcp(connectionId, p.data, p.length);
    else
        port_.sendDatagram(connectionId, serverAddress_, p.data, p.length);
}

// Over TCP the application is told as soon as the connection stands. After udpStart it hears
// nothing until the first HELLO_ACK.
void BfcpFp::tcpConnected(int connectionId) {
    // A new connection starts a new stream.
    bfcp_stream_clear(&tcpStream_);
    nextTransactionId();
    port_.takeOver(connectionId, "");
    if (onConnected_) onConnected_(userData_, tcpConnectionId_, userId_);
    sendHello(tcpConnectionId_, true);
    restartHelloTimer();
}

void BfcpFp::udpStart(const BfcpConnectRequest& req) {
    nextTransactionId();
    helloInterval_ = BFCP_FP_FIRST_HELLO_INTERVAL;
    userData_ = req.userData;
    udpConnectionId_ = req.connectionId;
    userId_ = req.userId;
    conferenceId_ = req.conferenceId;
    floorId_ = req.floorId;
    // Only the low byte counts as the flag: 0x0101 asks for the floor query and 0x0100 does not.
    queryFloorAfterHello_ = (req.portOrFlag & 0xFF) != 0;
    // The precision limits how many characters are read, so a source field that is filled
    // completely and has no terminator is not read past its end.
    snprintf(serverAddress_, sizeof serverAddress_, "%.*s", BFCP_FP_ADDRESS_SIZE, req.serverAddress);
    port_.takeOver(udpConnectionId_, serverAddress_);
    sendHello(udpConnectionId_, false);
    // Needed because the hello is a datagram and may be lost; onHelloTimer sends the next one.
    restartHelloTimer();
}

// A request in UdpMode is accepted too and starts over with the new connection, ids and floor.
bool BfcpFp::udpClientModeReq(const BfcpConnectRequest& req) {
    if (state_ == BfcpFpState::LocalMode)
        logf("%s: swap bfcp role to CLIENT", "bfcp_fp_LocalMode_doBFCPUdpClientModeReq");
    if (state_ == BfcpFpState::Common) return unexpected("BFCP_Udp_Client_Mode_Req");
    setState(BfcpFpState::UdpMode);
    udpStart(req);
    return true;
}

// What a confirmed connection means depends on the state. From Idle it completes tcpConnectReq,
// and in TcpMode it is a reconnect that starts a new stream and a new hello.
bool BfcpFp::connectionCnf(int connectionId) {
    switch (state_) {
    case BfcpFpState::Idle:
        setState(BfcpFpState::TcpMode);
        tcpConnected(connectionId);
        return true;
    case BfcpFpState::TcpMode: tcpConnected(connectionId); return true;
    case BfcpFpState::UdpMode:
        nextTransactionId();
        sendHello(udpConnectionId_, true);
        unansweredHellos_ = 0;
        restartHelloTimer();
        if (onConnected_) onConnected_(userData_, udpConnectionId_, userId_);
        return true;
    default: return unexpected("CONN_Connection_Cnf");
    }
}

bool BfcpFp::connectionRej() {
    if (state_ == BfcpFpState::Idle) {
        logf("bfcp_fp_Idle_doCONNConnectionRej: Connection rejected. Staying in Idle");
        return true;
    }
    // State, ids and timers stay as they are; leaving TcpMode takes a disconnect or a request for
    // another mode.
    if (state_ == BfcpFpState::TcpMode) {
        logf("bfcp_fp TCP connection to FCS failed");
        return true;
    }
    return unexpected("CONN_Connection_Rej");
}

bool BfcpFp::packetSendRej() {
    if (state_ == BfcpFpState::TcpMode) {
        logf("bfcp_fp TCP packet send failed");
        return true;
    }
    return unexpected("CONN_Packet_Send_Rej");
}

// Disconnecting the current UDP connection says goodbye and clears the record. With another id, a
// TCP connection still held is released; if there is none, the local server is told to stop.
void BfcpFp::udpDisconnect(int connectionId) {
    if (connectionId == udpConnectionId_) {
        BfcpPacket p;
        BfcpMessage m;
        // Built before reset, which overwrites the conference and user ids the message needs.
        bfcp_build_reply(&p, &m, BFCP_GOODBYE, conferenceId_, uint16_t(userId_), transactionCounter_, 0);
        port_.sendDatagram(connectionId, serverAddress_, p.data, p.length);
        // The resend timer belongs to a request nobody waits for any more.
        if (retransmitTimer_) port_.stopTimer(retransmitTimer_);
        // reset only forgets timer ids, so timers must be stopped before it.
        stopHelloTimer();
        reset();
        // The state is still UdpMode on return. It becomes Idle when the posted input reaches
        // onGoToIdle.
        port_.postGoToIdle();
        return;
    }
    if (tcpConnectionId_ > 0) {
        port_.releaseConnection(tcpConnectionId_);
        tcpConnectionId_ = -1;
    } else {
        logf("bfcp_fp disconnecting unknown conn: expected %d, got %d", udpConnectionId_, connectionId);
        port_.toServer(BfcpFpServerSignal::Stop, 0, 0, 0);
    }
    stopHelloTimer();
}

// Ends TcpMode in the same order as udpDisconnect: release, stop both timers, reset, then post the
// change to Idle. No GOODBYE is sent here.
void BfcpFp::tcpDisconnect(int connectionId) {
    if (connectionId == udpConnectionId_) {
        logf("%s: got Udp disconnect when already in tcp state.  After multiway ?",
             "bfcp_fp_TcpMode_doBFCPFpDisConnectReq");
        return;
    }
    if (tcpConnectionId_ > 0) {
        port_.releaseConnection(tcpConnectionId_);
        tcpConnectionId_ = -1;
        stopHelloTimer();
        if (retransmitTimer_) port_.stopTimer(retransmitTimer_);
        reset();
        port_.postGoToIdle();
        return;
    }
    logf("Disconnect what ?: %d is unknown to bfcp_fp", connectionId);
}

// Already being Idle is not an error, so a second disconnect is accepted and does nothing.
bool BfcpFp::disconnectReq(int connectionId) {
    switch (state_) {
    case BfcpFpState::Idle: return true;
    case BfcpFpState::LocalMode:
        setState(BfcpFpState::Idle);
        if (tcpConnectionId_ > 0) port_.releaseConnection(tcpConnectionId_);
        tcpConnectionId_ = -1;
        // In local mode the server runs for this participant, so leaving the mode stops the server
        // as well. The callbacks are kept here, as reset is not called.
        port_.toServer(BfcpFpServerSignal::Stop, 0, 0, 0);
        return true;
    case BfcpFpState::UdpMode: udpDisconnect(connectionId); return true;
    case BfcpFpState::TcpMode: tcpDisconnect(connectionId); return true;
    default: return unexpected("BFCP_Fp_DisConnect_Req");
    }
}

// The second half of a disconnect, fed by postGoToIdle. It is refused when the state is already
// Idle, for example when another request got there first.
bool BfcpFp::onGoToIdle() {
    if (state_ == BfcpFpState::Idle) return unexpected("BFCP_Fp_GoToIdle");
    setState(BfcpFpState::Idle);
    return true;
}

// A request always carries the fixed id BFCP_FP_FLOOR_REQUEST_ID. A release names floorRequestId_,
// the id from the server's latest FloorRequestStatus.
void BfcpFp::sendFloorMessage(bool isRequest, int connectionId, uint32_t conferenceId, uint32_t floorId,
                              uint32_t userId, uint16_t transactionId, bool tcp) {
    BfcpMessage m;
    BfcpPacket p;
    bfcp_msg_clear(&m);
    if (isRequest)
        bfcp_msg_init(&m, BFCP_FLOOR_REQUEST, conferenceId, transactionId, uint16_t(userId), uint16_t(floorId),
                      BFCP_FP_FLOOR_REQUEST_ID, 0, 0, 0, 0);
    else
        bfcp_msg_init(&m, BFCP_FLOOR_RELEASE, conferenceId, transactionId, uint16_t(userId), uint16_t(floorId),
                      floorRequestId_, 0, 0, 0, 0);
    bfcp_msg_encode(&p, &m);
    if (tcp) {
        bfcp_msg_log(nullptr, &m, "sending");
        port_.sendTcp(connectionId, p.data, p.length);
    } else {
        port_.sendDatagram(connectionId, serverAddress_, p.data, p.length);
    }
}

// Allows one unacknowledged floor message at a time, with the running timer as the mark that one
// is outstanding. Returns false when busy, even though a release is still sent in that case.
bool BfcpFp::udpSend(bool isRequest, int connectionId, uint32_t conferenceId, uint32_t floorId, uint32_t userId,
                     uint16_t transactionId) {
    if (retransmitTimer_) {
        logf("bfcp_fp UDP udp_retransTimer already running, so dropping %s (%u)",
             isRequest ? "FloorRequest" : "FloorRelease", retransmitTimer_);
        requestStatus(connectionId, userId, isRequest ? BFCP_DENIED : BFCP_RELEASED);
        // Example: a request with id 5 is waiting for its answer when a release with id 6 comes
        // in. The release is sent once under id 6. Turning the pending entry into a release makes
        // later resends go out as a release under id 5, so they cannot ask for the floor again.
        if (!isRequest) {
            sendFloorMessage(false, connectionId, conferenceId, floorId, userId, transactionId, false);
            pending_.isRequest = false;
        }
        return false;
    }
    // Counts sends, the first included. onRetransmitTimer comes back through this function, so
    // each resend adds one until BFCP_FP_MAX_SENDS is reached.
    pending_.sendCount++;
    pending_.set = true;
    pending_.connectionId = connectionId;
    pending_.conferenceId = conferenceId;
    pending_.floorId = floorId;
    pending_.userId = userId;
    pending_.transactionId = transactionId;
    retransmitTimer_ = port_.startTimer(BfcpFpTimer::Retransmit, retransmitInterval_);
    pending_.isRequest = isRequest;
    sendFloorMessage(isRequest, connectionId, conferenceId, floorId, userId, transactionId, false);
    return true;
}

// Over UDP the floor asked for is floorId_ from the connect request; over TCP and in local mode it
// is the floorId argument.
bool BfcpFp::floorRequest(int connectionId, uint32_t floorId) {
    switch (state_) {
    case BfcpFpState::Idle:
        // Without a server no answer would ever come, so the caller is told DENIED right away and
        // the input counts as handled.
        requestStatus(connectionId, userId_, BFCP_DENIED);
        logf("bfcp_fp_Idle_doBFCPFpFloorRequest: Cannot request floor before we have NOT connected to FCS");
        return true;
    case BfcpFpState::LocalMode:
        floorRequested_ = true;
        port_.toServer(BfcpFpServerSignal::LocalFloorRequest, 0, floorId, conferenceId_);
        return true;
    case BfcpFpState::UdpMode: {
        const uint16_t tid = nextTransactionId();
        // Set before anything is sent, because udpIncoming passes a FloorRequestStatus on only
        // while this flag is set.
        floorRequested_ = true;
        logf("Log_debug: bfcp_fp_UdpMode_doBFCPFpFloorRequest");
        if (!udpSend(true, connectionId, conferenceId_, floorId_, userId_, tid)) {
            logf("bfcp_fp_UdpMode_doBFCPFpFloorRequest: DENIED, since inernal packet queue is full?");
            requestStatus(connectionId, userId_, BFCP_DENIED);
        }
        return true;
    }
    case BfcpFpState::TcpMode: {
        const uint16_t tid = nextTransactionId();
        floorRequested_ = true;
        logf("Sending Floor_Request");
        sendFloorMessage(true, tcpConnectionId_, conferenceId_, floorId, userId_, tid, true);
        logf("bfcp_fp TCP sending FloorRequest");
        return true;
    }
    default: return unexpected("BFCP_Fp_Floor_Request");
    }
}

// Unlike floorRequest, this is refused in Idle, where it falls to the default case.
bool BfcpFp::floorRelease(int connectionId, uint32_t floorId) {
    switch (state_) {
    case BfcpFpState::LocalMode:
        logf("bfcp_fp_LocalMode_doBFCPFpFloorRelease ************");
        floorRequested_ = false;
        port_.toServer(BfcpFpServerSignal::LocalFloorRelease, 0, floorId, conferenceId_);
        return true;
    case BfcpFpState::UdpMode: {
        const uint16_t tid = nextTransactionId();
        logf("bfcp_fp_UdpMode_doBFCPFpFloorRelease");
        // Cleared before the release goes out. udpIncoming therefore acknowledges the
        // FloorRequestStatus that answers it without reporting it through onFloorRequestStatus_.
        floorRequested_ = false;
        if (!udpSend(false, connectionId, conferenceId_, floorId_, userId_, tid))
            logf("bfcp_fp_UdpMode_doBFCPFpFloorRelease: failed");
        return true;
    }
    case BfcpFpState::TcpMode: {
        const uint16_t tid = nextTransactionId();
        floorRequested_ = false;
        sendFloorMessage(false, tcpConnectionId_, conferenceId_, floorId, userId_, tid, true);
        logf("bfcp_fp TCP sending FloorRelease");
        return true;
    }
    default: return unexpected("BFCP_Fp_Floor_Release");
    }
}

// Only local mode passes this to a server. Over UDP the application is just told RELEASED, and
// over TCP nothing happens; neither sends a packet.
bool BfcpFp::floorStop(int connectionId) {
    switch (state_) {
    case BfcpFpState::LocalMode: port_.toServer(BfcpFpServerSignal::FloorStop, 0, 0, 0); return true;
    case BfcpFpState::UdpMode: requestStatus(connectionId, userId_, BFCP_RELEASED); return true;
    case BfcpFpState::TcpMode: return true;
    default: return unexpected("BFCP_Fp_Floor_Stop");
    }
}

bool BfcpFp::onHelloTimer() {
    // Cleared first, so that restartHelloTimer does not try to stop a timer that has already
    // expired.
    helloTimer_ = 0;  // this expiry was it
    switch (state_) {
    case BfcpFpState::Idle:
    // A timer may outlive its mode, since a switch from UDP to local mode or to a TCP connect does
    // not stop it. Such a late expiry is accepted quietly and not restarted.
    case BfcpFpState::LocalMode: return true;
    case BfcpFpState::UdpMode: {
        nextTransactionId();
        sendHello(udpConnectionId_, false);
        const uint32_t before = unansweredHellos_++;
        if (before < BFCP_FP_MAX_UNANSWERED_HELLOS) restartHelloTimer();
        return true;
    }
    case BfcpFpState::TcpMode:
        nextTransactionId();
        sendHello(tcpConnectionId_, true);
        restartHelloTimer();
        return true;
    default: return unexpected("BFCP_Fp_Hello_Timer");
    }
}

bool BfcpFp::onRetransmitTimer() {
    if (state_ == BfcpFpState::Idle) return true;
    if (state_ != BfcpFpState::UdpMode) return unexpected("BFCP_Fp_Retrans_Timer");
    // Must happen before udpSend below, which would otherwise see a timer running, take the
    // message for a second one and answer DENIED.
    retransmitTimer_ = 0;
    if (!pending_.set) {
        logf("bfcp_fp_UdpMode_doBFCPFpRetransTimer: data is not set so timer should have been terminated");
        return true;
    }
    // Giving up: a release is reported as RELEASED anyway, so the application is not left waiting.
    // For an unanswered request no callback is made.
    if (pending_.sendCount >= BFCP_FP_MAX_SENDS) {
        if (!pending_.isRequest) requestStatus(pending_.connectionId, pending_.userId, BFCP_RELEASED);
        pending_ = Pending{};
        return true;
    }
    const Pending p = pending_;
    udpSend(p.isRequest, p.connectionId, p.conferenceId, p.floorId, p.userId, p.transactionId);
    return true;
}

// Called for each status from the server. Only one that repeats the pending transaction id ends
// the resends; statuses the server sends of its own accord carry its own ids and leave the pending
// message alone.
void BfcpFp::stopRetransmit(uint16_t transactionId) {
    if (!pending_.set) return;
    if (pending_.transactionId == transactionId) {
        if (retransmitTimer_) port_.stopTimer(retransmitTimer_);
        retransmitTimer_ = 0;
        pending_ = Pending{};
    } else {
        logf("fp_udp_stop_retransmit %d== %d ?", pending_.transactionId, transactionId);
    }
}

bool BfcpFp::localFloorRequestStatus(uint32_t userId, uint32_t status) {
    if (state_ != BfcpFpState::LocalMode) return unexpected("BFCP_Fcs_Local_Floor_Request_Status");
    logf("bfcp_fp_LocalMode_doBFCPFcsFloorRequestStatus ************");
    requestStatus(udpConnectionId_, userId, status);
    return true;
}

bool BfcpFp::localFloorStatus(uint32_t userId, uint32_t status) {
    if (state_ != BfcpFpState::LocalMode) return unexpected("BFCP_Fcs_Local_Floor_Status");
    logf("bfcp_fp_LocalMode_doBFCPFcsFloorStatus ************: %u", status);
    floorStatus(udpConnectionId_, userId, status);
    return true;
}

// Keeps the primitives this code knows, each at the position it had in the message. Unknown
// numbers appear only in the log and leave their entry as it was.
void BfcpFp::saveServerPrimitives(const BfcpMessage& msg) {
    char text[512] = "";
    size_t used = 0;
    for (int i = 0; i < BFCP_MAX_PRIMITIVES; ++i) {
        const uint32_t prim = msg.supportedPrimitives[i];
        if (bfcp_primitive_known(prim)) {
            serverPrimitives_[i] = prim;
            used += snprintf(text + used, sizeof text - used, "%s ", bfcp_primitive_list_name(prim));
        } else {
            used += snprintf(text + used, sizeof text - used, "%u ", prim);
        }
        // snprintf returns the length it wanted, not what it wrote. With used at 508,
        // "FLOOR_REQUEST " adds 14 and gives 522, which is set back to 511. Otherwise sizeof text
        // - used would wrap round to a huge size in the next pass.
        if (used >= sizeof text) used = sizeof text - 1;
    }
    logf("%s: FCS supports the following primitives:\n%s", "bfcp_fp_save_fcs_supported_primitives", text);
}

// Copies the ids and the responder flag from the message, so the server can match the reply to
// what it sent. Datagrams only; tcpIncoming builds its one reply itself.
void BfcpFp::reply(int connectionId, const BfcpMessage& msg, uint32_t primitive) {
    BfcpPacket p;
    BfcpMessage out;
    bfcp_build_reply(&p, &out, primitive, msg.conferenceId, msg.userId, msg.transactionId, msg.responderFlag);
    port_.sendDatagram(connectionId, serverAddress_, p.data, p.length);
}

void BfcpFp::udpIncoming(int n, const BfcpMessage& msg) {
    const uint32_t state = msg.requestStatus;
    switch (msg.primitive) {
    case BFCP_FLOOR_REQUEST_STATUS:
        logf("%s:BFCP_FLOOR_REQUEST_STATUS: %s", "bfcp_fp_udp_incoming_packet", bfcp_fp_status_name(state));
        floorRequestId_ = msg.floorRequestId;
        // If this participant was granted the floor, whoever held it before no longer does, so the
        // floor status is reported as RELEASED.
        if (state == BFCP_GRANTED) floorStatus(n, msg.userId, BFCP_RELEASED);
        if (state != BFCP_PENDING && floorRequested_) requestStatus(n, msg.userId, state);
        // Has to come after the report above, which reads the flag; cleared earlier, a REVOKED
        // would not reach the application.
        if (state == BFCP_REVOKED) floorRequested_ = false;
        // The server keeps a UDP status at the head of its queue until this ACK arrives, and holds
        // back everything behind it.
        reply(n, msg,
              serverLists(BFCP_FLOOR_REQUEST_STATUS_ACK) ? BFCP_FLOOR_REQUEST_STATUS_ACK
                                                         : BFCP_LEGACY_FLOOR_REQUEST_STATUS_ACK);
        stopRetransmit(msg.transactionId);
        break;
    case BFCP_FLOOR_STATUS:
        logf("%s: got floor Status: %s", "bfcp_fp_udp_incoming_packet", bfcp_fp_status_name(state));
        // A server that does not list FLOOR_STATUS_ACK may announce the loss of the floor with
        // this message, so it is also reported as the end of our own request.
        if ((state == BFCP_REVOKED || state == BFCP_RELEASED) && !serverLists(BFCP_FLOOR_STATUS_ACK)) {
            logf("%s: got LEGACY floor REVOKE", "bfcp_fp_udp_incoming_packet");
            requestStatus(n, msg.userId, state);
            floorRequested_ = false;
        }
        reply(n, msg, serverLists(BFCP_FLOOR_STATUS_ACK) ? BFCP_FLOOR_STATUS_ACK : BFCP_LEGACY_FLOOR_STATUS_ACK);
        // A GRANTED that arrives while our own request is open is not reported as somebody else
        // taking the floor.
        if (!(floorRequested_ && state == BFCP_GRANTED)) floorStatus(n, msg.userId, state);
        stopRetransmit(msg.transactionId);
        break;
    case BFCP_HELLO: reply(n, msg, BFCP_HELLO_ACK); break;
    case BFCP_HELLO_ACK:
        saveServerPrimitives(msg);
        // True only for the first HELLO_ACK after udpStart. Changing the interval at the end of
        // the block is what keeps later ones from reporting the connection and querying the floor
        // again. The new interval applies from the next time the hello timer is started.
        if (helloInterval_ == BFCP_FP_FIRST_HELLO_INTERVAL) {
            const uint16_t tid = nextTransactionId();
            if (onConnected_) onConnected_(userData_, udpConnectionId_, userId_);
            // The query needs both the flag from the connect request and a server that lists
            // FLOOR_QUERY, which is why the list is saved before this point.
            if (queryFloorAfterHello_ && serverLists(BFCP_FLOOR_QUERY)) {
                BfcpPacket p;
                BfcpMessage q;
                bfcp_build_floor_query(&p, &q, msg.conferenceId, uint16_t(floorId_), msg.userId, tid);
                port_.sendDatagram(n, serverAddress_, p.data, p.length);
            }
            helloInterval_ = BFCP_FP_HELLO_INTERVAL;
        }
        break;
    case BFCP_ERROR: reply(n, msg, serverLists(BFCP_ERROR_ACK) ? BFCP_ERROR_ACK : BFCP_LEGACY_ERROR_ACK); break;
    case BFCP_GOODBYE: reply(n, msg, BFCP_GOODBYE_ACK); break;
    case BFCP_GOODBYE_ACK: logf("%s:received BFCP_GOODBYE_ACK", "bfcp_fp_udp_incoming_packet"); break;
    default: logf("FP got unhandled primitive (%u)", msg.primitive); break;
    }
}

// Floor messages are not acknowledged here, as TCP delivers them reliably. Every status is passed
// on, PENDING included, without looking at floorRequested_.
void BfcpFp::tcpIncoming(int n, const BfcpMessage& msg) {
    const uint32_t state = msg.requestStatus;
    switch (msg.primitive) {
    case BFCP_HELLO: {
        BfcpPacket p;
        BfcpMessage out;
        bfcp_build_reply(&p, &out, BFCP_HELLO_ACK, msg.conferenceId, msg.userId, msg.transactionId, 0);
        port_.sendTcp(n, p.data, p.length);
        break;
    }
    case BFCP_HELLO_ACK: helloInterval_ = BFCP_FP_HELLO_INTERVAL; break;
    case BFCP_FLOOR_REQUEST_STATUS:
        floorRequestId_ = msg.floorRequestId;
        requestStatus(n, msg.userId, state);
        if (state == BFCP_GRANTED) floorStatus(n, msg.userId, BFCP_RELEASED);
        break;
    case BFCP_FLOOR_STATUS:
        floorStatus(n, msg.userId, state);
        // The loss of the floor is reported through both callbacks, here also when the message is
        // only a FloorStatus.
        if (state == BFCP_REVOKED || state == BFCP_RELEASED) requestStatus(n, msg.userId, state);
        break;
    default: logf("FP got unknown primitive"); break;
    }
}

bool BfcpFp::incomingPacket(int connectionId, const uint8_t* data, uint32_t length) {
    // Taken once, before any callback can change the state, so the whole call treats the data by
    // the transport it arrived on.
    const bool udp = state_ == BfcpFpState::UdpMode;
    if (!udp && state_ != BfcpFpState::TcpMode) return unexpected("CONN_Incoming_Packet_Ind");
    if (!udp) {
        // A TCP read: whole messages are taken from the stream.
        bfcp_stream_append(&tcpStream_, data, length);
        // A read may hold part of a message or several. The loop handles all complete ones and
        // leaves the rest in the stream for the next call.
        for (;;) {
            BfcpPacket packet;
            const BfcpStreamResult r = bfcp_stream_next(&tcpStream_, &packet);
            if (r == BfcpStreamResult::NeedMore) return true;
            if (r == BfcpStreamResult::Broken) {
                logf("FP dropped the TCP data of connID %d: no BFCP header where a message must start", connectionId);
                return true;
            }
            BfcpMessage msg;
            bool more = false;
            if (!bfcp_msg_decode(&msg, &packet, &more)) {
                logf("FP dropped a BFCP packet that does not decode (%u octets, connID %d)", packet.length,
                     connectionId);
                // The stream is already past the bad message, so the next one can still be read.
                continue;
            }
            bfcp_msg_log(nullptr, &msg, "received");
            tcpIncoming(connectionId, msg);
            // A callback may have changed the mode.
            if (state_ != BfcpFpState::TcpMode) return true;
        }
    }
    if (length >= BFCP_PACKET_SIZE) length = 0;
    BfcpPacket packet;
    bfcp_packet_clear(&packet);
    memcpy(packet.data, data, length);
    packet.length = length;
    BfcpMessage msg;
    bool more = false;
    if (!bfcp_msg_decode(&msg, &packet, &more)) {
        logf("FP dropped a BFCP packet that does not decode (%u octets, connID %d)", length, connectionId);
        return true;
    }
    bfcp_msg_log(nullptr, &msg, "received");
    if (udp)
        udpIncoming(connectionId, msg);
    else
        tcpIncoming(connectionId, msg);
    // Decoding left the octets of further messages in packet. They are handed to the port for
    // another delivery, after the first message has been dealt with.
    if (more) {
        logf("FP has reveiced a packet with more than 1 bfcp msg. (%u) byte data left", packet.length);
        port_.repost(connectionId, packet.data, packet.length);
    }
    return true;
}
