// The floor species on the runtime: each binds its machine (BfcpFcs, BfcpFp)
// to the connection handler, the runtime's timers and the other species. The
// machines keep the protocol state; the adapters route signals to them and
// mirror the participant's mode in the runtime's state table.
#include "bfcp/bfcpfsm.h"

#include <cstring>

#include "connhandler/connhandler.h"
#include "netaddr.h"

namespace {

// Both species run as instance 0. These addresses serve two purposes: they are the destination for
// signals between the floor server and the local participant, and they are the owner passed to the
// connection handler with a connection request.
constexpr FsmAddr kFcs{SPEC_bfcp_fcs, 0};
constexpr FsmAddr kFp{SPEC_bfcp_fp, 0};

// Gives a typed view into the message of the current task without copying it. A missing message or
// a body shorter than T yields nullptr, so callers test the result before reading; a longer body
// is accepted. The length is the sole check: nothing here ties T to the signal, so each case has
// to name the right struct.
template <typename T>
const T* payload(FsmTask* task) {
    if (!task->msg || task->msg->len < sizeof(T)) return nullptr;
    return static_cast<const T*>(fsm_msgData(task->msg));
}

// The body is copied byte by byte, so T must be a plain struct or scalar without pointers to data
// that ends with the caller.
template <typename T>
void sendTo(FsmTask* task, uint32_t signal, FsmAddr dest, const T& body) {
    MsgBuf* buf = fsm_getBuf(task, sizeof(T));
    memcpy(fsm_msgData(buf), &body, sizeof(T));
    // A successful send hands the buffer over to the runtime. When the send is refused the buffer
    // is still ours and has to go back, or it would be lost.
    if (!fsm_sendMsg(task, signal, dest.specId, dest.instance, buf)) fsm_returnMsgBuf(task, buf);
}

// A packet handed back to the species itself: the rest of a datagram that
// carried more than one message, handled before anything queued after it.
void repostToSelf(FsmTask* task, int connectionId, const uint8_t* data, uint32_t length) {
    // A longer remainder would overrun the data array of the indication, so it is dropped before a
    // buffer is taken.
    if (length > CONN_INPUT_BUF_SIZE) return;
    MsgBuf* buf = fsm_getBuf(task, sizeof(CONN_INCOMING_PACKET_IND));
    auto* ind = static_cast<CONN_INCOMING_PACKET_IND*>(fsm_msgData(buf));
    ind->connId = connectionId;
    memcpy(ind->data, data, length);
    ind->length = int(length);
    // The remainder comes back as an ordinary incoming packet and takes the same path through the
    // state handler as one sent by the connection handler.
    fsm_sendQuickSelfMsg(task, CONN_Incoming_Packet_Ind, buf);
}

// "IP:port" or "[IPv6]:port"; a bare address has none.
bool hasPort(const char* address) {
    if (!address || !*address) return false;
    // Brackets settle the IPv6 case: "[::1]:5070" contains "]:" and has a port, "[::1]" does not.
    if (address[0] == '[') return strstr(address, "]:") != nullptr;
    const char* colon = strchr(address, ':');
    return colon && !strchr(colon + 1, ':');
}

// A bare address goes to the connection's bound remote: the handler would
// read it as a port-less text and send to no usable port.
const char* destinationOf(const char* address) { return hasPort(address) ? address : nullptr; }

// A connection taken over by a floor species: data goes to its owner from now
// on; an address with a port re-binds its remote. A bare IP address leaves
// the remote it was opened with, whose port the datagrams need.
void takeOverConnection(FsmTask* task, int connectionId, const char* address) {
    // Sent by this species, the clearing makes it the connection's owner.
    sendTo(task, CONN_Clear_Data_Cb, FsmAddr{SPEC_connhandler, 0}, connectionId);
    // This is a direct call, while the clearing above travels as a message. A bare address skips
    // it and the remote stays as it was.
    if (hasPort(address)) connhandler_bind_conn_to_remote(connectionId, address, -1);
}

const CONN_INCOMING_PACKET_IND* incomingPacket(FsmTask* task) { return payload<CONN_INCOMING_PACKET_IND>(task); }

// A length outside the buffer becomes 0, so the machine is given an empty packet instead of
// reading past the data. For example -1 gives 0, while a length of exactly CONN_INPUT_BUF_SIZE is
// passed on unchanged.
uint32_t packetLength(const CONN_INCOMING_PACKET_IND* ind) {
    if (ind->length < 0 || ind->length > CONN_INPUT_BUF_SIZE) return 0;
    return uint32_t(ind->length);
}

// ---- bfcp_fcs -------------------------------------------------------------------

class FcsPort : public BfcpFcsPort {
public:
    // The machine calls the port without a task argument, so the task is kept here. The state
    // handler and the destructor set it again before they enter the machine; a new entry point
    // must do the same, as timers and messages are issued on it.
    FsmTask* task = nullptr;
    LogModule* module = nullptr;

