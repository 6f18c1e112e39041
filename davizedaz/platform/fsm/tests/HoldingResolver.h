// A resolver of the tests' own, installed as GIO's default: names and SRV
// records from tables, and one name whose answer waits until the test lets it
// go, so a test can show that a look-up under way never blocks the loop.
// Header-only; one resolver state per test process.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace fsmtest {

struct ResolverTables {
  std::map<std::string, std::string> hosts;                     // name -> address
  std::map<std::string, std::pair<std::string, int>> services;  // SRV name -> target host, port
  std::string held = "held.example.test";                       // a name in hosts that waits while held
};

class HoldingResolver {
 public:
  void setTables(ResolverTables tables) {
    std::lock_guard<std::mutex> lock(lock_);
    tables_ = std::move(tables);
  }
  // From now on the held name's look-up waits until release().
  void hold() {
    std::lock_guard<std::mutex> lock(lock_);
    holding_ = true;
    asked_ = false;
  }
  // Whether the held name was asked for within the time given.
  bool waitAsked(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, timeout, [this] { return asked_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(lock_);
    holding_ = false;
    cond_.notify_all();
  }

  GList* lookupByName(const gchar* host, GError** error) {
    std::unique_lock<std::mutex> lock(lock_);
    const std::string name(host);
    if (name == tables_.held) {
      asked_ = true;
      cond_.notify_all();
      cond_.wait(lock, [this] { return !holding_; });
    }
    auto it = tables_.hosts.find(name);
    if (it == tables_.hosts.end()) {
      g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no such host %s", host);
      return nullptr;
    }
    return g_list_append(nullptr, g_inet_address_new_from_string(it->second.c_str()));
  }

  GList* lookupService(const gchar* rrname, GError** error) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = tables_.services.find(rrname);
    if (it == tables_.services.end()) {
      g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no such service %s", rrname);
      return nullptr;
    }
    return g_list_append(nullptr, g_srv_target_new(it->second.first.c_str(), guint16(it->second.second), 0, 0));
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  ResolverTables tables_;
  bool holding_ = false, asked_ = false;
};

// Never destroyed: a look-up job of GLib's worker threads may still be inside
// it while the test process exits.
inline HoldingResolver& holdingResolver() {
  static HoldingResolver* state = new HoldingResolver;
  return *state;
}

namespace detail {
inline GList* holdingLookupByName(GResolver*, const gchar* host, GCancellable*, GError** error) {
  return holdingResolver().lookupByName(host, error);
}
inline GList* holdingLookupService(GResolver*, const gchar* rrname, GCancellable*, GError** error) {
  return holdingResolver().lookupService(rrname, error);
}
inline void holdingClassInit(gpointer klass, gpointer) {
  GResolverClass* r = G_RESOLVER_CLASS(klass);
  r->lookup_by_name = holdingLookupByName;
  r->lookup_service = holdingLookupService;
}
inline GType holdingResolverType() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_RESOLVER, "FsmTestHoldingResolver", sizeof(GResolverClass), holdingClassInit, sizeof(GResolver),
      nullptr, GTypeFlags(0));
  return type;
}
}  // namespace detail

// A new resolver answering from these tables (the caller owns the reference).
inline GResolver* newHoldingResolver(ResolverTables tables) {
  holdingResolver().setTables(std::move(tables));
  return G_RESOLVER(g_object_new(detail::holdingResolverType(), nullptr));
}

}  // namespace fsmtest
