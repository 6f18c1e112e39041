/*
 * Routes the engine's notifications to the listener registered for their allocation. Announcing a
 * port also records which allocation its connection belongs to; incoming data, which names just
 * the connection, is resolved through that record first and then through the listener map. Both
 * maps share one mutex, which is released before a listener is called. The second half is a
 * listener that stores what it receives and lets another thread wait for a number of events.
 */
#include "quenby/ConnectionManager.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

extern "C" {
// The macro defines quenby_connection_manager_get_type and refers to the class_init and init
// functions below by name, so both must exist even though they have nothing to set up.
G_DEFINE_TYPE(QuenbyConnectionManager, quenby_connection_manager, G_TYPE_OBJECT)
static void quenby_connection_manager_class_init(QuenbyConnectionManagerClass*) {}
static void quenby_connection_manager_init(QuenbyConnectionManager*) {}
}

namespace Quenby {

RefPtr<Buffer> Buffer::create(const void* data, unsigned length) {
  Buffer* buffer = new Buffer;
  // Null data gives an empty buffer whatever the length says, so the stored length matches the
  // bytes really copied.
  if (data && length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    buffer->bytes_.assign(bytes, bytes + length);
  }
  return RefPtr<Buffer>(buffer);
}

void ConnectionManager::update_handle(_QuenbyConnectionManager* handle) {
  // The cast holds because parent_instance is the first member of the handle struct.
  ObjectBase::update_handle(reinterpret_cast<GObject*>(handle));
}

void ConnectionManager::add_listener(int allocation_id, RefPtr<ConnectionListener> listener) {
  std::lock_guard<std::mutex> lock(lock_);
  listeners_[allocation_id] = listener;
}

void ConnectionManager::remove_listener(int allocation_id) {
  // Locals are destroyed in reverse order, so this must be declared before the guard: the mutex is
  // then free when the reference goes, and a listener destructor that calls back into the manager
  // does not deadlock.
  RefPtr<ConnectionListener> gone;  // released outside the lock
  std::lock_guard<std::mutex> lock(lock_);
  auto it = listeners_.find(allocation_id);
  if (it == listeners_.end()) return;
  gone = it->second;
  listeners_.erase(it);
}

RefPtr<ConnectionListener> ConnectionManager::listener_of(int allocation_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = listeners_.find(allocation_id);
  return it == listeners_.end() ? RefPtr<ConnectionListener>() : it->second;
}

void ConnectionManager::notify_ports_allocated(int allocation_id, int port, int conn_id,
                                               const std::string& local_address, const std::string& relay_address,
                                               const std::string& reflexive_address, bool last) {
  // A negative conn_id has no connection to route and leaves no entry. The entry is made before
  // the callback, so data that arrives during the callback already finds its allocation; it is
  // made even if nobody listens.
  if (conn_id >= 0) {
    std::lock_guard<std::mutex> lock(lock_);
    allocation_of_conn_[conn_id] = allocation_id;
  }
  RefPtr<ConnectionListener> listener = listener_of(allocation_id);
  if (listener)
    listener->on_ports_allocated(allocation_id, port, conn_id, local_address, relay_address, reflexive_address,
                                 last);
}

void ConnectionManager::notify_port_freed(int allocation_id, int port, int conn_id, bool last) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Erasing an unknown conn_id does nothing, so a port announced with a negative one can be
    // freed the same way.
    allocation_of_conn_.erase(conn_id);
  }
  RefPtr<ConnectionListener> listener = listener_of(allocation_id);
  if (listener) listener->on_port_freed(allocation_id, port, conn_id, last);
}

void ConnectionManager::recv_data(int conn_id, const void* data, unsigned length) {
  int allocation_id;
  {
    // The block ends before listener_of, which takes the same non-recursive mutex; calling it with
    // the lock held would deadlock.
    std::lock_guard<std::mutex> lock(lock_);
    auto it = allocation_of_conn_.find(conn_id);
    if (it == allocation_of_conn_.end()) return;
    allocation_id = it->second;
  }
  RefPtr<ConnectionListener> listener = listener_of(allocation_id);
  if (listener) listener->on_data_received(conn_id, data, length);
}

ConnectionManagerBase::ConnectionManagerBase() {
  // g_object_new returns the handle with one reference, which becomes the object's first; from
  // here on references are counted on the handle. Although update_handle is virtual, inside this
  // constructor it runs ConnectionManager's version, not an override in a more derived class.
  update_handle(static_cast<_QuenbyConnectionManager*>(g_object_new(quenby_connection_manager_get_type(), nullptr)));
}

// ---- recording listener ----------------------------------------------------

namespace {
std::string currentThreadName() {
  // Zeroed, so a failed lookup gives an empty name.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}
}  // namespace

RefPtr<RecordingListener> RecordingListener::create() { return RefPtr<RecordingListener>(new RecordingListener); }

void RecordingListener::on_ports_allocated(int allocation_id, int port, int conn_id, const std::string& local_address,
                                           const std::string& relay_address, const std::string& reflexive_address,
                                           bool last) {
  record(Event{Event::PortsAllocated, allocation_id, port, conn_id, local_address, relay_address, reflexive_address,
               {}, last, currentThreadName()});
}

void RecordingListener::on_data_received(int conn_id, const void* data, unsigned length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // Null data makes an empty range whatever the length, so no arithmetic is done on a null
  // pointer.
  record(Event{Event::DataReceived, -1, -1, conn_id, {}, {}, {},
               std::vector<unsigned char>(bytes, bytes + (bytes ? length : 0)), false, currentThreadName()});
}

void RecordingListener::on_port_freed(int allocation_id, int port, int conn_id, bool last) {
  record(Event{Event::PortFreed, allocation_id, port, conn_id, {}, {}, {}, {}, last, currentThreadName()});
}

void RecordingListener::record(Event event) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    events_.push_back(std::move(event));
  }
  // Woken after the lock is let go: a waiter does not block on it at once.
  arrived_.notify_all();
}

bool RecordingListener::wait_for(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(lock_);
  // The condition is tested before sleeping and after each wake-up, so events that came before the
  // call count too. On time-out the result is that of a last test.
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= count; });
}

std::vector<RecordingListener::Event> RecordingListener::events() {
  std::lock_guard<std::mutex> lock(lock_);
  return events_;
}

}  // namespace Quenby
