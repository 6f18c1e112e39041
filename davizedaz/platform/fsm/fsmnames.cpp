// Name tables of species and signals, and the look-ups over them.
#include "fsmint.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Turns numeric species and signal ids into names for logs, and species names back into ids. An id
// combines a module number with an index, and the index is a position in that module's name list,
// so the order of the strings is part of the id scheme. fsm_FillGlobNames rearranges the row lists
// into tables indexed by module number, and the look-ups read such tables through the global data.
// Until that data exists, they answer with placeholder names or FSM_NO_ID.
const char* const kFsmStuffSpecies[] = {"SYSTEM", "FSM_TIMER", nullptr};
// Differs from an entry of the next but one list in case alone, which matters to
// fsm_getSpecieByName because it ignores case.
const char* const kSockSpecies[] = {"SockHandler", nullptr};
// Twelve names, so valid indexes run from 0 for SipTrnsp to 11 for SipService. A new name belongs
// just before the null; inserting one earlier would shift the names of the species after it.
const char* const kSipSpecies[] = {"SipTrnsp", "SipTest",    "SipTrans",    "SipTrLay",         "SipDialog",
                                   "SipUa",    "SipReg",     "SipStack",    "SipSession",       "SipEvNotify",
                                   "SipOoSessionInfo", "SipService", nullptr};
// This module has species names but no row in the signal table, so its signals print as unknown.
const char* const kNonFsmSpecies[] = {"COM", "SOCKHANDLER", nullptr};
// Index 0 is the species to which fsm_sendAuditText sends.
const char* const kHqSpecies[] = {"HQFSM", nullptr};
// Two species share this module, and their signals share one list further down.
const char* const kBfcpSpecies[] = {"bfcp_fcs", "bfcp_fp", nullptr};
const char* const kConnSpecies[] = {"connhandler", nullptr};
const char* const kIceSpecies[] = {"ice_fsm", nullptr};
const char* const kDnsSpecies[] = {"dnsresolver", nullptr};
const char* const kXmppSpecies[] = {"xmpp_client", nullptr};
const char* const kHttpSpecies[] = {"HTTPFSM", nullptr};
const char* const kProberSpecies[] = {"turn_prober", nullptr};

// The closing null is required in each list: the look-ups have no length to go by and stop there.
const char* const kFsmStuffSignals[] = {"POOL_msg", "POOL_not_msg", nullptr};

// Positions count from 0 across the line breaks, so NET_Connect_Req is 1, NET_Ssl_Req is 21 and
// the last name, NET_Turn_Release_Rej, is 37.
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