    void sendDatagram(int connectionId, const char* address, const uint8_t* data, uint32_t length) override {
        connhandler_send_data(connectionId, destinationOf(address), data, int(length));
    }
    void sendTcp(int connectionId, const uint8_t* data, uint32_t length) override {
        connhandler_send_tcp_packet(connectionId, data, int(length));
    }
    // The user id goes along with the timer, and the BFCP_Fcs_Retrans_Timeout case reads it back
    // to tell whose request has to be repeated. Times are in milliseconds here, unlike the
    // participant's port, which counts in seconds.
    uint32_t startTimer(BfcpFcsTimer kind, uint32_t milliseconds, uint32_t userId) override {
        return fsm_startTimer(task, milliseconds,
                              kind == BfcpFcsTimer::Hello ? BFCP_Fcs_Hello_Timer : BFCP_Fcs_Retrans_Timeout, userId);
    }
    void stopTimer(uint32_t timerId) override { fsm_stopTimer(task, timerId); }
    // A participant in the same process is reached by a message instead of a packet. Both statuses
    // use the same body, so the signal alone tells them apart.
    void toLocalParticipant(BfcpFcsLocalSignal signal, uint32_t userId, uint32_t requestStatus) override {
        sendTo(task,
               signal == BfcpFcsLocalSignal::FloorRequestStatus ? BFCP_Fcs_Local_Floor_Request_Status
                                                                : BFCP_Fcs_Local_Floor_Status,
               kFp, BFCP_FCS_LOCAL_STATUS{userId, requestStatus});
    }
    // The address is left out because the indication has no field filled for it here; the
    // connection id is what identifies the sender when the packet comes round again.
    void repost(int connectionId, const char*, const uint8_t* data, uint32_t length) override {
        repostToSelf(task, connectionId, data, length);
    }
    // An accepted connection is of no allocation (0) at the handler: freed by
    // its own id as an allocation it would end nothing, or others' as well.
    void releaseConnection(int connectionId) override { connhandler_connection_free_one_port(0, connectionId); }
    int allocateConnection() override { return connhandler_next_allocation_id(); }
    void log(const char* line) override { fsm_log(module, FSM_LOG_INFO, "%s", line); }
};

struct FcsPriv {
    FsmStateJob state;  // first: the runtime's state table reads it
    // The order of these two members matters. The machine holds a reference to the port, so the
    // port must be built first; being destroyed last, it can still carry out the timer stops the
    // machine makes in its destructor.
    FcsPort port;
    BfcpFcs fcs{port};
};

void fcsReady(FsmTask* task);
// The server has a single row: differences between its participants live inside the machine, not
// in the runtime's state.
const FsmStateRow kFcsStates[] = {{0, "Ready", fcsReady}};

void fcsConfig(FcsPriv* p, FsmTask* task) {
    const auto* m = payload<BFCP_FCS_CONFIG>(task);
    if (!m) return;
    fsm_log(p->port.module, FSM_LOG_INFO, "Running bfcp_fcs_doBFCPFcsConfig: opening server socket on port: %d",
            int(m->port));
    // A listening TCP socket or a UDP socket without remote; its events come here.
    connhandler_connection_req(int(SPEC_bfcp_fcs), int(m->port), nullptr, 0, m->udp != 0, &kFcs, nullptr);
}

void fcsConnectionInd(FcsPriv* p, FsmTask* task) {
    const auto* m = payload<CONN_CONNECTION_IND>(task);
    if (!m) return;
    // The address is written without its port, since participants are looked up by IP address
    // alone.
    char ip[CONN_ADDR_TEXT_SIZE] = "";
    NetAddr_toString(&m->remote, false, ip, sizeof ip);
    const int connectionId = p->fcs.onIncomingConnection(ip);
    // For -2 the handler gets no response at all. Other results, including other negative ones,
    // are sent back to it.
    if (connectionId == -2) return;
    sendTo(task, CONN_Connection_Res, FsmAddr{SPEC_connhandler, 0},
           CONN_CONNECTION_RES{connectionId, m->newGlobalId, connectionId});
}

void fcsReady(FsmTask* task) {
    auto* p = static_cast<FcsPriv*>(task->privData);
    // Must come before any call into the machine, whose port would otherwise act on the task of an
    // earlier call.
    p->port.task = task;
    BfcpFcs& fcs = p->fcs;
    switch (task->signal) {
    case BFCP_Fcs_Config: fcsConfig(p, task); break;
    case CONN_Connection_Cnf: {
        const auto* m = payload<CONN_CONNECTION_CNF>(task);
        fsm_log(p->port.module, FSM_LOG_INFO, "%s: conn_id %d", "bfcp_fcs_Ready_doCONNConnectionCnf", m ? m->connId : -1);
        break;
    }
    case CONN_Connection_Rej:
        fsm_log(p->port.module, FSM_LOG_WARNING, "bfcp_fcs_Ready_doCONNConnectionRej ************");
        break;
    case CONN_Connection_Ind: fcsConnectionInd(p, task); break;
    // The body of this signal is read with the layout of a rejection, of which the connection id
    // is used.
    case CONN_Excpt_Ind: {
        // The handler has dropped the connection already: nothing to release later.
        const auto* m = payload<CONN_CONNECTION_REJ>(task);
        if (!m) break;
        fsm_log(p->port.module, FSM_LOG_INFO, "bfcp_fcs: lost connection %d", m->connId);
        fcs.onConnectionLost(m->connId);
        break;
    }
    case CONN_Incoming_Packet_Ind: {
        const auto* ind = incomingPacket(task);
        if (ind) fcs.onIncomingPacket(ind->connId, "", ind->data, packetLength(ind));
        break;
    }
    // Listed without action so that these signals do not reach the default branch and get reported
    // as unexpected.
    case CONN_Connection_Terminate_Cnf:
    case CONN_Packet_Send_Cnf:
    case CONN_Packet_Send_Rej:
    case BFCP_Fcs_Hello_Timer: break;
    case BFCP_Fcs_Call_Connect: {
        const auto* m = payload<BFCP_FCS_CALL_CONNECT>(task);
        if (!m) break;
        // One byte longer than the field in the message and zeroed, so a text that fills the whole
        // field is still terminated after the copy.
        char address[BFCP_FCS_ADDRESS_SIZE + 1] = "";
        memcpy(address, m->address, BFCP_FCS_ADDRESS_SIZE);
        if (!fcs.callConnect(m->userId, m->conferenceId, address, m->local != 0, m->udp != 0))
            fsm_log(p->port.module, FSM_LOG_WARNING, "fcs_add_participant failed");
        break;
    }
    case BFCP_Fcs_Add_Local_Fp: {
        const auto* m = payload<BFCP_FCS_ADD_LOCAL_FP>(task);
        if (m && !fcs.addLocalParticipant(m->conferenceId, m->userId))
            fsm_log(p->port.module, FSM_LOG_WARNING, "fcs_add_participant failed");
        break;
    }
    case BFCP_Fcs_Add_Remote_Fp: {
        const auto* m = payload<BFCP_FCS_ADD_REMOTE_FP>(task);
        if (!m) break;
        char address[BFCP_FCS_ADDRESS_SIZE + 1] = "";
        memcpy(address, m->address, BFCP_FCS_ADDRESS_SIZE);
        // The participant is known by its IP address; a port only re-binds.
        char ip[BFCP_FCS_ADDRESS_SIZE + 1];
        memcpy(ip, address, sizeof ip);
        NetAddr a;
        NetAddr_init(&a);
        if (hasPort(address) && NetAddr_initFromIPPortString(&a, address, NET_PROTO_UDP))
            NetAddr_toString(&a, false, ip, sizeof ip);
        // The machine has to accept the participant first. If it refuses, the connection is left
        // with its present owner and remote.
        if (!fcs.addRemoteParticipant(ip, m->connectionId, m->conferenceId, m->userId)) {
            fsm_log(p->port.module, FSM_LOG_WARNING, "fcs_add_participant failed");
            break;
        }
        takeOverConnection(task, m->connectionId, address);
        break;
    }
    case BFCP_Fcs_Local_Floor_Request: {
        const auto* m = payload<BFCP_FCS_LOCAL_FLOOR>(task);
        // Floor ids are 16 bits wide in BFCP, so the wider message field is narrowed here.
        if (m) fcs.localFloorRequest(m->userId, uint16_t(m->floorId), m->conferenceId);
        break;
    }
    case BFCP_Fcs_Local_Floor_Release: {
        const auto* m = payload<BFCP_FCS_LOCAL_FLOOR>(task);
        if (m) fcs.localFloorRelease(m->userId, uint16_t(m->floorId), m->conferenceId);
        break;
    }
    case BFCP_Fcs_Remove_Fp: {
        const auto* m = payload<BFCP_FCS_REMOVE_FP>(task);
        if (!m) break;
        fsm_log(p->port.module, FSM_LOG_INFO, "bfcp_fcs_Ready_doBFCPFcsRemoveFp %u", m->userId);
        if (!fcs.removeParticipant(m->userId))
            fsm_log(p->port.module, FSM_LOG_INFO, "bfcp_fcs_Ready_doBFCPFcsRemoveFp - could not free %u", m->userId);
        break;
    }
    case BFCP_Fcs_Retrans_Timeout: {
        // The payload is the user id that was given to startTimer.
        const auto* value = payload<uint32_t>(task);
        if (value) fcs.onRetransmitTimeout(*value);
        break;
    }
    case BFCP_Fcs_Stop: fcs.stop(); break;
    // Comes from the participant species. Its body is not read, so the connection id in it has no
    // effect here.
    case BFCP_Fp_Floor_Stop: fcs.floorStop(); break;
    default: fsm_unexpectedMsg(task, task->msg); break;
    }
}

// The private data is allocated here and belongs to the task until fcsDestruct deletes it. The job
// pointer has to be set before the first signal, as the runtime runs the task through it.
void fcsConstruct(FsmTask* task) {
    auto* p = new FcsPriv();
    p->state = fcsReady;
    p->port.task = task;
    p->port.module = fsm_getLogModule("bfcp_fcs");
    fsm_setLogLevel(p->port.module, fsm_logLevelFromTrace(task));
    task->privData = p;
}

void fcsDestruct(FsmTask* task) {
    auto* p = static_cast<FcsPriv*>(task->privData);
    // Nothing to do if construction never took place or the data is already gone; clearing
    // privData below makes a repeated call harmless.
    if (!p) return;
    p->port.task = task;  // the machine stops its timers as it goes
    delete p;
    task->privData = nullptr;
}

// The literal 1 here and in the next three functions is the row count of kFcsStates and has to
// change with the table.
const char* fcsStateName(int index) { return fsm_stateTableName(kFcsStates, 1, index); }
int fcsStateIndex(const char* name) { return fsm_stateTableIndex(kFcsStates, 1, name); }
int fcsStateCurrent(const void* priv) { return fsm_stateTableCurrent(kFcsStates, 1, priv); }
void fcsStateSet(void* priv, int index) { fsm_stateTableSet(kFcsStates, 1, priv, index); }

// ---- bfcp_fp ----------------------------------------------------------------------

class FpPort : public BfcpFpPort {
public:
    // Same rule as for the server's port: fpDispatch and fpDestruct set it before the machine
    // runs.
    FsmTask* task = nullptr;
    LogModule* module = nullptr;

