// Server table of the TURN prober.
#include "turn_prober/turn_prober_servers.h"

#include "netaddrtab.h"
#include "sockhandler/dnsresolver.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Fills and reads a fixed-size table of TURN server candidates, each an address with protocol,
// port, secure flag and display name. A server text is tried as an address literal, then through
// SRV records, then through plain host look-up, while a ready-made list skips the SRV step. Every
// path ends in this one insertion, which ignores entries once the table is full, so callers
// compare the count before and after to learn whether anything was stored. The table's mode picks
// the transports and must be set before adding; the reporting functions use the current index
// after checking it against the count.
void add(TpServerTable* t, const NetAddr& a, NetProto proto, int port, bool secure, const std::string& name)
{
  if (t->count >= TP_MAX_SERVERS) return;
  NetAddr& out = t->addr[t->count];
  // Protocol and port are changed on the copy, so the caller can reuse the same address for its
  // UDP, TCP and TLS entries.
  NetAddr_copy(&out, &a);
  NetAddr_setProto(&out, proto);
  NetAddr_setIpPort(&out, port);
  t->secure[t->count] = secure ? 1 : 0;
  if (!name.empty()) {
    g_strlcpy(t->name[t->count], name.c_str(), TP_HOST_SIZE);
  } else {
    t->name[t->count][0] = '\0';
    NetAddr_toString(&out, false, t->name[t->count], TP_HOST_SIZE);
  }
  ++t->count;
}

// A host part without the brackets of an IPv6 literal.
std::string bareHost(const std::string& host)
{
  // The size check comes first because front() and back() must not be called on an empty string.
  // "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

int tlsPort(int port) { return port == TP_DEFAULT_PORT ? TP_DEFAULT_TLS_PORT : port; }

// Adds one address as the candidates of the mode; true when any was added.
bool addForMode(TpServerTable* t, const NetAddr& a, int port)
{
  // With mode TP_ALL and two free slots, the UDP and TCP entries are stored, the TLS one is
  // dropped, and the result is still true.
  const int before = t->count;
  if (t->mode == TP_UDP || t->mode == TP_ALL) add(t, a, NET_PROTO_UDP, port, false, "");
  if (t->mode == TP_TCP || t->mode == TP_ALL) add(t, a, NET_PROTO_TCP, port, false, "");
  if (t->mode == TP_TLS || t->mode == TP_ALL) add(t, a, NET_PROTO_TCP, tlsPort(port), true, "");
  return t->count > before;
}

// A port named in the text holds for every transport it is tried with (a
// server on a port of its own is reached there over UDP, TCP and TLS alike);
// only a text without one gets the defaults.
int serverPort(const char* text)
{
  const int port = turn_prober_port_part(text);
  return port == 0 ? TP_DEFAULT_PORT : port;
}

}  // namespace

// Resets every slot, used or not. Mode and current index stay as they were; both setters assign
// the mode right after this call.
void turn_prober_clear_table(TpServerTable* t)
{
  for (int i = 0; i < TP_MAX_SERVERS; ++i) {
    NetAddr_init(&t->addr[i]);
    t->secure[i] = 0;
    t->name[i][0] = '\0';
  }
  t->count = 0;
}

std::string turn_prober_host_part(const char* text)
{
  if (!text || !*text) return "";
  // The bracket is looked for before the colon, since an IPv6 literal has colons inside.
  // "[::1]:5000" gives "[::1]" with its brackets, and "host:5000" gives "host".
  const char* bracket = strchr(text, ']');
  if (bracket) return std::string(text, size_t(bracket - text) + 1);
  const char* colon = strchr(text, ':');
  if (colon) return std::string(text, size_t(colon - text));
  return text;
}

// Returns 0 when no usable port is named. The address parser goes first, so the search for a colon
// only handles texts it rejects, such as host names.
int turn_prober_port_part(const char* text)
{
  if (!text || !*text) return 0;
  NetAddr a;
  NetAddr_init(&a);
  if (NetAddr_initFromIPPortString(&a, text, NET_PROTO_UDP)) {
    const int port = NetAddr_getPort(&a);
    return port < 1 || port == NET_ADDR_NO_PORT ? 0 : port;
  }
  const char* colon = strchr(text, ':');
  if (!colon) return 0;
  char* end = nullptr;
  const long v = strtol(colon + 1, &end, 10);
  // Out-of-range values count as no port: "host:70000" yields 0, and serverPort then falls back to
  // the default.
  return v > 0 && v <= 65535 ? int(v) : 0;
}

bool turn_prober_add_literal(TpServerTable* t, const char* text)
{
  NetAddr a;
  NetAddr_init(&a);
  // UDP only serves the parsing here; add() sets the real protocol on each stored entry.
  if (!text || !NetAddr_initFromIPPortString(&a, text, NET_PROTO_UDP)) return false;
  return addForMode(t, a, serverPort(text));
}