// One run of numbers serves the whole SIP module, whichever species a signal belongs to. The
// prefix does not mark a range: SIP_ names stand at the start and again near the end, after the
// SIPUA_, SIPTrans_, SipTrnsp_ and SipEvNotify_ names. Sorting or grouping the list would make
// logs show wrong names.
const char* const kSipSignals[] = {
    "SIP_Config_Req", "SIP_Reset_To_Idle_Req", "SIP_Reset_To_Idle_Cnf", "SIP_UnRegister_And_UnSubscribe_Req",
    "SIP_UnRegister_And_UnSubscribe_Cnf", "SIP_Int_Config_Req", "SIP_Invite_Req", "SIP_Bye_Req", "SIP_Alert_Req",
    "SIP_Invite_Res", "SIP_Invite_Res_Ack", "SIP_Invite_Dny", "SIP_Bye_Res", "SIP_Refer_Req", "SIP_Refer_Start_Ind",
    "SIP_Refer_Res", "SIP_Refer_Dny", "SIP_NotifyRefer_Ind", "SIP_ReferNotify_Req", "SIP_Invite_Cnf_Ack",
    "SIP_Update_Req", "SIP_Update_Rej", "SIP_Update_Cnf", "SIP_Update_Cnf_Ack", "SIP_Info_Req", "SIP_Info_Res",
    "SIP_Info_Dny", "SIP_Options_Res", "SIP_Subscribe_Send_Event_Req", "SIP_Service_Req", "SIP_Service_Cnf",
    "SIP_Service_Rej", "SIP_Service_Ind", "SIP_Service_Res", "SIP_Service_Dny", "SIP_Service_Config_Ind",
    "SIP_Oosessioninfo_Req", "SIP_Oosessioninfo_Rej", "SIP_Oosessioninfo_Cnf", "SIP_Config_Cnf", "SIP_Config_Rej",
    "SIP_Prov_Ind", "SIP_Invite_Cnf", "SIP_Invite_Ind", "SIP_Invite_Rej", "SIP_InviteAck_Ind",
    "SIP_Invite_Redirected", "SIP_Bye_Ind", "SIP_Internal_Exception", "SIP_Bye_Cnf", "SIP_Refer_Cnf", "SIP_Refer_Rej",
    "SIP_Refer_Ind", "SIP_Update_Ind", "SIP_Update_Req_Ind", "SIP_Update_Dny", "SIP_Update_Res", "SIP_Update_Res_Ack",
    "SIP_Info_Cnf", "SIP_Info_Rej", "SIP_Info_Ind", "SIP_Options_Ind", "SIP_Options_Req", "SIP_Options_Cnf",
    "SIP_Options_Rej", "SIP_Message_Req", "SIP_Message_Cnf", "SIP_Message_Rej", "SIP_Message_Ind", "SIP_Message_Res",
    "SIP_Message_Dny", "SIP_Server_Status_Ind", "SIP_Reg_Status_Ind", "SIP_Register_Redirect_Ind", "SIP_Register_Req",
    "SIP_Reg_Keepalive_Timeout", "SIP_Reg_Refresh_Timeout", "SIP_Reg_Work_Timeout", "SIP_Reg_Cleanup_Timeout",
    "SIP_Reg_Activate", "SIP_Log_Cmd", "SIP_Config_Notice_Req", "SIP_Config_Notice_Cnf", "SIP_Register_Ind",
    "SIP_Register_Res", "SIP_Registration_Report", "SIPSession_Release", "SIPUA_Invite_Req", "SIPUA_Invite_Cnf",
    "SIPUA_Invite_Rej", "SIPUA_Invite_Cnf_Ack", "SIPUA_Dialog_Allocated", "SIPUA_Invite_Ind", "SIPUA_Invite_Res",
    "SIPUA_Invite_Dny", "SIPUA_Invite_Res_Ack", "SIPUA_Refer_Req", "SIPUA_Refer_Cnf", "SIPUA_Refer_Rej",
    "SIPUA_Refer_Ind", "SIPUA_Refer_Res", "SIPUA_Refer_Dny", "SIPUA_NotifyRefer_Ind", "SIPUA_Alert_Req",
    "SIPUA_Prov_Ind", "SIPUA_Bye_Req", "SIPUA_Bye_Cnf", "SIPUA_Bye_Ind", "SIPUA_Bye_Res", "SIPUA_Internal_Exception",
    "SIPUA_Term_Ind", "SIPUA_Term_Res", "SIPUA_Options_Ind", "SIPUA_Options_Res", "SIPUA_Options_Rej",
    "SIPUA_Update_Ind", "SIPUA_Update_Res", "SIPUA_Update_Res_Ack", "SIPUA_Update_Dny", "SIPUA_Update_Req",
    "SIPUA_Update_Cnf", "SIPUA_Update_Cnf_Ack", "SIPUA_Update_Rej", "SIPUA_Info_Req", "SIPUA_Info_Cnf",
    "SIPUA_Info_Rej", "SIPUA_Info_Ind", "SIPUA_Info_Res", "SIPUA_Info_Dny", "SIPUA_Outgoing_OK", "SIPUA_Incoming_OK",
    "SIPUA_Fail", "SIPUA_Terminate", "SIPUA_Process_Pending_Update", "SIPUA_SipFrag_Ind", "SIPUA_SipFrag_Req",
    "SIPUA_Recv_Invite_Req", "SIPUA_Multiple200_Ind", "SIPUA_XTo_Connected", "SIPUA_Set_CSeq",
    "SIPUA_ProxyAuth_Fatal", "SIPUA_XTo_Wait_TrLay_Cfg", "SIPUA_Update_Req_Ind", "SIPUA_SessionRefresh_Update_Req",
    "SIPUA_Set_Allow_Event", "SIPUA_Reset_Allow_Event", "SIPUA_Set_Gruu", "SIPUA_Trans_Req",
    "SIPUA_Registration_Report", "SIPTrans_Term_Ind", "SIPTrans_Term_Res", "SIPTrans_Canceled_Req", "SIPTrans_Req",
    "SIPTrans_Prov_Cnf", "SIPTrans_Cnf", "SIPTrans_Auth_Challenge", "SIPTrans_Rej", "SIPTrans_Ind",
    "SIPTrans_Prov_Res", "SIPTrans_Res", "SIPTrans_200_Ack_Req", "SIPTrans_200_Ack_Ind", "SIPTrans_200_Ok_Req",
    "SIPTrans_200_Ok_Ind", "SIPTrans_Send_Invite_Request", "SIPTrans_Send_Regular_Request",
    "SIPTrans_Send_Invite_Response", "SIPTrans_Send_Regular_Response", "SIPTrans_Recv_Invite_Request",
    "SIPTrans_Recv_Regular_Request", "SIPTrans_Recv_Ack", "SIPTrans_Recv_Invite_Response",
    "SIPTrans_Recv_Regular_Response", "SipTrnsp_Send_Msg_Req", "SipTrnsp_Send_Msg_Cnf", "SipTrnsp_Send_Msg_Rej",
    "SipTrnsp_Recv_Msg_Ind", "SipTrnsp_Recv_Msg_Res", "SipTrnsp_Recv_Msg_Dny", "SipTrnsp_Msg_Excpt",
    "SipTrnsp_Open_Listen_Req", "SipTrnsp_Open_Listen_Resp", "SipTrnsp_Close_Listen_Req",
    "SipTrnsp_Close_Listen_Resp", "SipTrnsp_Open_Con_Req", "SipTrnsp_Open_Con_Resp", "SipTrnsp_Close_Con_Req",
    "SipTrnsp_Close_Con_Resp", "SipTrnsp_Dialogs_Term_Req", "SipTrnsp_Trans_Term_Req", "SipTrnsp_White_Space_Req",
    "SipTrnsp_Stun_KeepAlive_Req", "SipTrnsp_Configure_KeepAlive_Pings", "SipTrnsp_Connection_Lost_Ind",
    "SipTrnsp_Pong_Response_Timeout", "SipTrnsp_Ping_Interval_Timeout", "SipTrnsp_SocketsCountDownTimer",
    "SipEvNotify_Event_Cap_Ind", "SipEvNotify_Go_Inactive", "SipEvNotify_Subscribe_Req", "SipEvNotify_Subscribe_Ind",
    "SipEvNotify_Un_Subscribe_Ind", "SipEvNotify_Un_Subscribe_Req", "SipEvNotify_Subscribe_Cnf",
    "SipEvNotify_Un_Subscribe_Cnf", "SipEvNotify_Subscribe_Rej", "SipEvNotify_Event_Ind", "SipEvNotify_Timeout",
    "SipEvNotify_Cleanup_Timeout", "SipEvNotify_Notify_Req", "SipEvNotify_Publish_Req", "SipEvNotify_Publish_Cnf",
    "SipEvNotify_Publish_Rej", "SipEvNotify_Subscribe_Send_Event_Req", "SIP_Event_Cap_Ind", "SIP_Event_Ind",
    "SIP_Subscribe_Ind", "SIP_Subscribe_Req", "SIP_Subscribe_Res", "SIP_Subscribe_Rej", "SIP_Subscribe_Cnf",
    "SIP_Notify_Req", "SIP_Un_Subscribe_Req", "SIP_Un_Subscribe_Cnf", "SIP_Un_Subscribe_Ind", "SIP_Publish_Req",
    "SIP_Publish_Cnf", "SIP_Publish_Rej", "SIPDIALOG_INT_PROCESS_SAVED_TRANS_IND", "SIP_Retrans_Timeout",
    "SIP_Max_Retrans_Timeout", "SIP_Session_Timeout", "SIP_Transaction_Timeout", "SIP_Completed_Timeout",
    "SIP_Confirmed_Timeout", "SIP_Ringing_Timeout", nullptr};

