#include "ostrel/ostrelconnectionmanager.h"

#include "cfg/applstrt.h"

template class Lurcan::RefPtr<Ostrel::ConnectionManager>;

namespace Ostrel {

Lurcan::RefPtr<ConnectionManager> ConnectionManager::global_instance;
unsigned ConnectionManager::global_instance_use_count = 0;
std::mutex ConnectionManager::global_mutex;

Lurcan::RefPtr<ConnectionManager> ConnectionManager::create() {
  std::lock_guard<std::mutex> lock(global_mutex);
  if (global_instance.is_null()) global_instance = Lurcan::RefPtr<ConnectionManager>(new ConnectionManager);
  if (!global_instance.is_null()) ++global_instance_use_count;
  return global_instance;
}

void ConnectionManager::destroy() {
  Lurcan::RefPtr<ConnectionManager> released;  // dropped after the lock
  std::lock_guard<std::mutex> lock(global_mutex);
  g_assert(global_instance_use_count > 0);
  if (--global_instance_use_count == 0 && !global_instance.is_null()) {
    stop_zul_icemodule();
    global_instance->module_started = false;
    released.swap(global_instance);
  }
}

ConnectionManager::ConnectionManager() {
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

void ConnectionManager::set_local_ip(const std::string& ip) { localIp = ip; }

void ConnectionManager::configure(const std::string& local_ip, const std::string& turn_server,
                                  const std::string& turn_user, const std::string& turn_password, bool use_turn) {
  localIp = local_ip;
  turnIp = turn_server;
}

// The media-port methods reach the connection handler, which is not part of
// the runtime yet: until it lands they refuse or do nothing.
int ConnectionManager::next_allocation_id() { return -1; }

void ConnectionManager::allocate_ports(int allocation_id, int ports_needed, int lowest_port, int highest_port,
                                       Lurcan::RefPtr<Quenby::ConnectionListener> listener) {}

void ConnectionManager::free_ports(int allocation_id) {}

void ConnectionManager::free_one_port(int allocation_id, int port) {}

void ConnectionManager::cancel_allocation(int allocation_id) { remove_listener(allocation_id); }

void ConnectionManager::bind_conn_to_remote(int conn_id, const std::string& remote_ip, int remote_port) {}

void ConnectionManager::send_data(int conn_id, Lurcan::RefPtr<Quenby::Buffer> buffer) {}

}  // namespace Ostrel
