// The media engine's side of the connection manager: the interface it calls,
// the notifications it receives, its buffers and listeners.
#pragma once

#include "lurcan/ObjectBase.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
// An empty GObject subclass: it adds no fields, so the C side sees just a reference-counted
// handle. The C++ object is tied to it as qdata by ObjectBase::update_handle.
typedef struct _QuenbyConnectionManager QuenbyConnectionManager;
typedef struct _QuenbyConnectionManagerClass QuenbyConnectionManagerClass;
struct _QuenbyConnectionManager {
  GObject parent_instance;
};
struct _QuenbyConnectionManagerClass {
  GObjectClass parent_class;
};
GType quenby_connection_manager_get_type(void);
}

namespace Quenby {

using Lurcan::ObjectBase;
using Lurcan::RefPtr;

// The bytes are copied in by create and no method changes them afterwards, so a buffer can be
// passed along by reference count alone.
class Buffer : public virtual ObjectBase {
 public:
  static RefPtr<Buffer> create(const void* data, unsigned length);
  // Points into the buffer's own storage, so it is valid only while a reference to the buffer is
  // held. It may be null for an empty buffer; go by the length.
  const unsigned char* get_data() const { return bytes_.data(); }
  unsigned get_data_len() const { return static_cast<unsigned>(bytes_.size()); }

 private:
  std::vector<unsigned char> bytes_;
};

// Receives the notifications of one allocation.
class ConnectionListener : public virtual ObjectBase {
 public:
  virtual void on_ports_allocated(int allocation_id, int port, int conn_id, const std::string& local_address,
                                  const std::string& relay_address, const std::string& reflexive_address,
                                  bool last) = 0;
  // The pointer is the one given to recv_data, not a copy. A listener that needs the bytes after
  // it returns has to copy them, as RecordingListener does.
  virtual void on_data_received(int conn_id, const void* data, unsigned length) = 0;
  virtual void on_port_freed(int allocation_id, int port, int conn_id, bool last) = 0;
};

class ConnectionManager : public virtual ObjectBase {
 public:
  typedef _QuenbyConnectionManager CType;

  using ObjectBase::update_handle;
  // Typed overload that forwards to the GObject one. Declaring it would hide the inherited
  // overload, hence the using line above.
  virtual void update_handle(_QuenbyConnectionManager* handle);
  virtual int next_allocation_id() = 0;
  virtual void allocate_ports(int allocation_id, int ports_needed, int lowest_port, int highest_port,
                              RefPtr<ConnectionListener> listener) = 0;
  virtual void free_ports(int allocation_id) = 0;
  virtual void free_one_port(int allocation_id, int port) = 0;
  virtual void cancel_allocation(int allocation_id) = 0;
  virtual void bind_conn_to_remote(int conn_id, const std::string& remote_ip, int remote_port) = 0;
  virtual void send_data(int conn_id, RefPtr<Buffer> buffer) = 0;

  // Keeps a reference to the listener until remove_listener or until another listener is added
  // under the same id, which replaces it.
  void add_listener(int allocation_id, RefPtr<ConnectionListener> listener);
  void remove_listener(int allocation_id);
  // Notifications go to the listener of their allocation (none: dropped).
  void notify_ports_allocated(int allocation_id, int port, int conn_id, const std::string& local_address,
                              const std::string& relay_address, const std::string& reflexive_address, bool last);
  // Forgets the connection before the listener is told, so later data for conn_id is dropped.
  void notify_port_freed(int allocation_id, int port, int conn_id, bool last);
  void recv_data(int conn_id, const void* data, unsigned length);

 private:
  // Returns a counted reference, which keeps the listener alive through the callback even if
  // remove_listener runs meanwhile.
  RefPtr<ConnectionListener> listener_of(int allocation_id);

  // Guards both maps. It is not recursive, so it is let go before a listener is called; a callback
  // may then add or remove listeners.
  std::mutex lock_;
  std::map<int, RefPtr<ConnectionListener>> listeners_;
  // Maps conn_id to allocation id, because incoming data carries just the connection.
  std::map<int, int> allocation_of_conn_;
};

// Gives the object its GObject handle.
class ConnectionManagerBase : public ConnectionManager {
 protected:
  ConnectionManagerBase();
};

// Control interface for tests: keeps every notification it receives.
class RecordingListener : public ConnectionListener {
 public:
  // Fields that a kind of notification does not carry stay at a neutral value: DataReceived has -1
  // for allocation_id and port, empty addresses and last false.
  struct Event {
    enum Kind { PortsAllocated, DataReceived, PortFreed } kind;
    int allocation_id;
    int port;
    int conn_id;
    std::string local_address, relay_address, reflexive_address;
    std::vector<unsigned char> data;
    bool last;
    // Taken on the thread that delivered the notification, so a test can check where callbacks
    // run.
    std::string thread_name;
  };

  static RefPtr<RecordingListener> create();

  void on_ports_allocated(int allocation_id, int port, int conn_id, const std::string& local_address,
                          const std::string& relay_address, const std::string& reflexive_address,
                          bool last) override;
  void on_data_received(int conn_id, const void* data, unsigned length) override;
  void on_port_freed(int allocation_id, int port, int conn_id, bool last) override;

  // Waits until at least count events arrived; false on time-out.
  bool wait_for(size_t count, int timeout_ms);
  // Returns a copy made under the lock, so the caller can read it while more events arrive.
  std::vector<Event> events();

 private:
  void record(Event event);

  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
};

}  // namespace Quenby