// The strings are printed as they stand, including the mixed case of endings such as _Cnf and
// _CNF. CONN_Connection_Req is index 0 and CONN_TCP_Mode_CNF is index 19.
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

// The update signals come in pairs from index 20 on, with the _Cont name directly after its
// partner: ICE_Update_Req is 20 and ICE_Update_Req_Cont is 21, up to 26 and 27 for the last pair.
const char* const kIceSignals[] = {
    "ICE_Allocate_Req", "ICE_Set_Local_Sdp", "ICE_Add_Local_Attributes", "ICE_Add_Local_Attributes_Complete",
    "ICE_Set_Remote_Sdp", "ICE_Set_Remote_Ufrag_Pass", "ICE_Add_Remote_Attributes",
    "ICE_Add_Remote_Attributes_Complete", "ICE_Get_Candidates", "ICE_Get_Conclusion", "ICE_Start", "ICE_Stop",
    "ICE_Restart", "ICE_STUN_Binding_Request_Ind", "ICE_STUN_Binding_Cnf", "ICE_Free", "ICE_Lib_TickTimer",
    "ICE_Media_Timeout", "ICE_Completed_Ind", "ICE_Connectivity_Checks_Complete", "ICE_Update_Req",
    "ICE_Update_Req_Cont", "ICE_Update_Res", "ICE_Update_Res_Cont", "ICE_Update_Cnf", "ICE_Update_Cnf_Cont",
    "ICE_Update_Ind", "ICE_Update_Ind_Cont", nullptr};

