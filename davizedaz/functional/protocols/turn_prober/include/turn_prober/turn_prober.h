// The TURN prober (species turn_prober, 0xd0000, one instance): finds a TURN
// server through which media flows. The tp_ functions drive it from any
// thread; the connectivity and server-list calls wait for its answer.
#pragma once

#include "turn_prober/turn_prober_servers.h"

#include <cstdint>

enum TurnProberSignal : uint32_t {
  TURN_PROBER_Set_Server = 0xd0000,
  TURN_PROBER_Set_Server_List = 0xd0001,
  TURN_PROBER_Get_Server_List = 0xd0002,
  TURN_PROBER_Discover_Connectivity = 0xd0003,
  TURN_PROBER_Start_Bw_Probing = 0xd0004,
  TURN_PROBER_Discover_UDP = 0xd0005,
  TURN_PROBER_Discover_TCP = 0xd0006,
  TURN_PROBER_Discover_TLS = 0xd0007,
  TURN_PROBER_Abort = 0xd0008,
  TURN_PROBER_Send_Packet_Timer = 0xd0009,
  TURN_PROBER_Test_Completed_Timer = 0xd000a,
  TURN_PROBER_Conn_Check = 0xd000b,
  TURN_PROBER_Goto_UdpMode = 0xd000c,
  TURN_PROBER_Goto_TcpMode = 0xd000d,
  TURN_PROBER_Goto_TlsMode = 0xd000e,
  TURN_PROBER_Goto_FailureMode = 0xd000f,
  TURN_PROBER_Retry_After = 0xd0010,
  // The server table looked up off the loop thread (a name, not an address).
  TURN_PROBER_Servers_Resolved = 0xd0011,
};

struct SPEC_DESC;
extern const SPEC_DESC turn_prober_specDesc;

bool tp_set_local_active_ip(const char* text);
bool tp_set_server(const char* server, int ipVersion, int mode);
bool tp_set_turn_servers(const TurnServerList* list);
// The index of the server in use, or -1; list filled when answered in 3 s.
int tp_get_turn_servers(TurnServerList* list);
// 1 when a server carried a relayed port within 30 s, else 0.
int tp_discover_connectivity(int lowest, int highest);

// The bandwidth test: its result (kbps, 0 on failure) comes on the loop thread.
typedef void (*TpBandwidthResult)(void* user, unsigned short kbps);
struct TpBandwidthReq {
  uint16_t bandwidth, lowest, highest, duration;
  int32_t direct;
};
// Refused (false, a warning) without the prober, user data or function, for
// a bandwidth below 32 kbps, highest below lowest, or no duration.
bool send_tp_discover_bandwidth(uint32_t signal, void* user, TpBandwidthResult fn, int bandwidth, int lowest,
                                int highest, int duration, int direct);
bool tp_discover_bandwidth(void* user, TpBandwidthResult fn, int bandwidth, int lowest, int highest, int duration);

// Bandwidth levels of a test: count, duration of each (ms), and the rate of
// level n (from 1) in kbps.
int tp_level_count(int targetKbps);
int tp_level_duration_ms(int durationSec, int targetKbps);
int tp_level_kbps(int previousKbps, int targetKbps);
// Loss in percent of one level; a level with loss above 7 percent ends the test.
double tp_loss_percent(unsigned outstanding, unsigned received);
bool tp_level_ends_test(unsigned outstanding, unsigned received, int achievedKbps, int targetKbps);