// Only the host part of the text is used, because ports come from the SRV records. In mode TP_ALL
// all three passes run, in the order UDP, TCP, TLS.
bool turn_prober_add_srv(TpServerTable* t, const char* text, int ipVersion)
{
  const std::string host = turn_prober_host_part(text);
  if (host.empty()) return false;
  const int before = t->count;
  struct Pass { int mode; const char* service; NetProto proto; bool secure; } passes[] = {
      {TP_UDP, "turn", NET_PROTO_UDP, false}, {TP_TCP, "turn", NET_PROTO_TCP, false},
      {TP_TLS, "turns", NET_PROTO_TCP, true}};
  for (const Pass& pass : passes) {
    if (t->mode != pass.mode && t->mode != TP_ALL) continue;
    // Each target is resolved on its own, so its entries keep its name.
    GResolver* resolver = g_resolver_get_default();
    GList* targets = g_resolver_lookup_service(resolver, pass.service, pass.proto == NET_PROTO_UDP ? "udp" : "tcp",
                                               host.c_str(), nullptr, nullptr);
    // A failed look-up returns a null list, which skips the loop. A full table also ends it,
    // sparing further address look-ups.
    for (GList* l = targets; l && t->count < TP_MAX_SERVERS; l = l->next) {
      auto* target = static_cast<GSrvTarget*>(l->data);
      DnsAddrTab found{};
      dnsresolver_gio_A_recordLookup(&found, g_srv_target_get_hostname(target), ipVersion,
                                     g_srv_target_get_port(target), pass.secure);
      for (int i = 0; i < found.count; ++i)
        add(t, found.addr[i], pass.proto, NetAddr_getPort(&found.addr[i]), pass.secure,
            g_srv_target_get_hostname(target));
    }
    // Frees the host names too, so it must follow the loop; add() has already copied them into the
    // table.
    g_resolver_free_targets(targets);
    g_object_unref(resolver);
  }
  return t->count > before;
}

// Resolves once and reuses the result for each transport. Entries are grouped by transport: in
// mode TP_ALL, two addresses give both over UDP, then both over TCP, then both over TLS.
bool turn_prober_add_a_records(TpServerTable* t, const char* text, int ipVersion)
{
  const std::string host = turn_prober_host_part(text);
  if (host.empty()) return false;
  const int port = serverPort(text);
  DnsAddrTab found{};
  dnsresolver_gio_A_recordLookup(&found, host.c_str(), ipVersion, port, false);
  const int before = t->count;
  const std::string name = bareHost(host);
  if (t->mode == TP_UDP || t->mode == TP_ALL)
    for (int i = 0; i < found.count; ++i) add(t, found.addr[i], NET_PROTO_UDP, port, false, name);
  if (t->mode == TP_TCP || t->mode == TP_ALL)
    for (int i = 0; i < found.count; ++i) add(t, found.addr[i], NET_PROTO_TCP, port, false, name);
  if (t->mode == TP_TLS || t->mode == TP_ALL)
    for (int i = 0; i < found.count; ++i) add(t, found.addr[i], NET_PROTO_TCP, tlsPort(port), true, name);
  return t->count > before;
}

bool turn_prober_set_server(TpServerTable* t, const char* text, int ipVersion, int mode)
{
  turn_prober_clear_table(t);
  t->mode = mode;
  // Short-circuiting makes each step a fallback, run only if the one before stored nothing.
  return turn_prober_add_literal(t, text) || turn_prober_add_srv(t, text, ipVersion) ||
         turn_prober_add_a_records(t, text, ipVersion);
}

void turn_prober_set_server_list(TpServerTable* t, const TurnServerList* list)
{
  turn_prober_clear_table(t);
  // Clamps the list's own count to 0..TP_MAX_SERVERS before it is used as an index bound.
  const int count = list->count > TP_MAX_SERVERS ? TP_MAX_SERVERS : (list->count < 0 ? 0 : list->count);
  // One pass per transport puts all UDP candidates ahead of TCP and TLS ones. An entry marked
  // TP_ALL takes part in each pass.
  for (int mode = TP_UDP; mode <= TP_TLS; ++mode) {
    t->mode = mode;
    for (int i = 0; i < count && t->count < TP_MAX_SERVERS; ++i) {
      const TurnServerListEntry& e = list->entries[i];
      if (e.transport != mode && e.transport != TP_ALL) continue;
      char host[TP_HOST_SIZE];
      g_strlcpy(host, e.host, sizeof host);
      char text[TP_HOST_SIZE + 8];
      // Port 0 means none given, so the text stays without one and the defaults apply.
      if (e.port != 0) snprintf(text, sizeof text, "%s:%d", host, int(e.port));
      else g_strlcpy(text, host, sizeof text);
      if (!turn_prober_add_literal(t, text)) turn_prober_add_a_records(t, text, e.ipv6 ? 1 : 0);
    }
  }
}