// Indexes 0 to 11 carry the BFCP_Fcs_ names and 12 to 22 the remaining ones. The numbering does
// not restart for the second group, so a name added to the first group would renumber the second.
const char* const kBfcpSignals[] = {
    "BFCP_Fcs_Config", "BFCP_Fcs_Call_Connect", "BFCP_Fcs_Add_Local_Fp", "BFCP_Fcs_Add_Remote_Fp",
    "BFCP_Fcs_Local_Floor_Request", "BFCP_Fcs_Local_Floor_Release", "BFCP_Fcs_Local_Floor_Request_Status",
    "BFCP_Fcs_Local_Floor_Status", "BFCP_Fcs_Remove_Fp", "BFCP_Fcs_Stop", "BFCP_Fcs_Hello_Timer",
    "BFCP_Fcs_Retrans_Timeout", "BFCP_Fp_Config", "BFCP_Tcp_Connect_Req", "BFCP_Udp_Client_Mode_Req",
    "BFCP_Fp_Local_Mode", "BFCP_Fp_DisConnect_Req", "BFCP_Fp_Floor_Request", "BFCP_Fp_Floor_Release",
    "BFCP_Fp_Floor_Stop", "BFCP_Fp_GoToIdle", "BFCP_Fp_Hello_Timer", "BFCP_Fp_Retrans_Timer", nullptr};

// The XMPPc_ names continue the same numbering, from 6 for the authentication challenge to 9 for
// the failure signal.
const char* const kXmppSignals[] = {
    "XMPP_Connect_Req", "XMPP_Vcard_Req", "XMPP_Publish_Presence_Req", "XMPP_Send_Message_Req",
    "XMPP_DisConnect_Req", "XMPP_Roster_Req", "XMPPc_Authentication_Challenge", "XMPPc_Authentication_Confirmed",
    "XMPPc_Session_Started", "XMPPc_Failure_Go_To_Idle", nullptr};

// The discovery signals for UDP, TCP and TLS are 5, 6 and 7, and the matching mode changes are 12,
// 13 and 14, in the same order.
const char* const kProberSignals[] = {
    "TURN_PROBER_Set_Server", "TURN_PROBER_Set_Server_List", "TURN_PROBER_Get_Server_List",
    "TURN_PROBER_Discover_Connectivity", "TURN_PROBER_Start_Bw_Probing", "TURN_PROBER_Discover_UDP",
    "TURN_PROBER_Discover_TCP", "TURN_PROBER_Discover_TLS", "TURN_PROBER_Abort", "TURN_PROBER_Send_Packet_Timer",
    "TURN_PROBER_Test_Completed_Timer", "TURN_PROBER_Conn_Check", "TURN_PROBER_Goto_UdpMode",
    "TURN_PROBER_Goto_TcpMode", "TURN_PROBER_Goto_TlsMode", "TURN_PROBER_Goto_FailureMode",
    "TURN_PROBER_Retry_After", "TURN_PROBER_Servers_Resolved", nullptr};

// Seven names, indexes 0 to 6; an index of 7 meets the null and prints as unknown.
const char* const kDnsSignals[] = {"DNSRESOLVER_HostByName_Reg", "DNSRESOLVER_HostByName_Cnf",
                                   "DNSRESOLVER_HostByName_Rej", "DNSRESOLVER_Config_Req",
                                   "DNSRESOLVER_Config_Cnf",     "DNSRESOLVER_Force_To_Idle_Req",
                                   "DNSRESOLVER_Force_To_Idle_Cnf", nullptr};

