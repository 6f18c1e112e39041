/*
 * Joins the media engine's calls to the connection handler for ports and data, to the TURN prober
 * for servers and bandwidth, and to the ICE state machines. Many methods only turn C++ strings and
 * lists into plain C arguments and pass the result back. The state kept here is small: two
 * configured addresses under config_mutex, and the counted instance under global_mutex. A local
 * address must be set before TURN can be configured, and a bandwidth test also needs the TURN
 * address that configure() stores. A port request registers its listener first; the answer then
 * comes through the handler's callbacks or, after a refusal, through the loop.
 */
#include "ostrel/ostrelconnectionmanager.h"

#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"
#include "icefsm/icefsm.h"
#include "turn_prober/turn_prober.h"

#include <unistd.h>

#include <memory>

// Matches the extern template declaration in the header: other units rely on this one
// instantiation when they link.
template class Lurcan::RefPtr<Ostrel::ConnectionManager>;

namespace Ostrel {

// The count follows create() and destroy() calls, not the RefPtr copies callers hold. Both it and
// the instance are touched only under global_mutex.
Lurcan::RefPtr<ConnectionManager> ConnectionManager::global_instance;
unsigned ConnectionManager::global_instance_use_count = 0;
std::mutex ConnectionManager::global_mutex;

// The constructor runs with global_mutex held, so a second caller arriving during the first start
// waits and then gets the instance with its module already started.
Lurcan::RefPtr<ConnectionManager> ConnectionManager::create() {
  std::lock_guard<std::mutex> lock(global_mutex);
  if (global_instance.is_null()) global_instance = Lurcan::RefPtr<ConnectionManager>(new ConnectionManager);
  if (!global_instance.is_null()) ++global_instance_use_count;
  return global_instance;
}

// The stop also runs under global_mutex, so a create() on another thread cannot start the module
// again until this stop has returned. With two creates, the first destroy only lowers the count
// from 2 to 1.
void ConnectionManager::destroy() {
  // Locals are destroyed in reverse order, so the lock is released before this reference goes. If
  // it is the last one, the destructor runs outside global_mutex.
  Lurcan::RefPtr<ConnectionManager> released;  // dropped after the lock
  std::lock_guard<std::mutex> lock(global_mutex);
  g_assert(global_instance_use_count > 0);
  if (--global_instance_use_count == 0 && !global_instance.is_null()) {
    stop_zul_icemodule();
    // Cleared because the stop has just been made; otherwise the destructor would stop the module
    // a second time, perhaps one that a later create() has started.
    global_instance->module_started = false;
    released.swap(global_instance);
  }
}

ConnectionManager::ConnectionManager() {
  std::lock_guard<std::mutex> lock(config_mutex);
  localIp.clear();
  turnIp.clear();
  start_zul_icemodule();
  module_started = true;
}

// A copy kept by the media engine can outlive destroy() and a later create();
// only a start this instance made is stopped here.
ConnectionManager::~ConnectionManager() {
  if (module_started) stop_zul_icemodule();
}

// Returns by value so that callers can use the text through long blocking calls without holding
// config_mutex, while another thread may replace localIp.
std::string ConnectionManager::local_ip_copy() const {
  std::lock_guard<std::mutex> lock(config_mutex);
  return localIp;
}

std::string ConnectionManager::turn_ip_copy() const {
  std::lock_guard<std::mutex> lock(config_mutex);
  return turnIp;
}

// The inner block ends the lock before the handler and the prober are called, so neither runs with
// config_mutex held.
void ConnectionManager::set_local_ip(const std::string& ip) {
  {
    std::lock_guard<std::mutex> lock(config_mutex);
    localIp = ip;
  }
  connhandler_set_local_ip(ip.c_str());
  tp_set_local_active_ip(ip.c_str());
}

namespace {

// Keeps 1 to 3 and turns everything else into 4, the "any" value: 3 stays 3, while 0 and 7 both
// become 4.
int transportCode(int transport) { return transport >= 1 && transport <= 3 ? transport : 4; }

}  // namespace

// Needs only the local address, and gives up before touching either module when it is empty. The
// credentials go to the connection handler and the server to the prober before discovery starts,
// since discovery works on what was set. The server is not stored in turnIp, so this call does not
// prepare testbandwidth().
bool ConnectionManager::configure_turn(const std::string& turn_user, const std::string& turn_password,
                                       const std::string& turn_server, unsigned lowest_port, unsigned highest_port,
                                       TURNTransport transport) {
  const std::string localIp = local_ip_copy();
  if (localIp.empty()) {
    g_warning("localIp is not set.  Cannot configure TURN.  Make sure set_local_ip() has been called first\n");
    return false;
  }
  connhandler_config_req(localIp.c_str(), 0, turn_user.c_str(), turn_password.c_str(), true, transport == 3);
  tp_set_server(turn_server.c_str(), 0, transportCode(transport));
  return tp_discover_connectivity(int(lowest_port), int(highest_port)) == 1;
}

bool ConnectionManager::configure_turn(const std::string& turn_user, const std::string& turn_password,
                                       const std::vector<TURNServer>& servers, unsigned lowest_port,
                                       unsigned highest_port) {
  const std::string localIp = local_ip_copy();
  if (localIp.empty()) {
    g_warning("localIp is not set.  Cannot configure TURN.  Make sure set_local_ip() has been called first\n");
    return false;
  }
  // Value-initialised, so unused entries and the count are zero when the list is handed over.
  TurnServerList list{};
  bool allTls = true;
  // One server with another transport clears the flag: TLS and TLS gives true, TLS and UDP gives
  // false.
  for (const TURNServer& server : servers) allTls = allTls && server.transport == 3;
  // Servers beyond TP_MAX_SERVERS are left out. The count is raised with each entry filled, so it
  // matches the entries written.
  for (size_t i = 0; i < servers.size() && i < TP_MAX_SERVERS; ++i) {
    TurnServerListEntry& e = list.entries[i];
    // A longer host is cut to TP_HOST_SIZE - 1 bytes, which leaves room for the terminating zero.
    g_strlcpy(e.host, servers[i].host.substr(0, TP_HOST_SIZE - 1).c_str(), sizeof e.host);
    // Only the low 16 bits are kept: 3478 passes unchanged, 70000 becomes 4464, and 0 still means
    // the default port.
    e.port = int32_t(servers[i].port & 0xffffu);
    e.ipv6 = servers[i].ipv6 ? 1 : 0;
    e.transport = transportCode(servers[i].transport);
    list.count = int32_t(i + 1);
  }
  connhandler_config_req(localIp.c_str(), 0, turn_user.c_str(), turn_password.c_str(), true, allTls);
  tp_set_turn_servers(&list);
  return tp_discover_connectivity(int(lowest_port), int(highest_port)) == 1;
}

// Runs its steps in order and stops at the first that fails. done is handed over only in the last
// step, so when an earlier one returns false the caller gets no callback and must act on the
// return value.
bool ConnectionManager::testbandwidth(void* user_data, unsigned short duration, unsigned short bandwidth,
                                      unsigned short lowest_port, unsigned short highest_port,
                                      void (*done)(void* user_data, unsigned short kbps)) {
  const std::string localIp = local_ip_copy();
  const std::string turnIp = turn_ip_copy();
  if (localIp.empty()) {
    g_warning("localIp is not set.  Cannot test bandwidth.  Make sure configure() has been called first\n");
    return false;
  }
  if (turnIp.empty()) {
    g_warning("turnIp is not set.  Cannot test bandwidth.  Make sure configure() has been called first\n");
    return false;
  }
  // configure() passes the local address to the connection handler alone, so the prober is given
  // it here, before discovery.
  if (!tp_set_local_active_ip(localIp.c_str())) {
    g_warning("tp_set_local_active_ip returned false.  Cannot test bandwidth.\n");
    return false;
  }
  if (!tp_set_server(turnIp.c_str(), 0, 4)) {
    g_warning("tp_set_server returned false.  Cannot test bandwidth.\n");
    return false;
  }
  if (tp_discover_connectivity(lowest_port, highest_port) != 1) {
    g_warning("tp_discover_connectivity returned false.  Cannot test bandwidth.\n");
    return false;
  }
  // The argument order differs from this method's own: bandwidth comes before the ports and
  // duration last. All four are unsigned short, so the compiler would not notice a swap.
  if (!tp_discover_bandwidth(user_data, done, bandwidth, lowest_port, highest_port, duration)) {
    g_warning("tp_discover_bandwidth returned false.  Bandwidth test failed.\n");
    return false;
  }
  return true;
}

// The vector is emptied first, so old entries never remain. A negative index with a non-empty list
// still fills the vector, so callers must check the index before using it as a position.
int ConnectionManager::get_turn_servers(std::vector<TURNServer>& servers) {
  servers.clear();
  // make_unique zeroes the list, so its count reads 0 if the prober writes nothing into it.
  auto list = std::make_unique<TurnServerList>();
  const int index = tp_get_turn_servers(list.get());
  if (index < 0 && list->count == 0) return -1;
  for (int i = 0; i < list->count && i < TP_MAX_SERVERS; ++i) {
    TURNServer server;
    server.host = list->entries[i].host;
    server.port = unsigned(list->entries[i].port);
    server.ipv6 = list->entries[i].ipv6 != 0;
    server.transport = TURNTransport(list->entries[i].transport);
    servers.push_back(server);
  }
  return index;
}

void ConnectionManager::set_ipv6(bool ipv6) { connhandler_set_ipv6(ipv6); }

void ConnectionManager::set_tos(int conn_id, int tos) { connhandler_set_tos(conn_id, tos); }

// Replaces both stored addresses together under one lock, then configures the handler with the
// caller's own strings after the lock is released.
void ConnectionManager::configure(const std::string& local_ip, const std::string& turn_server,
                                  const std::string& turn_user, const std::string& turn_password, bool use_turn) {
  {
    std::lock_guard<std::mutex> lock(config_mutex);
    localIp = local_ip;
    turnIp = turn_server;
  }
  connhandler_configure(local_ip.c_str(), 0, turn_server.c_str(), turn_user.c_str(), turn_password.c_str(), use_turn,
                        false);
}

namespace {

// Callbacks of the connection handler, on the loop thread; the context is the
// connection manager.
void portsAllocated(void* user, ConnList* list) {
  auto* self = static_cast<ConnectionManager*>(user);
  if (!list->first) {
    self->notify_ports_allocated(list->allocationId, -1, -1, "0.0.0.0", "", "", true);
    return;
  }
  int position = 0;
  for (ConnListNode* n = list->first; n; n = n->next) {
    ++position;
    const bool last = position == list->portCount || n->connId == -1;
    self->notify_ports_allocated(list->allocationId, n->port, n->connId, n->local, n->relay, n->reflexive, last);
  }
}

void dataReceived(void* user, int conn_id, const uint8_t* bytes, int length) {
  static_cast<ConnectionManager*>(user)->recv_data(conn_id, bytes, unsigned(length));
}

void portFreed(void* user, int allocation_id, int conn_id, bool last) {
  static_cast<ConnectionManager*>(user)->notify_port_freed(allocation_id, conn_id, conn_id, last);
}

}  // namespace

int ConnectionManager::next_allocation_id() { return connhandler_next_allocation_id(); }

void ConnectionManager::allocate_ports(int allocation_id, int ports_needed, int lowest_port, int highest_port,
                                       Lurcan::RefPtr<Quenby::ConnectionListener> listener) {
  // Registered before the request is made, because the answer comes on the loop thread and may
  // arrive before the handler's call returns here.
  add_listener(allocation_id, listener);
  const ConnCallbacks cb{portsAllocated, dataReceived, nullptr, portFreed};
  // The context must be a ConnectionManager pointer before it becomes void*, since the callbacks
  // cast it back to exactly that type and the class has several bases.
  if (connhandler_allocate_ports(static_cast<ConnectionManager*>(this), &cb, allocation_id, ports_needed, lowest_port,
                                 highest_port))
    return;
  // A caller waiting for its ports would wait for ever: the refusal is its
  // answer, the failed allocation's one notification.
  g_warning("allocate_ports: allocation id %d refused: %d ports in %d - %d\n", allocation_id, ports_needed,
            lowest_port, highest_port);
  answer_refused_allocation(allocation_id, listener);
}

namespace {

// Holds references to the manager and the listener, so both outlive the wait for the loop;
// deleting the record lets go of them.
struct RefusedAllocation {
  Lurcan::RefPtr<ConnectionManager> manager;
  Lurcan::RefPtr<Quenby::ConnectionListener> listener;
  int allocation_id;
};

// The record goes to the loop thread through GLib's context; both sides also
// pass this lock, so the hand-over is one a race detector can see.
std::mutex g_refused_hand_over;

}  // namespace

void ConnectionManager::answer_refused_allocation(int allocation_id,
                                                  Lurcan::RefPtr<Quenby::ConnectionListener> listener) {
  // Notifications come on the loop thread; without a running loop there is
  // none, and the caller hears it at once.
  GlobData* glob = sys_getGlobData();
  if (!glob || !glob->mainCtx) {
    remove_listener(allocation_id);
    if (listener) listener->on_ports_allocated(allocation_id, -1, -1, "0.0.0.0", "", "", true);
    return;
  }
  // Takes the reference that the record's RefPtr to this object stands for, so the manager stays
  // alive until the record is deleted.
  reference();
  auto* refused = new RefusedAllocation{Lurcan::RefPtr<ConnectionManager>(this), listener, allocation_id};
  { std::lock_guard<std::mutex> handOver(g_refused_hand_over); }
  // GLib runs the function directly if the calling thread already owns the context, so on the loop
  // thread the listener hears the refusal before allocate_ports() returns. From other threads it
  // is normally queued.
  g_main_context_invoke_full(
      glob->mainCtx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        { std::lock_guard<std::mutex> handOver(g_refused_hand_over); }
        auto* r = static_cast<RefusedAllocation*>(data);
        // Unregistered first: once told, the caller finds nothing left.
        r->manager->remove_listener(r->allocation_id);
        if (r->listener) r->listener->on_ports_allocated(r->allocation_id, -1, -1, "0.0.0.0", "", "", true);
        // Ends the work after one run; GLib then calls the destroy function below, which deletes
        // the record.
        return G_SOURCE_REMOVE;
      },
      refused, [](gpointer data) {
        { std::lock_guard<std::mutex> handOver(g_refused_hand_over); }
        delete static_cast<RefusedAllocation*>(data);
      });
}

