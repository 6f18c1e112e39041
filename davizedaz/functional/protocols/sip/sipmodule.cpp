// State tables of the species that the full configuration starts, and the
// configuration itself.
#include "sip/sipmodule.h"

#include <iterator>

// Weak: a program without one of these machines registers an empty row for it,
// and messages to it are reported as unexpected.
extern const SPEC_DESC SipReg_specDesc __attribute__((weak));
// The address of an undefined weak symbol is null, so the pointers kFull takes below are null for
// a machine that is not linked in, and the link still succeeds. Code that walks the configuration
// has to test a row's descriptor pointer before reading through it.
extern const SPEC_DESC bfcp_fcs_specDesc __attribute__((weak));
extern const SPEC_DESC bfcp_fp_specDesc __attribute__((weak));
extern const SPEC_DESC xmpp_client_specDesc __attribute__((weak));
extern const SPEC_DESC connhandler_specDesc __attribute__((weak));
extern const SPEC_DESC turn_prober_specDesc __attribute__((weak));
extern const SPEC_DESC ice_fsm_specDesc __attribute__((weak));
extern const SPEC_DESC sockhandler_specDesc __attribute__((weak));
extern const SPEC_DESC httpfsm_specDesc __attribute__((weak));
extern const SPEC_DESC dnsresolver_specDesc __attribute__((weak));
extern const SPEC_DESC hqfsm_specDesc __attribute__((weak));
extern const SPEC_DESC SipUa_specDesc __attribute__((weak));
extern const SPEC_DESC SipDialog_specDesc __attribute__((weak));
extern const SPEC_DESC SipTrans_specDesc __attribute__((weak));
extern const SPEC_DESC SipTrLay_specDesc __attribute__((weak));
extern const SPEC_DESC SipTrnsp_specDesc __attribute__((weak));
extern const SPEC_DESC SipEvNotify_specDesc __attribute__((weak));
extern const SPEC_DESC SipOoSessionInfo_specDesc __attribute__((weak));
extern const SPEC_DESC SipService_specDesc __attribute__((weak));
extern const SPEC_DESC SipStack_specDesc __attribute__((weak));
extern const SPEC_DESC SipSession_specDesc __attribute__((weak));