// HQFSM_Audit_Ind stands at index 32, the number that fsm_sendAuditText builds its signal from.
// Moving entries above it would make the trace of that message show another name.
const char* const kHqSignals[] = {
    "HQFSM_ConfigTimer",
    "HQFSM_Notify_Timeout",
    "HQFSM_Set_ToIdle",
    "HQFSM_Initialize",
    "HQFSM_Send_HostByName_Req",
    "HQFSM_Save_Ind_Data",
    "HQFSM_Save_Callagent_Instance",
    "HQFSM_Enable_Log",
    "HQFSM_Config_Req",
    "HQFSM_Register_Req",
    "HQFSM_Invite_Req",
    "HQFSM_Alert_Req",
    "HQFSM_Invite_Res",
    "HQFSM_Invite_Dny",
    "HQFSM_Bye_Req",
    "HQFSM_Update_Req",
    "HQFSM_Update_Cnf_Ack",
    "HQFSM_Update_Dny",
    "HQFSM_Update_Res",
    "HQFSM_Info_Req",
    "HQFSM_Oosessioninfo_Req",
    "HQFSM_Publish_Req",
    "HQFSM_Subscribe_Presence_Req",
    "HQFSM_Fake_Disc_Ind",
    "HQFSM_Message_Req",
    "HQFSM_Provisioning_Subscribe_Req",
    "HQFSM_Trace_Level",
    "HQFSM_Refer_Req",
    "HQFSM_Refernotify_Req",
    "HQFSM_Refer_Dny",
    "HQFSM_Refer_Res",
    "HQFSM_Fur_Pacing_Timeout",
    "HQFSM_Audit_Ind",
    "HQFSM_Try_Send_Subscribe_With_Event",
    nullptr};

// Plain and secure requests sit side by side at 0 and 1, and their responses at 2 and 3.
const char* const kHttpSignals[] = {"HTTP_Request",         "HTTPS_Request",        "HTTP_Request_Resp",
                                    "HTTPS_Request_Resp",   "HTTP_Data",            "HTTP_Sock_Timeout",
                                    "HTTP_Request_Timeout", "HTTP_Dns_Answer",      nullptr};

// Returned in place of a null pointer, so callers can hand the result straight to a %s format.
const char kUnknownSignal[] = "**********";
const char kUnknownSpecie[] = "***";

// Resolves an id against a table indexed by module number. The result is a pointer into the static
// name lists or the given placeholder, so it is not null as long as the placeholder is not, and it
// must not be freed.
const char* lookup(const FsmNameRow* table, int count, uint32_t id, const char* unknown) {
  // FSM_NO_ID is what sys_getBuf writes as sender of a fresh buffer, so it is an ordinary input
  // here and must not be split into a module and an index.
  if (!table || id == FSM_NO_ID) return unknown;
  uint32_t module = FSM_MODULE_OF(id);
  uint32_t index = FSM_INDEX_OF(id);
  // Covers both a module number past the end of the table and a gap left by fsm_FillGlobNames.
  if (module >= static_cast<uint32_t>(count) || !table[module].names) return unknown;
  // Steps through the names up to the wanted one, because the list length is not stored. For index
  // 2 in a list with one name, the loop meets the null at 1 and returns before the entry at 2,
  // past the end of the array, is read.
  for (uint32_t i = 0; i <= index; ++i)
    if (!table[module].names[i]) return unknown;
  return table[module].names[index];
}

}  // namespace

// Rows may stand in any order, since the module number in the row and not its position decides
// where fsm_FillGlobNames puts it. The closing row with module -1 is needed to end the scans.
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
    {kSipSignals, FSMMOD_SIP, "FSMMOD_SIP"},
    {kBfcpSignals, FSMMOD_BFCP, "FSMMOD_BFCP"},
    {kXmppSignals, FSMMOD_XMPP, "FSMMOD_XMPP"},
    {kConnSignals, FSMMOD_CONNHANDLER, "FSMMOD_CONNHANDLER"},
    {kIceSignals, FSMMOD_ICEFSM, "FSMMOD_ICEFSM"},
    {kProberSignals, FSMMOD_TURN_PROBER, "FSMMOD_TURN_PROBER"},
    {kDnsSignals, FSMMOD_DNSRESOLVER, "FSMMOD_DNSRESOLVER"},
    {kHqSignals, FSMMOD_HQFSM, "FSMMOD_HQFSM"},
    {kHttpSignals, FSMMOD_HTTPCLIENT, "FSMMOD_HTTPCLIENT"},
    {nullptr, -1, nullptr},
};

