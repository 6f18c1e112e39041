// Name tables of species and signals, and the look-ups over them.
#include "fsmint.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char* const kFsmStuffSpecies[] = {"SYSTEM", "FSM_TIMER", nullptr};
const char* const kSockSpecies[] = {"SockHandler", nullptr};
const char* const kSipSpecies[] = {"SipTrnsp", "SipTest",    "SipTrans",    "SipTrLay",         "SipDialog",
                                   "SipUa",    "SipReg",     "SipStack",    "SipSession",       "SipEvNotify",
                                   "SipOoSessionInfo", "SipService", nullptr};
const char* const kNonFsmSpecies[] = {"COM", "SOCKHANDLER", nullptr};
const char* const kHqSpecies[] = {"HQFSM", nullptr};
const char* const kBfcpSpecies[] = {"bfcp_fcs", "bfcp_fp", nullptr};
const char* const kConnSpecies[] = {"connhandler", nullptr};
const char* const kIceSpecies[] = {"ice_fsm", nullptr};
const char* const kDnsSpecies[] = {"dnsresolver", nullptr};
const char* const kXmppSpecies[] = {"xmpp_client", nullptr};
const char* const kHttpSpecies[] = {"HTTPFSM", nullptr};
const char* const kProberSpecies[] = {"turn_prober", nullptr};

const char* const kFsmStuffSignals[] = {"POOL_msg", "POOL_not_msg", nullptr};

const char* const kSockSignals[] = {
    "NET_Sock_Task_Inited", "NET_Connect_Req", "NET_Connect_Cnf", "NET_Connect_Rej", "NET_Close_Req",
    "NET_Close_Cnf", "NET_Excpt_Ind", "NET_Write_Req", "NET_Write_Cnf", "NET_Write_Rej", "NET_Read_Ind",
    "NET_Read_Res", "NET_Send_Req", "NET_Recv_Ind", "NET_Accept_Ind", "NET_Accept_Res", "NET_Accept_Rej",
    "NET_SetNetStackSockOpts_Req", "NET_SetSockOpts_Req", "NET_SetSockOpts_Cnf", "NET_SetSockOpts_Rej",
    "NET_Ssl_Req", "NET_Ssl_Cnf", "NET_Ssl_Rej", "NET_FlowControl_Ind", "NET_Turn_Allocate_Req",
    "NET_Turn_Allocate_Cnf", "NET_Turn_Allocate_Rej", "NET_Turn_CreatePermission_Req",
    "NET_Turn_CreatePermission_Cnf", "NET_Turn_CreatePermission_Rej", "NET_Turn_Enable",
    "NET_Turn_ChannelBind_Req", "NET_Turn_ChannelBind_Cnf", "NET_Turn_ChannelBind_Rej", "NET_Turn_Release_Req",
    "NET_Turn_Release_Cnf", "NET_Turn_Release_Rej", nullptr};

const char* const kConnSignals[] = {
    "CONN_Connection_Req", "CONN_Connection_Cnf", "CONN_Connection_Rej", "CONN_Connection_Ind",
    "CONN_Connection_Res", "CONN_Excpt_Ind", "CONN_Connection_Terminate_Req", "CONN_Connection_Terminate_Cnf",
    "CONN_Release_Port_Req", "CONN_Tcp_Packet_Send_Req", "CONN_Packet_Send_Cnf", "CONN_Packet_Send_Rej",
    "CONN_Start_Encryption_Req", "CONN_Start_Encryption_Cnf", "CONN_Start_Encryption_Rej",
    "CONN_Incoming_Packet_Ind", "CONN_Config_Req", "CONN_TCP_Relay_Mode_On", "CONN_TCP_Relay_Mode_OFF",
    "CONN_TCP_Mode_CNF", "CONN_Allocate_Turn_Socket", "CONN_SeriAllocate_Turn_Sockets", "CONN_Bind_Conn_To_Remote",
    "CONN_Set_Tos", "CONN_Set_Data_Cb", "CONN_Clear_Data_Cb", "CONN_Set_Peer_Turn_Permission_Req",
    "CONN_Set_Peer_Turn_Permission_Cnf", "CONN_Set_Peer_Turn_Permission_Rej", "CONN_Enable_Turn_Req",
    "CONN_Enable_Turn_Cnf", "CONN_Channel_Bind_Req", "CONN_Channel_Release_Req", "CONN_Socket_Timer_Req",
    "CONN_Turn_Timer", "CONN_Alternate_Res", "CONN_Set_Comp_Id", "CONN_Send_STUN_Binding_Req",
    "CONN_Send_STUN_Binding_Resp", "CONN_Cancel_STUN_Binding_Req", "CONN_Ice_Password_Change_Req",
    "CONN_Release_Turn_Allocation_Req", "CONN_Non_Ice_Keepalive_Req", "CONN_Port_Alloc_Complete", nullptr};