// Negative ids are ignored. The empty function means nothing is done here on completion.
void ConnectionManager::free_ports(int allocation_id) {
  if (allocation_id >= 0) connhandler_connection_free(allocation_id, [](void*, int) {});
}

void ConnectionManager::free_one_port(int allocation_id, int port) {
  connhandler_connection_free_one_port(allocation_id, port);
}

// Only unregisters the listener. The connection handler is not told, so giving ports back is left
// to free_ports() or free_one_port().
void ConnectionManager::cancel_allocation(int allocation_id) { remove_listener(allocation_id); }

void ConnectionManager::bind_conn_to_remote(int conn_id, const std::string& remote_ip, int remote_port) {
  connhandler_bind_conn_to_remote(conn_id, remote_ip.c_str(), remote_port);
}

// The RefPtr is held by value, which keeps the bytes alive through the possible wait and second
// attempt below.
void ConnectionManager::send_data(int conn_id, Lurcan::RefPtr<Quenby::Buffer> buffer) {
  if (buffer.is_null()) return;
  send_data(conn_id, buffer->get_data(), buffer->get_data_len());
}

// A failed first attempt blocks the calling thread for 50000 microseconds. The second result is
// dropped, so the caller never learns that the data was not sent.
void ConnectionManager::send_data(int conn_id, const void* data, unsigned length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (connhandler_send_data(conn_id, nullptr, bytes, int(length))) return;
  usleep(50000);
  connhandler_send_data(conn_id, nullptr, bytes, int(length));
}

