// DNS look-ups over GIO's default resolver.
#include "sockhandler/dnsresolver.h"

#include "commontok.h"

#include <gio/gio.h>

#include <mutex>
#include <string>

namespace {

// Resolves host names and SRV records into a table of addresses, each with a secure flag, either
// blocking the caller or as a job on a GLib worker thread. An SRV look-up runs an address look-up
// for its targets in turn, so both append to one table until it is full. The asynchronous forms
// copy their arguments into a record that also holds the table. A GTask runs the blocking look-up
// on a worker, reports on the starting thread's main context, and frees the record when its last
// reference goes.
bool wanted(const NetAddr* a, int version) {
  return version == 2 || a->type == siputils_addrTypeFromIpVersion(version);
}

}  // namespace

bool dnsresolver_isSecureService(const char* service) {
  if (!service || !*service) return false;
  return g_ascii_strcasecmp(service, "sips") == 0 || g_ascii_strcasecmp(service, "https") == 0 ||
         g_ascii_strcasecmp(service, "turns") == 0;
}

// Appends behind what the table already holds and returns the total, not the number added: 3
// entries before and 2 matches give 5.
int dnsresolver_gio_A_recordLookup(DnsAddrTab* table, const char* host, int version, int port, bool secure) {
  if (!host) return 0;
  GResolver* resolver = g_resolver_get_default();
  GList* addresses = g_resolver_lookup_by_name(resolver, host, nullptr, nullptr);
  for (GList* l = addresses; l && table->count < DNS_ADDR_TAB_SIZE; l = l->next) {
    gchar* text = g_inet_address_to_string(G_INET_ADDRESS(l->data));
    g_debug("\t\t%s:Found IP: %s\n", "dnsresolver_gio_A_recordLookup", text);
    NetAddr a;
    NetAddr_init(&a);
    // Only an address that parses and has the wanted family takes a slot; others leave count
    // unchanged.
    if (NetAddr_initFromString(&a, text, port, NET_PROTO_TCP) && wanted(&a, version)) {
      table->addr[table->count] = a;
      table->secure[table->count] = secure ? 1 : 0;
      ++table->count;
    }
    g_free(text);
  }
  g_resolver_free_addresses(addresses);
  g_object_unref(resolver);
  return table->count;
}

int dnsresolver_gio_srvlookup(DnsAddrTab* table, const char* service, const char* protocol, const char* domain,
                              int version) {
  if (!domain || !*domain || !service || !protocol) return 0;
  bool secure = dnsresolver_isSecureService(service);
  GResolver* resolver = g_resolver_get_default();
  GList* targets = g_resolver_lookup_service(resolver, service, protocol, domain, nullptr, nullptr);
  // GLib returns the targets already ordered by priority and weight, so the table keeps that
  // order.
  for (GList* l = targets; l && table->count < DNS_ADDR_TAB_SIZE; l = l->next) {
    GSrvTarget* t = static_cast<GSrvTarget*>(l->data);
    g_debug("\t%s: got %s:%u, priority %u, weight %u\n", "dnsresolver_gio_srvlookup", g_srv_target_get_hostname(t),
            g_srv_target_get_port(t), g_srv_target_get_priority(t), g_srv_target_get_weight(t));
    // The port comes from the SRV target, while the secure flag comes from the service name and is
    // the same for all targets.
    dnsresolver_gio_A_recordLookup(table, g_srv_target_get_hostname(t), version, g_srv_target_get_port(t), secure);
  }
  g_resolver_free_targets(targets);
  g_object_unref(resolver);
  return table->count;
}

// ---- jobs on GLib's worker threads ----------------------------------------------

struct DnsJob {
  GCancellable* cancellable;
  void* data;
  void (*freeData)(void* data);
  DnsJobWork work;
  DnsJobDone done;
};