const char* const kIceSignals[] = {
    "ICE_Allocate_Req", "ICE_Set_Local_Sdp", "ICE_Add_Local_Attributes", "ICE_Add_Local_Attributes_Complete",
    "ICE_Set_Remote_Sdp", "ICE_Set_Remote_Ufrag_Pass", "ICE_Add_Remote_Attributes",
    "ICE_Add_Remote_Attributes_Complete", "ICE_Get_Candidates", "ICE_Get_Conclusion", "ICE_Start", "ICE_Stop",
    "ICE_Restart", "ICE_STUN_Binding_Request_Ind", "ICE_STUN_Binding_Cnf", "ICE_Free", "ICE_Lib_TickTimer",
    "ICE_Media_Timeout", "ICE_Completed_Ind", "ICE_Connectivity_Checks_Complete", "ICE_Update_Req",
    "ICE_Update_Req_Cont", "ICE_Update_Res", "ICE_Update_Res_Cont", "ICE_Update_Cnf", "ICE_Update_Cnf_Cont",
    "ICE_Update_Ind", "ICE_Update_Ind_Cont", nullptr};

const char* const kProberSignals[] = {
    "TURN_PROBER_Set_Server", "TURN_PROBER_Set_Server_List", "TURN_PROBER_Get_Server_List",
    "TURN_PROBER_Discover_Connectivity", "TURN_PROBER_Start_Bw_Probing", "TURN_PROBER_Discover_UDP",
    "TURN_PROBER_Discover_TCP", "TURN_PROBER_Discover_TLS", "TURN_PROBER_Abort", "TURN_PROBER_Send_Packet_Timer",
    "TURN_PROBER_Test_Completed_Timer", "TURN_PROBER_Conn_Check", "TURN_PROBER_Goto_UdpMode",
    "TURN_PROBER_Goto_TcpMode", "TURN_PROBER_Goto_TlsMode", "TURN_PROBER_Goto_FailureMode",
    "TURN_PROBER_Retry_After", nullptr};

const char kUnknownSignal[] = "**********";
const char kUnknownSpecie[] = "***";

const char* lookup(const FsmNameRow* table, int count, uint32_t id, const char* unknown) {
  if (!table || id == FSM_NO_ID) return unknown;
  uint32_t module = FSM_MODULE_OF(id);
  uint32_t index = FSM_INDEX_OF(id);
  if (module >= static_cast<uint32_t>(count) || !table[module].names) return unknown;
  for (uint32_t i = 0; i <= index; ++i)
    if (!table[module].names[i]) return unknown;
  return table[module].names[index];
}

}  // namespace

const FsmNameRow fsm_specieNameRows[] = {
    {kFsmStuffSpecies, FSMMOD_FSMSTUFF, "FSMMOD_FSMSTUFF"},
    {kSockSpecies, FSMMOD_SOCKHANDLER, "FSMMOD_SOCKHANDLER"},
    {kSipSpecies, FSMMOD_SIP, "FSMMOD_SIP"},
    {kNonFsmSpecies, FSMMOD_NONFSM, "FSMMOD_NONFSM"},
    {kHqSpecies, FSMMOD_HQFSM, "FSMMOD_HQFSM"},
    {kBfcpSpecies, FSMMOD_BFCP, "FSMMOD_BFCP"},
    {kConnSpecies, FSMMOD_CONNHANDLER, "FSMMOD_CONNHANDLER"},
    {kIceSpecies, FSMMOD_ICEFSM, "FSMMOD_ICEFSM"},
    {kDnsSpecies, FSMMOD_DNSRESOLVER, "FSMMOD_DNSRESOLVER"},
    {kXmppSpecies, FSMMOD_XMPP, "FSMMOD_XMPP"},
    {kHttpSpecies, FSMMOD_HTTPCLIENT, "FSMMOD_HTTPCLIENT"},
    {kProberSpecies, FSMMOD_TURN_PROBER, "FSMMOD_TURN_PROBER"},
    {nullptr, -1, nullptr},
};