    void sendDatagram(int connectionId, const char* address, const uint8_t* data, uint32_t length) override {
        connhandler_send_data(connectionId, destinationOf(address), data, int(length));
    }
    void sendTcp(int connectionId, const uint8_t* data, uint32_t length) override {
        connhandler_send_tcp_packet(connectionId, data, int(length));
    }
    uint32_t startTimer(BfcpFpTimer kind, uint32_t seconds) override {
        // The timer carries 0 as its value because the machine's timer handlers take no argument:
        // there is one participant per machine, so the signal says enough.
        return fsm_startTimerSec(task, seconds, kind == BfcpFpTimer::Hello ? BFCP_Fp_Hello_Timer : BFCP_Fp_Retrans_Timer,
                                 0);
    }
    void stopTimer(uint32_t timerId) override { fsm_stopTimer(task, timerId); }
    void toServer(BfcpFpServerSignal signal, uint32_t userId, uint32_t floorId, uint32_t conferenceId) override {
        switch (signal) {
        case BfcpFpServerSignal::LocalFloorRequest:
            sendTo(task, BFCP_Fcs_Local_Floor_Request, kFcs, BFCP_FCS_LOCAL_FLOOR{userId, floorId, conferenceId});
            break;
        case BfcpFpServerSignal::LocalFloorRelease:
            sendTo(task, BFCP_Fcs_Local_Floor_Release, kFcs, BFCP_FCS_LOCAL_FLOOR{userId, floorId, conferenceId});
            break;
        // The -1 stands in the place of a connection id, as no particular connection is meant.
        case BfcpFpServerSignal::FloorStop: sendTo(task, BFCP_Fp_Floor_Stop, kFcs, BFCP_FP_CONNECTION{-1}); break;
        case BfcpFpServerSignal::Stop: {
            // Sent as from outside any machine.
            GlobData* glob = sys_getGlobData();
            // The 4 bytes only give the message a body; the receiver does not read them. Without
            // global data or a buffer the stop is not sent, and a buffer whose send fails is freed
            // here.
            MsgBuf* buf = glob ? sys_getBuf(glob, kFp, 4) : nullptr;
            if (buf && !sys_sendFarMsg(BFCP_Fcs_Stop, kFcs.specId, kFcs.instance, kFp.specId, kFp.instance, buf))
                sys_freeBuf(buf);
            break;
        }
        }
    }
    int allocateConnection() override { return connhandler_next_allocation_id(); }
    // Returns before the connection exists. Since kFp is named as owner, the outcome arrives later
    // as CONN_Connection_Cnf or CONN_Connection_Rej and is handled in fpInput.
    void connectTcp(int connectionId, const char* address, uint32_t port) override {
        // Any local port: a fixed one fails beside a second client.
        connhandler_connection_req(connectionId, 0, address, int(port), false, &kFp, nullptr);
    }
    // Frees by allocation id, whereas the server's port frees a single connection under allocation
    // 0.
    void releaseConnection(int connectionId) override { connhandler_connection_free(connectionId, nullptr); }
    void takeOver(int connectionId, const char* address) override { takeOverConnection(task, connectionId, address); }
    void repost(int connectionId, const uint8_t* data, uint32_t length) override {
        repostToSelf(task, connectionId, data, length);
    }
    // Posted instead of called, so the machine finishes the signal it is working on before
    // onGoToIdle runs in a dispatch of its own.
    void postGoToIdle() override { fsm_sendQuickSelfMsg(task, BFCP_Fp_GoToIdle, fsm_getBuf(task, 4)); }
    void log(const char* line) override { fsm_log(module, FSM_LOG_INFO, "%s", line); }
};

struct FpPriv {
    FsmStateJob state;  // first: the runtime's state table reads it
    // Declared before the machine for the same reason as in FcsPriv: the machine uses the port
    // from its construction to the end of its destruction.
    FpPort port;
    BfcpFp fp{port};
};

// The five handlers below do the same work. They exist as separate functions because the state
// table recognises a state by its job pointer, and one shared function would make the states
// indistinguishable.
void fpDispatch(FsmTask* task, BfcpFpState expected);
void fpIdle(FsmTask* task) { fpDispatch(task, BfcpFpState::Idle); }
void fpCommon(FsmTask* task) { fpDispatch(task, BfcpFpState::Common); }
void fpLocalMode(FsmTask* task) { fpDispatch(task, BfcpFpState::LocalMode); }
void fpUdpMode(FsmTask* task) { fpDispatch(task, BfcpFpState::UdpMode); }
void fpTcpMode(FsmTask* task) { fpDispatch(task, BfcpFpState::TcpMode); }

const FsmStateRow kFpStates[] = {
    {0, "Idle", fpIdle}, {1, "Common", fpCommon}, {2, "LocalMode", fpLocalMode}, {3, "UdpMode", fpUdpMode},
    {4, "TcpMode", fpTcpMode}};
// Must equal the number of rows in kFpStates, since the table functions get their bound from it.
constexpr int kFpStateCount = 5;

// Translates the machine's state into the job the runtime knows. A new state needs a case here, a
// handler and a row in kFpStates; without the case it would be shown as Idle.
FsmStateJob fpJobOf(BfcpFpState state) {
    switch (state) {
    case BfcpFpState::Idle: return fpIdle;
    case BfcpFpState::Common: return fpCommon;
    case BfcpFpState::LocalMode: return fpLocalMode;
    case BfcpFpState::UdpMode: return fpUdpMode;
    case BfcpFpState::TcpMode: return fpTcpMode;
    }
    return fpIdle;
}

// The machine decides per state; false is the runtime's unexpected message.
bool fpInput(FpPriv* p, FsmTask* task) {
    BfcpFp& fp = p->fp;
    switch (task->signal) {
    case BFCP_Fp_Config: {
        const auto* m = payload<BFCP_FP_CONFIG>(task);
        if (!m) return false;
        // The level is read again only while idle, and before config is called, because that call
        // may change the state being tested.
        if (fp.state() == BfcpFpState::Idle) fsm_setLogLevel(p->port.module, fsm_logLevelFromTrace(task));
        return fp.config(m->userData, m->onBfcpConnected, m->onFloorRequestStatus, m->onFloorStatus);
    }
    case BFCP_Tcp_Connect_Req: {
        const auto* m = payload<BfcpConnectRequest>(task);
        if (!m) return false;
        // The message is read-only, so the request is copied before its address is terminated. A
        // text that fills the whole field loses its last character to the terminator.
        BfcpConnectRequest req = *m;
        req.serverAddress[BFCP_FP_ADDRESS_SIZE - 1] = '\0';
        return fp.tcpConnectReq(req);
    }
    case BFCP_Udp_Client_Mode_Req: {
        const auto* m = payload<BfcpConnectRequest>(task);
        if (!m) return false;
        BfcpConnectRequest req = *m;
        req.serverAddress[BFCP_FP_ADDRESS_SIZE - 1] = '\0';
        return fp.udpClientModeReq(req);
    }
    case BFCP_Fp_Local_Mode: {
        const auto* m = payload<BFCP_FP_LOCAL_MODE>(task);
        // A missing or short body gives false, the same result as a request the machine refuses in
        // its present state; both end up as an unexpected message.
        return m && fp.localMode(m->connectionId, m->conferenceId, m->userId);
    }
    case BFCP_Fp_DisConnect_Req: {
        const auto* m = payload<BFCP_FP_CONNECTION>(task);
        return m && fp.disconnectReq(m->connectionId);
    }
    case BFCP_Fp_Floor_Request: {
        const auto* m = payload<BFCP_FP_FLOOR>(task);
        return m && fp.floorRequest(m->connectionId, m->floorId);
    }
    case BFCP_Fp_Floor_Release: {
        const auto* m = payload<BFCP_FP_FLOOR>(task);
        return m && fp.floorRelease(m->connectionId, m->floorId);
    }
    case BFCP_Fp_Floor_Stop: {
        const auto* m = payload<BFCP_FP_CONNECTION>(task);
        // The body is optional for this signal: without one, -1 is passed as the connection id.
        return fp.floorStop(m ? m->connectionId : -1);
    }
    case BFCP_Fp_GoToIdle: return fp.onGoToIdle();
    case BFCP_Fp_Hello_Timer: return fp.onHelloTimer();
    case BFCP_Fp_Retrans_Timer: return fp.onRetransmitTimer();
    // This and the next status are the server's answers from toLocalParticipant, for a participant
    // that shares the process with it.
    case BFCP_Fcs_Local_Floor_Request_Status: {
        const auto* m = payload<BFCP_FCS_LOCAL_STATUS>(task);
        return m && fp.localFloorRequestStatus(m->userId, m->requestStatus);
    }
    case BFCP_Fcs_Local_Floor_Status: {
        const auto* m = payload<BFCP_FCS_LOCAL_STATUS>(task);
        return m && fp.localFloorStatus(m->userId, m->requestStatus);
    }
    case CONN_Connection_Cnf: {
        const auto* m = payload<CONN_CONNECTION_CNF>(task);
        return m && fp.connectionCnf(m->connId);
    }
    case CONN_Connection_Rej: return fp.connectionRej();
    case CONN_Packet_Send_Rej: return fp.packetSendRej();
    // Accepted in all states and without effect; false would have them reported as unexpected.
    case CONN_Connection_Terminate_Cnf:
    case CONN_Packet_Send_Cnf: return true;
    case CONN_Incoming_Packet_Ind: {
        const auto* ind = incomingPacket(task);
        return ind && fp.incomingPacket(ind->connId, ind->data, packetLength(ind));
    }
    default: return false;
    }
}

// The state named by the calling handler is not used: the machine's own state decides what a
// signal does, and the runtime's table merely follows it.
void fpDispatch(FsmTask* task, BfcpFpState) {
    auto* p = static_cast<FpPriv*>(task->privData);
    p->port.task = task;
    if (!fpInput(p, task)) fsm_unexpectedMsg(task, task->msg);
    // Runs after refused signals too, so the table is brought in line whatever happened. If a
    // connect request moves the machine to TcpMode, fpJobOf returns fpTcpMode and the next signal
    // enters through that handler.
    fsm_stateTableEnter(kFpStates, kFpStateCount, task->self, &p->state, fpJobOf(p->fp.state()));
}

void fpConstruct(FsmTask* task) {
    auto* p = new FpPriv();
    p->state = fpIdle;
    p->port.task = task;
    p->port.module = fsm_getLogModule("bfcp_fp");
    fsm_setLogLevel(p->port.module, fsm_logLevelFromTrace(task));
    task->privData = p;
}

void fpDestruct(FsmTask* task) {
    auto* p = static_cast<FpPriv*>(task->privData);
    if (!p) return;
    // The machine may still stop timers through the port while it is being deleted, so the task
    // has to be current.
    p->port.task = task;
    delete p;
    task->privData = nullptr;
}

const char* fpStateName(int index) { return fsm_stateTableName(kFpStates, kFpStateCount, index); }
int fpStateIndex(const char* name) { return fsm_stateTableIndex(kFpStates, kFpStateCount, name); }
int fpStateCurrent(const void* priv) { return fsm_stateTableCurrent(kFpStates, kFpStateCount, priv); }
// Changes the job pointer at the head of the private data and not the machine's state, so the next
// dispatch puts back the row that matches fp.state().
void fpStateSet(void* priv, int index) { fsm_stateTableSet(kFpStates, kFpStateCount, priv, index); }

}  // namespace

