// The connection manager's exported class: the media engine obtains the one
// process-wide instance with create() and lets go of it with destroy().
#pragma once

#include "quenby/ConnectionManager.h"

#include <mutex>
#include <string>
#include <vector>

namespace Ostrel {

// 1 UDP, 2 TCP, 3 TLS; any other value: try all three.
enum TURNTransport { TURN_TRANSPORT_UDP = 1, TURN_TRANSPORT_TCP = 2, TURN_TRANSPORT_TLS = 3, TURN_TRANSPORT_ANY = 4 };

struct TURNServer {
  std::string host;  // IP text (optionally ":port") or host name
  unsigned port = 0;  // 0: default
  TURNTransport transport = TURN_TRANSPORT_ANY;
  bool ipv6 = false;
};

class ConnectionManager : public Quenby::ConnectionManagerBase, public virtual Lurcan::ObjectBase {
 public:
  // The first create starts the module and returns once every state machine
  // has been constructed; the destroy that balances the last create stops it.
  static Lurcan::RefPtr<ConnectionManager> create();
  static void destroy();

  ConnectionManager();
  ~ConnectionManager() override;

  void set_local_ip(const std::string& ip);
  void set_ipv6(bool ipv6);
  void set_tos(int conn_id, int tos);
  void configure(const std::string& local_ip, const std::string& turn_server, const std::string& turn_user,
                 const std::string& turn_password, bool use_turn);

  // Block up to 30 s while the TURN prober finds a server that relays.
  bool configure_turn(const std::string& turn_user, const std::string& turn_password, const std::string& turn_server,
                      unsigned lowest_port, unsigned highest_port, TURNTransport transport);
  bool configure_turn(const std::string& turn_user, const std::string& turn_password,
                      const std::vector<TURNServer>& servers, unsigned lowest_port, unsigned highest_port);
  // The prober's servers; the index of the one in use, or -1 (up to 3 s).
  int get_turn_servers(std::vector<TURNServer>& servers);
  // Finds a server (up to 30 s), then measures the bandwidth through it; done
  // gets user_data and the kbps on the loop thread (0 on failure).
  bool testbandwidth(void* user_data, unsigned short duration, unsigned short bandwidth, unsigned short lowest_port,
                     unsigned short highest_port, void (*done)(void* user_data, unsigned short kbps));

  int next_allocation_id() override;
  void allocate_ports(int allocation_id, int ports_needed, int lowest_port, int highest_port,
                      Lurcan::RefPtr<Quenby::ConnectionListener> listener) override;
  void free_ports(int allocation_id) override;
  void free_one_port(int allocation_id, int port) override;
  void cancel_allocation(int allocation_id) override;
  void bind_conn_to_remote(int conn_id, const std::string& remote_ip, int remote_port) override;
  void send_data(int conn_id, Lurcan::RefPtr<Quenby::Buffer> buffer) override;
  // Sends on the caller's thread; an unknown connection is tried once more
  // after 50 ms.
  void send_data(int conn_id, const void* data, unsigned length);

  // ICE for one call per instance (ten instances). The calls that wait for
  // the instance block up to 3 s; the completion callback runs on the loop
  // thread with the user data and the requester value.
  int ice_AllocateInstance(void* user_data, void (*callback)(void* user_data, int requester_value));
  void ice_Free(int instance);
  bool ice_AddLocalMedialineAttributes(int instance, unsigned media_line, bool rtp, const std::string& host,
                                       const std::string& reflexive, const std::string& relay, int default_type,
                                       bool relay_required);
  bool ice_AddRemoteMedialineAttributes(int instance, unsigned media_line, const std::string& foundation,
                                        unsigned component, unsigned priority, const std::string& address,
                                        unsigned port, const std::string& type);
  bool ice_AddRemoteMedialineAttributeLine(int instance, unsigned media_line, const std::string& line);
  bool ice_AddingLocalMedialinesCompleted(int instance);
  bool ice_AddingRemoteMedialinesCompleted(int instance);
  int ice_SetRemoteMedialineUfragAndPassword(int instance, const std::string& default_ip, const std::string& ufrag,
                                             const std::string& password);
  void ice_SetRemoteSdp(int instance, const std::string& sdp);
  // The candidate lines of a media line; "" when none came back.
  std::string ice_GetAllCandidatesForMedialine(int instance, unsigned media_line);
  // The concluded local addresses; empty texts and ports 0 before the end.
  void ice_GetConclusion(int instance, unsigned media_line, std::string& rtp_address, int& rtp_port,
                         std::string& rtcp_address, int& rtcp_port);

 private:
  std::string localIp;
  std::string turnIp;
  // localIp and turnIp are set and read from any caller's thread.
  mutable std::mutex config_mutex;
  std::string local_ip_copy() const;
  std::string turn_ip_copy() const;
  // Answers a request the connection handler refused, on the loop thread.
  void answer_refused_allocation(int allocation_id, Lurcan::RefPtr<Quenby::ConnectionListener> listener);
  // This instance's start of the module is still to be balanced by a stop.
  bool module_started = false;

  static Lurcan::RefPtr<ConnectionManager> global_instance;
  static unsigned global_instance_use_count;
  static std::mutex global_mutex;
};

}  // namespace Ostrel

extern template class Lurcan::RefPtr<Ostrel::ConnectionManager>;