// Modules whose signal names are not listed here print as unknown.
const FsmNameRow fsm_signalNameRows[] = {
    {kFsmStuffSignals, FSMMOD_FSMSTUFF, "FSMMOD_FSMSTUFF"},
    {kSockSignals, FSMMOD_SOCKHANDLER, "FSMMOD_SOCKHANDLER"},
    {kConnSignals, FSMMOD_CONNHANDLER, "FSMMOD_CONNHANDLER"},
    {kIceSignals, FSMMOD_ICEFSM, "FSMMOD_ICEFSM"},
    {kProberSignals, FSMMOD_TURN_PROBER, "FSMMOD_TURN_PROBER"},
    {nullptr, -1, nullptr},
};

FsmNameRow* fsm_FillGlobNames(const FsmNameRow* rows, int* count) {
  *count = 0;
  if (!rows || rows[0].module == -1) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "fsm_FillGlobNames: No modules found\n");
    return nullptr;
  }
  int highest = 0;
  for (const FsmNameRow* r = rows; r->module != -1; ++r) highest = MAX(highest, r->module);
  int size = highest + 1;
  FsmNameRow* table = static_cast<FsmNameRow*>(malloc(sizeof(FsmNameRow) * size));
  if (!table) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "fsm_FillGlobNames: Unable to allocate memory of size %d\n",
          static_cast<int>(sizeof(FsmNameRow) * size));
    return nullptr;
  }
  for (int i = 0; i < size; ++i) table[i] = FsmNameRow{nullptr, -1, nullptr};
  for (const FsmNameRow* r = rows; r->module != -1; ++r)
    if (r->module >= 0) table[r->module] = *r;
  *count = size;
  return table;
}

const char* fsm_getSignalName(uint32_t signal) {
  GlobData* glob = sys_getGlobData();
  if (!glob) return kUnknownSignal;
  return lookup(glob->sigNames, glob->sigNameCount, signal, kUnknownSignal);
}

const char* fsm_getSpecieName(uint32_t specId) {
  GlobData* glob = sys_getGlobData();
  if (!glob) return kUnknownSpecie;
  return lookup(glob->specNames, glob->specNameCount, specId, kUnknownSpecie);
}

uint32_t fsm_getSpecieByName(const char* name) {
  GlobData* glob = sys_getGlobData();
  if (!glob || !name || !glob->specNames) return FSM_NO_ID;
  for (int m = 0; m < glob->specNameCount; ++m) {
    const char* const* names = glob->specNames[m].names;
    for (uint32_t i = 0; names && names[i]; ++i) {
      const char* a = names[i];
      for (int pos = 0; pos < 30; ++pos) {
        char ca = g_ascii_tolower(a[pos]);
        char cb = g_ascii_tolower(name[pos]);
        if (ca != cb) break;
        if (ca == '\0') return FSM_ID(m, i);
      }
    }
  }
  return FSM_NO_ID;
}

const char* fsm_getStateName(FsmAddr addr) {
  GlobData* glob = sys_getGlobData();
  if (!fsm_verifyAddr(glob, addr)) return "";
  const SpecEntry* entry = sys_getSpecDesc(glob, addr.specId);
  const void* priv = entry->indInfo[addr.instance].privData;
  int index = entry->desc->currentStateIndex ? entry->desc->currentStateIndex(priv) : 0;
  const char* name = entry->desc->stateNameOfIndex ? entry->desc->stateNameOfIndex(index) : nullptr;
  if (name) return name;
  static thread_local char buffer[10];
  snprintf(buffer, sizeof buffer, "%d", index);
  return buffer;
}