namespace {


// In this and the following tables the number that opens a row equals the row's position, so a
// state can be found by index or by matching its number. Keep the two equal when adding a state:
// the starting states in kTables are plain numbers and do not follow a row that moves.
const FsmStateRow kSipTrnsp[] = {{0, "Common", nullptr}, {1, "Idle", nullptr}, {2, "Ready", nullptr}};
// States 4 to 11 are the client side and 12 to 22 the server side, each split into INVITE and
// other requests, because SIP runs a different state machine for each of those four cases. Created
// (1) and Idle (3) are separate states, and kTables starts this species in Created.
const FsmStateRow kSipTrans[] = {
    {0, "Common", nullptr},
    {1, "Created", nullptr},
    {2, "Terminated", nullptr},
    {3, "Idle", nullptr},
    {4, "Client_Invite_Send", nullptr},
    {5, "Client_Invite_Calling", nullptr},
    {6, "Client_Invite_Proceeding", nullptr},
    {7, "Client_Invite_Completed", nullptr},
    {8, "Client_Regular_Send", nullptr},
    {9, "Client_Regular_Trying", nullptr},
    {10, "Client_Regular_Proceeding", nullptr},
    {11, "Client_Regular_Completed", nullptr},
    {12, "Server_Invite_Proceeding_NoProv", nullptr},
    {13, "Server_Invite_Proceeding", nullptr},
    {14, "Server_Invite_Trnsp2xx", nullptr},
    {15, "Server_Invite_Trnsp3456", nullptr},
    {16, "Server_Invite_Completed", nullptr},
    {17, "Server_Invite_Confirmed", nullptr},
    {18, "Server_Regular_Trying", nullptr},
    {19, "Server_Regular_Trnsp1xx", nullptr},
    {20, "Server_Regular_Trnsp23456", nullptr},
    {21, "Server_Regular_Proceeding", nullptr},
    {22, "Server_Regular_Completed", nullptr},
};
// Four waiting states lie between Idle and Ready: the configuration waits come first (2 and 3),
// then the waits for idle (4 and 5). Each pair has one state for the transactions and one for the
// transport.
const FsmStateRow kSipTrLay[] = {{0, "Common", nullptr},          {1, "Idle", nullptr},
                                 {2, "Wait_Trans_Cfg", nullptr},  {3, "Wait_Trnsp_Cfg", nullptr},
                                 {4, "Wait_Trans_Idle", nullptr}, {5, "Wait_Transp_Idle", nullptr},
                                 {6, "Ready", nullptr}};
// The numbers do not follow the progress of a call: Canceled_Wait_Bye_Res (11) sits below
// Wait_Ok_Ack (12) and Connected (13). Compare with single states, since a test such as "below 13"
// would mix calls being set up with cancelled ones.
const FsmStateRow kSipDialog[] = {
    {0, "Common", nullptr},
    {1, "Idle", nullptr},
    {2, "Ready", nullptr},
    {3, "Invite_Sent", nullptr},
    {4, "Recvd_Prov", nullptr},
    {5, "Cancel_Sent", nullptr},
    {6, "Canceled_Wait_Inv_Resp", nullptr},
    {7, "Wait_Cancel_Resp", nullptr},
    {8, "OK_Wait_Cnf_Ack", nullptr},
    {9, "Wait_Dialog_Alloc", nullptr},
    {10, "Wait_Invite_Res", nullptr},
    {11, "Canceled_Wait_Bye_Res", nullptr},
    {12, "Wait_Ok_Ack", nullptr},
    {13, "Connected", nullptr},
    {14, "Update_Sent", nullptr},
    {15, "Recv_NewSdp", nullptr},
    {16, "RecvNewSdp_Wait_Ack", nullptr},
    {17, "Wait_Bye_Res", nullptr},
    {18, "Bye_Sent", nullptr},
    {19, "Cleanup_Bye_Sent", nullptr},
    {20, "Terminated", nullptr},
};
// Same layout as kSipTrLay: configuration waits at 2 and 3, idle waits at 4 and 5, Ready at 6.
const FsmStateRow kSipUa[] = {{0, "Common", nullptr},           {1, "Idle", nullptr},
                              {2, "Wait_Dialog_Cfg", nullptr},  {3, "Wait_TrLay_Cfg", nullptr},
                              {4, "Wait_Dialog_Idle", nullptr}, {5, "Wait_Trlay_Idle", nullptr},
                              {6, "Ready", nullptr}};
const FsmStateRow kSipReg[] = {{0, "Common", nullptr}, {1, "Idle", nullptr}, {2, "Active", nullptr}};
// Here the idle waits (2 and 3) precede the configuration waits (4 and 5), the reverse of kSipUa
// and kSipTrLay, so a state number must not be carried over from those tables.
const FsmStateRow kSipStack[] = {{0, "Common", nullptr},           {1, "Idle", nullptr},
                                 {2, "Wait_Ua_Idle", nullptr},     {3, "Wait_Session_Idle", nullptr},
                                 {4, "Wait_Ua_Cfg", nullptr},      {5, "Wait_Session_Cfg", nullptr},
                                 {6, "Ready", nullptr}};
// Number 2 is Ready here and Active is 3, whereas kSipReg, kSipEvNotify and kSipService have
// Active at 2.
const FsmStateRow kSipSession[] = {
    {0, "Common", nullptr}, {1, "Idle", nullptr}, {2, "Ready", nullptr}, {3, "Active", nullptr}};
const FsmStateRow kSipEvNotify[] = {{0, "Common", nullptr}, {1, "Idle", nullptr}, {2, "Active", nullptr}};
// There is no Common row, so Idle takes number 0 and the starting state in kTables is 0 instead of
// 1.
const FsmStateRow kSipOoSessionInfo[] = {{0, "Idle", nullptr}, {1, "Active", nullptr}};
const FsmStateRow kSipService[] = {{0, "Common", nullptr}, {1, "Idle", nullptr}, {2, "Active", nullptr}};

const FsmStateRow kHqfsm[] = {{0, "Common", nullptr}, {1, "Idle", nullptr}, {2, "Ready", nullptr}};
// With a single row, 0 is the one starting state that names an existing row; the same holds for
// kSockHandler.
const FsmStateRow kBfcpFcs[] = {{0, "Ready", nullptr}};
// Idle comes before Common here and in kIceFsm, so both species start in 0; a starting state of 1
// would select Common.
const FsmStateRow kBfcpFp[] = {{0, "Idle", nullptr},
                               {1, "Common", nullptr},
                               {2, "LocalMode", nullptr},
                               {3, "UdpMode", nullptr},
                               {4, "TcpMode", nullptr}};
const FsmStateRow kDnsResolver[] = {{0, "Common", nullptr}, {1, "Ready", nullptr}};
const FsmStateRow kXmppClient[] = {{0, "Common", nullptr},    {1, "Idle", nullptr},
                                   {2, "Connected", nullptr}, {3, "Encrypted", nullptr},
                                   {4, "Autenticated", nullptr}, {5, "Signedin", nullptr}};
// Idle is the last row, which is why this species has 4 as its starting state.
const FsmStateRow kHttpFsm[] = {{0, "Common", nullptr},     {1, "Else", nullptr}, {2, "Process", nullptr},
                                {3, "Connecting", nullptr}, {4, "Idle", nullptr}};
const FsmStateRow kSockHandler[] = {{0, "Ready", nullptr}};
const FsmStateRow kIceFsm[] = {
    {0, "Idle", nullptr}, {1, "Common", nullptr}, {2, "Ready", nullptr}, {3, "Completed", nullptr}};
// This table has no Idle row; its starting state 1 is Active.
const FsmStateRow kConnHandler[] = {{0, "Common", nullptr},
                                    {1, "Active", nullptr},
                                    {2, "Portalloc", nullptr},
                                    {3, "SeriAlloc", nullptr},
                                    {4, "TcpRelay", nullptr}};
const FsmStateRow kTurnProber[] = {{0, "Common", nullptr},   {1, "Idle", nullptr},    {2, "ConnCheck", nullptr},
                                   {3, "UdpMode", nullptr},  {4, "TcpMode", nullptr}, {5, "TlsMode", nullptr},
                                   {6, "FailureMode", nullptr}};

// The row count comes from the array itself, so adding a state needs no second edit: kSipTrans,
// numbered 0 to 22, yields 23. std::size accepts an array but not a pointer, so passing a decayed
// table fails to compile.
#define TABLE(species, rows, initial) {species, rows, int(std::size(rows)), initial}

// One entry for each species in kFull, though in a different order, so the two arrays must be
// matched by species id and not by index. The last argument is the starting state and has to be
// the number of a row in the same table, for example 4 for kHttpFsm (Idle).
const SipStateTable kTables[] = {
    TABLE(SPEC_SipTrnsp, kSipTrnsp, 1),
    TABLE(SPEC_SipTrans, kSipTrans, 1),
    TABLE(SPEC_SipTrLay, kSipTrLay, 1),
    TABLE(SPEC_SipDialog, kSipDialog, 1),
    TABLE(SPEC_SipUa, kSipUa, 1),
    TABLE(SPEC_SipReg, kSipReg, 1),
    TABLE(SPEC_SipStack, kSipStack, 1),
    TABLE(SPEC_SipSession, kSipSession, 1),
    TABLE(SPEC_SipEvNotify, kSipEvNotify, 1),
    TABLE(SPEC_SipOoSessionInfo, kSipOoSessionInfo, 0),
    TABLE(SPEC_SipService, kSipService, 1),
    TABLE(SPEC_HQFSM, kHqfsm, 1),
    TABLE(SPEC_bfcp_fcs, kBfcpFcs, 0),
    TABLE(SPEC_bfcp_fp, kBfcpFp, 0),
    TABLE(SPEC_dnsresolver, kDnsResolver, 1),
    TABLE(SPEC_xmpp_client, kXmppClient, 1),
    TABLE(SPEC_HTTPFSM, kHttpFsm, 4),
    TABLE(SPEC_SockHandler, kSockHandler, 0),
    TABLE(SPEC_ice_fsm, kIceFsm, 0),
    TABLE(SPEC_connhandler, kConnHandler, 1),
    TABLE(SPEC_turn_prober, kTurnProber, 1),
};

// kOne keeps a pointer to this array, so it needs static storage that lasts as long as the
// configuration.
const int kProcessor0[] = {0};
const SpreadRecord kOne = {1, kProcessor0, nullptr, 0, 0, 0};
// The four records from here on have -1 and a null list where kOne has a length and an explicit
// list, and name fsm_spreadEven instead. They differ from each other just in the last number.
const SpreadRecord kTen = {-1, nullptr, fsm_spreadEven, 0, 0, 10};
const SpreadRecord kEleven = {-1, nullptr, fsm_spreadEven, 0, 0, 11};
const SpreadRecord kTwelve = {-1, nullptr, fsm_spreadEven, 0, 0, 12};
const SpreadRecord kThirty = {-1, nullptr, fsm_spreadEven, 0, 0, 30};

// Every species runs in the one process "FsmMain" (key 1). A row carries no
// descriptor until its species lands.
const SpeciesConfigRow kFull[] = {
    {SPEC_dnsresolver, &dnsresolver_specDesc, 1, &kOne},
    {SPEC_SockHandler, &sockhandler_specDesc, 1, &kOne},
    {SPEC_HTTPFSM, &httpfsm_specDesc, 1, &kOne},
    {SPEC_bfcp_fcs, &bfcp_fcs_specDesc, 1, &kOne},
    {SPEC_bfcp_fp, &bfcp_fp_specDesc, 1, &kOne},
    {SPEC_ice_fsm, &ice_fsm_specDesc, 1, &kTen},
    {SPEC_HQFSM, &hqfsm_specDesc, 1, &kOne},
    {SPEC_SipStack, &SipStack_specDesc, 1, &kOne},
    {SPEC_SipSession, &SipSession_specDesc, 1, &kTen},
    {SPEC_SipUa, &SipUa_specDesc, 1, &kOne},
    {SPEC_SipDialog, &SipDialog_specDesc, 1, &kEleven},
    {SPEC_SipTrans, &SipTrans_specDesc, 1, &kThirty},
    {SPEC_SipTrLay, &SipTrLay_specDesc, 1, &kOne},
    {SPEC_SipTrnsp, &SipTrnsp_specDesc, 1, &kOne},
    {SPEC_SipReg, &SipReg_specDesc, 1, &kTwelve},
    {SPEC_SipEvNotify, &SipEvNotify_specDesc, 1, &kOne},
    {SPEC_SipOoSessionInfo, &SipOoSessionInfo_specDesc, 1, &kOne},
    {SPEC_SipService, &SipService_specDesc, 1, &kOne},
    {SPEC_connhandler, &connhandler_specDesc, 1, &kOne},
    {SPEC_xmpp_client, &xmpp_client_specDesc, 1, &kOne},
    {SPEC_turn_prober, &turn_prober_specDesc, 1, &kOne},
    {FSM_NO_ID, nullptr, -1, nullptr},
};

}  // namespace

// Searches linearly and returns a pointer into constant static storage, so the caller neither
// frees it nor has to copy it. An id without an entry gives null, which the caller must check.
const SipStateTable* sip_stateTable(uint32_t specId)
{
    for (const SipStateTable& t : kTables)
        if (t.specId == specId) return &t;
    return nullptr;
}

// The array carries no length; a reader has to stop at the closing row whose species is FSM_NO_ID.
// A null descriptor is no end mark, because a row in the middle can have one.
const SpeciesConfigRow* sip_fullSpeciesConfig() { return kFull; }