int turn_prober_read_server_list(const TpServerTable* t, TurnServerList* out)
{
  memset(out, 0, sizeof *out);
  for (int i = 0; i < t->count; ++i) {
    TurnServerListEntry& e = out->entries[i];
    NetAddr_toString(&t->addr[i], false, e.host, sizeof e.host);
    e.port = NetAddr_getPort(&t->addr[i]);
    e.ipv6 = t->addr[i].type == NET_ADDR_TYPE_IPV6;
    // TCP and TLS entries share the same protocol value, so the secure flag tells them apart.
    e.transport = t->addr[i].protocol == NET_PROTO_UDP ? TP_UDP : (t->secure[i] ? TP_TLS : TP_TCP);
  }
  out->count = t->count;
  // An index outside the filled entries is reported as -1.
  return t->current >= 0 && t->current < t->count ? t->current : -1;
}

std::string turn_prober_transport_name(const TpServerTable* t)
{
  if (t->current < 0 || t->current >= t->count) return "unknown";
  if (t->addr[t->current].protocol == NET_PROTO_UDP) return "udp";
  return t->secure[t->current] ? "tls" : "tcp";
}

const char* turn_prober_mode_name(int mode)
{
  switch (mode) {
    case 1: return "off";
    case 2: return "force";
    case 3: return "secure";
    case 4: return "auto";
    default: return "unknown";
  }
}

void turn_prober_dump_server_list(const TpServerTable* t)
{
  GString* s = g_string_new(nullptr);
  g_string_append_printf(s, "There are %d TURN servers in the list:\n", t->count);
  for (int i = 0; i < t->count; ++i) {
    char text[MAX_NET_ADDR_STRING_SIZE];
    NetAddr_toString(&t->addr[i], true, text, sizeof text);
    g_string_append_printf(s, "\tIP[%2d]: %s \tProtocol: %s, %s\n", i, text,
                           t->addr[i].protocol == NET_PROTO_UDP ? "UDP" : "TCP",
                           t->secure[i] ? "Encrypted" : "UN-Encrypted");
  }
  g_print("%s:\n%s\n", "turn_prober_dump_server_list", s->str);
  g_log("SIP", G_LOG_LEVEL_DEBUG, "%s:\n%s\n", "turn_prober_dump_server_list", s->str);
  // TRUE frees the characters along with the GString, so both outputs must come before it.
  g_string_free(s, TRUE);
}

// Gives an empty string when no current entry is valid. The Encryption element appears only for a
// secure TCP entry.
std::string turn_prober_bandwidth_report(const TpServerTable* t, int kbps)
{
  if (t->current < 0 || t->current >= t->count) return "";
  const NetAddr& a = t->addr[t->current];
  char text[MAX_NET_ADDR_STRING_SIZE];
  NetAddr_toString(&a, true, text, sizeof text);
  const bool tcp = a.protocol == NET_PROTO_TCP;
  gchar* body = g_strdup_printf(
      "<BandwidthProbing>\n\t<TcpMediaRelay>%s</TcpMediaRelay>\n\t<TurnServer>%s</TurnServer>\n"
      "\t<MeasuredBandwidth>%d</MeasuredBandwidth>\n\t<Transport>%s</Transport>\n%s</BandwidthProbing>\n",
      turn_prober_mode_name(t->mode), text, kbps, tcp ? "TCP" : "UDP",
      tcp && t->secure[t->current] ? "\t<Encryption>On</Encryption>\n" : "");
  std::string out = body;
  g_free(body);
  return out;
}

void turn_prober_send_audit_log(FsmTask* task, const char* text)
{
  char cut[255];
  // A null text becomes empty, and longer texts are cut to 254 bytes plus the terminator.
  g_strlcpy(cut, text ? text : "", sizeof cut);
  if (fsm_sendAuditText(task, cut)) return;
  g_print("%s FAILURE: %s\n", "turn_prober_send_audit_log", cut);
}

bool turn_prober_read_probe_packet(const uint8_t* data, size_t length, int* seq, uint32_t* sentAt)
{
  *seq = 0;
  *sentAt = 0;
  // The copy supplies the terminating zero that g_strsplit needs and the raw packet may lack.
  const std::string text(reinterpret_cast<const char*>(data), length);
  // At most five fields result, so further semicolons stay in the fifth. "7;1200;a;b;c" gives
  // sequence 7 and time 1200; with fewer fields the call fails and both outputs stay 0.
  gchar** fields = g_strsplit(text.c_str(), ";", 5);
  const bool ok = g_strv_length(fields) == 5;
  if (ok) {
    *seq = int(strtol(fields[0], nullptr, 10));
    *sentAt = uint32_t(strtoul(fields[1], nullptr, 10));
  }
  g_strfreev(fields);
  return ok;
}