// ---- ICE -------------------------------------------------------------------------

int ConnectionManager::ice_AllocateInstance(void* user_data, void (*callback)(void* user_data, int requester_value)) {
  return icefsm_AllocateInstance(user_data, callback);
}

void ConnectionManager::ice_Free(int instance) { icefsm_Free(instance); }

bool ConnectionManager::ice_AddLocalMedialineAttributes(int instance, unsigned media_line, bool rtp,
                                                        const std::string& host, const std::string& reflexive,
                                                        const std::string& relay, int default_type,
                                                        bool relay_required) {
  return icefsm_AddLocalMedialineAttributes(instance, int(media_line), rtp, host.c_str(), reflexive.c_str(),
                                            relay.c_str(), default_type, relay_required);
}

bool ConnectionManager::ice_AddRemoteMedialineAttributes(int instance, unsigned media_line,
                                                         const std::string& foundation, unsigned component,
                                                         unsigned priority, const std::string& address, unsigned port,
                                                         const std::string& type) {
  return icefsm_AddRemoteMedialineAttributesStr(instance, int(media_line), foundation.c_str(), int(component),
                                                priority, address.c_str(), int(port), type.c_str());
}

bool ConnectionManager::ice_AddRemoteMedialineAttributeLine(int instance, unsigned media_line,
                                                            const std::string& line) {
  return icefsm_AddRemoteMedialineAttributeLine(instance, int(media_line), line.c_str());
}