// The entries are positional: run, construct, destruct, then state name, index, current and set.
// Several share a signature across the two species, so a mix-up between them would still compile.
const SPEC_DESC bfcp_fcs_specDesc = {fsm_runStateJob, fcsConstruct,    fcsDestruct, fcsStateName,
                                     fcsStateIndex,   fcsStateCurrent, fcsStateSet};
const SPEC_DESC bfcp_fp_specDesc = {fsm_runStateJob, fpConstruct,    fpDestruct, fpStateName,
                                    fpStateIndex,    fpStateCurrent, fpStateSet};

// Entry for code that runs outside a task and therefore has no FsmTask to send from. The
// destination is also given as the sender. True means the message was handed to the runtime, not
// that the species has handled it.
bool bfcp_post(uint32_t signal, uint32_t destSpec, const void* body, uint32_t length) {
    GlobData* glob = sys_getGlobData();
    if (!glob) return false;
    const FsmAddr dest{destSpec, 0};
    // An empty body still gets a 4-byte buffer, and in that case body is not touched and may be
    // null.
    MsgBuf* buf = sys_getBuf(glob, dest, length ? length : 4);
    if (!buf) return false;
    if (length) memcpy(fsm_msgData(buf), body, length);
    // As in sendTo, a refused send leaves the buffer with us, so it is freed before the failure is
    // returned.
    if (!sys_sendFarMsg(signal, dest.specId, dest.instance, dest.specId, dest.instance, buf)) {
        sys_freeBuf(buf);
        return false;
    }
    return true;
}