// Builds a table in which the module number is the index, so that a look-up needs no search. The
// rows are copied but the name lists are shared, so those must outlive the table. The result comes
// from malloc, belongs to the caller and is released with free. On failure the result is null and
// the count is 0.
FsmNameRow* fsm_FillGlobNames(const FsmNameRow* rows, int* count) {
  *count = 0;
  // The end marker in first place means an empty list, which is reported and treated like a null
  // one.
  if (!rows || rows[0].module == -1) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "fsm_FillGlobNames: No modules found\n");
    return nullptr;
  }
  int highest = 0;
  // A first pass finds the size. Rows with modules 0 and 5 give a highest number of 5 and a table
  // of 6 entries, with 1 to 4 as gaps.
  for (const FsmNameRow* r = rows; r->module != -1; ++r) highest = MAX(highest, r->module);
  int size = highest + 1;
  FsmNameRow* table = static_cast<FsmNameRow*>(malloc(sizeof(FsmNameRow) * size));
  if (!table) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "fsm_FillGlobNames: Unable to allocate memory of size %d\n",
          static_cast<int>(sizeof(FsmNameRow) * size));
    return nullptr;
  }
  // Gaps need null names, because that is what lookup and fsm_getSpecieByName test; malloc leaves
  // the memory undefined.
  for (int i = 0; i < size; ++i) table[i] = FsmNameRow{nullptr, -1, nullptr};
  // If two rows carry the same module, the later one replaces the earlier. Negative numbers other
  // than the end marker are skipped, as they cannot serve as an index.
  for (const FsmNameRow* r = rows; r->module != -1; ++r)
    if (r->module >= 0) table[r->module] = *r;
  *count = size;
  return table;
}

// Usable before the global data exists and with an unknown id; both give the placeholder, so log
// calls need no check.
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

// Searches modules in ascending number and names in list order, and returns the first match as an
// id. Two lists hold a name that differs in case alone, SockHandler and SOCKHANDLER, so for that
// name the module with the lower number wins.
uint32_t fsm_getSpecieByName(const char* name) {
  GlobData* glob = sys_getGlobData();
  if (!glob || !name || !glob->specNames) return FSM_NO_ID;
  for (int m = 0; m < glob->specNameCount; ++m) {
    const char* const* names = glob->specNames[m].names;
    // The test of names skips modules that have no list.
    for (uint32_t i = 0; names && names[i]; ++i) {
      const char* a = names[i];
      // The terminator has to be reached within these 30 positions, so a name of 30 or more
      // characters is not found even if it is equal.
      for (int pos = 0; pos < 30; ++pos) {
        char ca = g_ascii_tolower(a[pos]);
        char cb = g_ascii_tolower(name[pos]);
        // A string that ends early differs from the other at its terminator, so the loop stops
        // without reading past either end.
        if (ca != cb) break;
        // Reached when both strings end together. For hqfsm against HQFSM, positions 0 to 4 agree
        // after lowering and position 5 is the terminator in both.
        if (ca == '\0') return FSM_ID(m, i);
      }
    }
  }
  return FSM_NO_ID;
}

// Gives the name of the state an instance is in, or its number as text when the species supplies
// no name. The address is verified first, because the entry, its description and the instance
// array are then used without further checks.
const char* fsm_getStateName(FsmAddr addr) {
  GlobData* glob = sys_getGlobData();
  if (!fsm_verifyAddr(glob, addr)) return "";
  const SpecEntry* entry = sys_getSpecDesc(glob, addr.specId);
  const void* priv = entry->indInfo[addr.instance].privData;
  // Both callbacks are optional. Without the first the index is taken as 0, and that 0 is still
  // passed on to the naming callback.
  int index = entry->desc->currentStateIndex ? entry->desc->currentStateIndex(priv) : 0;
  const char* name = entry->desc->stateNameOfIndex ? entry->desc->stateNameOfIndex(index) : nullptr;
  if (name) return name;
  // The buffer is reused by the next call on the same thread, so a numeric result must be used or
  // copied before asking for another state. Being thread-local, it is not overwritten by other
  // threads.
  static thread_local char buffer[10];
  // At most nine characters fit beside the terminator; a longer number is cut, not written past
  // the end.
  snprintf(buffer, sizeof buffer, "%d", index);
  return buffer;
}
