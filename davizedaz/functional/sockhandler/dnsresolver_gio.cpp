// DNS look-ups over GIO's default resolver.
#include "sockhandler/dnsresolver.h"

#include "commontok.h"

#include <gio/gio.h>

namespace {

bool wanted(const NetAddr* a, int version) {
  return version == 2 || a->type == siputils_addrTypeFromIpVersion(version);
}

}  // namespace

bool dnsresolver_isSecureService(const char* service) {
  if (!service || !*service) return false;
  return g_ascii_strcasecmp(service, "sips") == 0 || g_ascii_strcasecmp(service, "https") == 0 ||
         g_ascii_strcasecmp(service, "turns") == 0;
}

int dnsresolver_gio_A_recordLookup(DnsAddrTab* table, const char* host, int version, int port, bool secure) {
  if (!host) return 0;
  GResolver* resolver = g_resolver_get_default();
  GList* addresses = g_resolver_lookup_by_name(resolver, host, nullptr, nullptr);
  for (GList* l = addresses; l && table->count < DNS_ADDR_TAB_SIZE; l = l->next) {
    gchar* text = g_inet_address_to_string(G_INET_ADDRESS(l->data));
    g_debug("\t\t%s:Found IP: %s\n", "dnsresolver_gio_A_recordLookup", text);
    NetAddr a;
    NetAddr_init(&a);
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
  for (GList* l = targets; l && table->count < DNS_ADDR_TAB_SIZE; l = l->next) {
    GSrvTarget* t = static_cast<GSrvTarget*>(l->data);
    g_debug("\t%s: got %s:%u, priority %u, weight %u\n", "dnsresolver_gio_srvlookup", g_srv_target_get_hostname(t),
            g_srv_target_get_port(t), g_srv_target_get_priority(t), g_srv_target_get_weight(t));
    dnsresolver_gio_A_recordLookup(table, g_srv_target_get_hostname(t), version, g_srv_target_get_port(t), secure);
  }
  g_resolver_free_targets(targets);
  g_object_unref(resolver);
  return table->count;
}