namespace {

// A job passes between threads through GLib's queues; each side also passes
// this lock, so the hand-overs are ones a race detector can see.
std::mutex g_handOver;

void handOver(DnsJob*) { std::lock_guard<std::mutex> lock(g_handOver); }

// Runs when the task drops its last reference, on whichever thread that happens, so freeData must
// not depend on the loop thread.
void freeJob(gpointer p) {
  auto* job = static_cast<DnsJob*>(p);
  handOver(job);
  if (job->freeData) job->freeData(job->data);
  g_object_unref(job->cancellable);
  delete job;
}

void runJob(GTask* task, gpointer, gpointer taskData, GCancellable*) {
  auto* job = static_cast<DnsJob*>(taskData);
  handOver(job);
  job->work(job->data);
  handOver(job);
  g_task_return_boolean(task, TRUE);
}

void jobReady(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<DnsJob*>(g_task_get_task_data(G_TASK(result)));
  handOver(job);
  // After a cancel the worker may still be writing to the data, so it is left untouched here. The
  // test also stops a result that was already queued when the cancel came.
  if (!g_cancellable_is_cancelled(job->cancellable)) job->done(job->data);
  handOver(job);
}

struct LookupJob {
  DnsAddrTab found;
  bool srv;
  std::string host, service, protocol;
  int version, port;
  bool secure;
  DnsLookupDone done;
  void* user;
};

void lookupWork(void* data) {
  auto* l = static_cast<LookupJob*>(data);
  if (l->srv)
    dnsresolver_gio_srvlookup(&l->found, l->service.c_str(), l->protocol.c_str(), l->host.c_str(), l->version);
  else
    dnsresolver_gio_A_recordLookup(&l->found, l->host.c_str(), l->version, l->port, l->secure);
}

void lookupDone(void* data) {
  auto* l = static_cast<LookupJob*>(data);
  l->done(l->user, &l->found);
}

void lookupFree(void* data) { delete static_cast<LookupJob*>(data); }

}  // namespace

// On success the task owns data and frees it through freeData; a null return leaves it with the
// caller. The returned pointer is borrowed and must not be used once done has run.
DnsJob* dnsresolver_startJob(void* data, void (*freeData)(void* data), DnsJobWork work, DnsJobDone done) {
  if (!work || !done) return nullptr;
  auto* job = new DnsJob{g_cancellable_new(), data, freeData, work, done};
  handOver(job);
  GTask* task = g_task_new(nullptr, job->cancellable, jobReady, nullptr);
  g_task_set_task_data(task, job, freeJob);
  // A cancelled job answers at once; the worker finishes on its own.
  g_task_set_return_on_cancel(task, TRUE);
  g_task_run_in_thread(task, runJob);
  // The running task holds its own reference, so dropping this one does not end the job.
  g_object_unref(task);
  return job;
}

void dnsresolver_cancelJob(DnsJob* job) {
  if (job) g_cancellable_cancel(job->cancellable);
}

DnsJob* dnsresolver_A_recordLookupAsync(const char* host, int version, int port, bool secure, DnsLookupDone done,
                                        void* user) {
  if (!host || !done) return nullptr;
  auto* l = new LookupJob{};
  // The strings are copied because the worker may read them after the caller's pointers are gone;
  // user is passed on as it is and never freed here.
  l->host = host;
  l->version = version;
  l->port = port;
  l->secure = secure;
  l->done = done;
  l->user = user;
  return dnsresolver_startJob(l, lookupFree, lookupWork, lookupDone);
}

DnsJob* dnsresolver_srvlookupAsync(const char* service, const char* protocol, const char* domain, int version,
                                   DnsLookupDone done, void* user) {
  if (!service || !protocol || !domain || !done) return nullptr;
  // Value-initialisation leaves port 0 and secure false, which the SRV path does not read.
  auto* l = new LookupJob{};
  l->srv = true;
  l->service = service;
  l->protocol = protocol;
  l->host = domain;
  l->version = version;
  l->done = done;
  l->user = user;
  return dnsresolver_startJob(l, lookupFree, lookupWork, lookupDone);
}