bool ConnectionManager::ice_AddingLocalMedialinesCompleted(int instance) {
  return icefsm_AddingLocalMedialinesCompleted(instance);
}

bool ConnectionManager::ice_AddingRemoteMedialinesCompleted(int instance) {
  return icefsm_AddingRemoteMedialinesCompleted(instance);
}

int ConnectionManager::ice_SetRemoteMedialineUfragAndPassword(int instance, const std::string& default_ip,
                                                              const std::string& ufrag,
                                                              const std::string& password) {
  return icefsm_SetRemoteMedialineUfragAndPassword(instance, default_ip.c_str(), ufrag.c_str(), password.c_str());
}

void ConnectionManager::ice_SetRemoteSdp(int instance, const std::string& sdp) {
  icefsm_SetRemoteSdp(instance, sdp.c_str());
}

// The text is copied before it is freed, as the caller of icefsm owns it. A null result gives an
// empty string, and g_free accepts null.
std::string ConnectionManager::ice_GetAllCandidatesForMedialine(int instance, unsigned media_line) {
  char* text = icefsm_GetAllCandidatesForMedialine(instance, int(media_line));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// All four values come from one returned record, so they belong to the same moment. The output
// arguments are overwritten on each call, even before ICE has concluded.
void ConnectionManager::ice_GetConclusion(int instance, unsigned media_line, std::string& rtp_address, int& rtp_port,
                                          std::string& rtcp_address, int& rtcp_port) {
  const IcefsmConclusion c = icefsm_GetConclusion(instance, int(media_line));
  rtp_address = c.rtpAddress;
  rtp_port = c.rtpPort;
  rtcp_address = c.rtcpAddress;
  rtcp_port = c.rtcpPort;
}

}  // namespace Ostrel
