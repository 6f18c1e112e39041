// Sessions, flows, protocols, interface names and client attributes:
//   session create [KEY=VALUE...]          qmx_session_create_with_attr with properties
//   session start|end|destroy HANDLE
//   session flows HANDLE                   qmx_session_get_flows
//   session attr HANDLE [KEY=VALUE...]     set the properties, or read them back
//   flow create|view SESSION tcp|udp LOCAL_IP LOCAL_PORT REMOTE_IP REMOTE_PORT
//   flow destroy|5tuple|session HANDLE
//   flow attr HANDLE [status=N] [acquire=tcp|rtp|cooked:N] [KEY=VALUE...]
//                                          set the attributes, or read them back
//   proto list | proto get NAME | proto set HANDLE on|off
//   netif name INDEX | netif id NAME
//   attr set [user=U password=P domain=D ca=CA] [KEY=VALUE...] | attr get
// A handle argument may be @sN or @fN: the N-th session or flow (from 1) this
// run created, so that a script need not know the service's numbers.
// The password goes to the library only; nothing prints it.
#include "../Commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Turns the words of one command line into calls on the qmx library and prints what each call
// returned. run picks a handler by the command word, and a handler that returns false for words it
// cannot use makes run print the usage line. Handles from successful creations go into two lists,
// which number reads when a later command names @sN or @fN, so a script has to create before it
// refers. Attributes, maps, lists and credentials live only for the one command that made them and
// are freed on its way out.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::printf("mediaclient: ");
    std::vprintf(fmt, ap);
    std::printf("\n");
    // Flushed for each line, so that a reader on a pipe sees the result before the next command,
    // which may block, starts.
    std::fflush(stdout);
    va_end(ap);
}

// Handles in order of creation, successful ones only. Entries are not taken out on destroy, so @s2
// stays the second session created even when the first is gone.
std::vector<uint64_t> createdSessions, createdFlows;

// Yields 0 for anything it cannot resolve: @s3 with two sessions made, @s0, or a word that is no
// number. With three sessions made, @s2 reads made[1].
uint64_t number(const std::string& s) {
    if (s.size() > 2 && s[0] == '@' && (s[1] == 's' || s[1] == 'f')) {
        const std::vector<uint64_t>& made = s[1] == 's' ? createdSessions : createdFlows;
        const size_t n = std::strtoul(s.c_str() + 2, nullptr, 10);
        return n >= 1 && n <= made.size() ? made[n - 1] : 0;
    }
    // Base 0 takes the prefixes of C, so 0x10 is 16 and 010 is 8.
    return std::strtoull(s.c_str(), nullptr, 0);
}

// Takes literal addresses only and resolves no host names; IPv4 is tried first, then IPv6, and
// false means that neither form fitted. The port goes through atoi and is cut to 16 bits, so a
// word that is no number becomes port 0.
bool address(const std::string& ip, const std::string& port, sockaddr_storage& out) {
    // Clears the whole storage, since the branches below fill in only family, address and port.
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(std::atoi(port.c_str())));
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(std::atoi(port.c_str())));
        return true;
    }
    return false;
}

// Keeps the "?" for a family other than the two below, so an address the library left zeroed
// prints as "? port 0".
std::string addressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "?";
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (a.ss_family == AF_INET) inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    if (a.ss_family == AF_INET6) inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // Reading the port through v4 serves IPv6 as well, because sin_port and sin6_port lie at the
    // same offset.
    return std::string(text) + " port " + std::to_string(ntohs(v4->sin_port));
}

// KEY=VALUE words into a new map (words named in skip stay out).
qmx_map_t* properties(const std::vector<std::string>& args, size_t from,
                      const std::vector<std::string>& skip = std::vector<std::string>()) {
    // The caller owns the returned map and frees it with qmx_map_free. When creation leaves it
    // null, the loop does not run and null is returned.
    qmx_map_t* map = nullptr;
    qmx_map_create(&map);
    for (size_t i = from; map && i < args.size(); ++i) {
        // Splits at the first equals sign, so a=b=c gives the key a and the value b=c. A word
        // without one is passed over silently.
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos) continue;
        const std::string key = args[i].substr(0, eq);
        bool skipped = false;
        // Compares whole keys: skipping status drops status=1 but keeps status2=1.
        for (const std::string& s : skip) skipped = skipped || s == key;
        if (!skipped) printResult("qmx_map_add", qmx_map_add(map, key.c_str(), args[i].substr(eq + 1).c_str()));
    }
    return map;
}

// A null map prints the same empty braces as a map without items.
void printProperties(const char* what, const qmx_map_t* map) {
    std::string text;
    for (uint32_t i = 0; map && i < map->items_count; ++i)
        text += std::string(i ? ", " : "") + reinterpret_cast<const char*>(map->items[i].key) + "=" +
                reinterpret_cast<const char*>(map->items[i].value);
    say("%s properties {%s}", what, text.c_str());
}

// The first matching word wins. An absent key and a key with an empty value both give an empty
// string, so callers cannot tell them apart.
std::string valueOf(const std::vector<std::string>& args, size_t from, const std::string& key) {
    // The equals sign is part of the comparison, so looking for user does not match username=x.
    for (size_t i = from; i < args.size(); ++i)
        if (args[i].compare(0, key.size() + 1, key + "=") == 0) return args[i].substr(key.size() + 1);
    return std::string();
}

bool sessionCommand(const std::vector<std::string>& a) {
    const std::string verb = a.empty() ? "" : a[0];
    // Handled ahead of the size check below, because create is the one verb here that takes no
    // handle.
    if (verb == "create") {
        qmx_session_attr_t* attr = nullptr;
        qmx_session_attr_create(&attr);
        qmx_map_t* map = properties(a, 1);
        qmx_session_attr_set_properties(attr, map);
        qmx_map_free(map);
        qmx_session_handle_t h = 0;
        const int r = qmx_session_create_with_attr(&h, attr);
        qmx_session_attr_free(attr);
        printResult("qmx_session_create_with_attr", r);
        // Only a successful create takes a place in the list: if the first create fails and the
        // second works, the second one is @s1.
        if (r >= 0) {
            createdSessions.push_back(h);
            say("session %llu", static_cast<unsigned long long>(h));
        }
        return true;
    }
    if (a.size() < 2) return false;
    const uint64_t h = number(a[1]);
    if (verb == "start") {
        printResult("qmx_session_start", qmx_session_start(h));
    } else if (verb == "end") {
        printResult("qmx_session_end", qmx_session_end(h));
    } else if (verb == "destroy") {
        printResult("qmx_session_destroy", qmx_session_destroy(h));
    } else if (verb == "flows") {
        qmx_flow_list_t* list = nullptr;
        const int r = qmx_session_get_flows(h, &list);
        printResult("qmx_session_get_flows", r);
        std::string text;
        // Tests list as well as the count, so a failed call that leaves it null gives an empty
        // text instead of a crash.
        for (uint32_t i = 0; list && i < list->handles_count; ++i)
            text += (i ? " " : "") + std::to_string(list->handles[i]);
        if (r >= 0) say("flows [%s]", text.c_str());
        qmx_flow_list_free(list);
    } else if (verb == "attr") {
        // The number of words alone chooses between writing and reading. A third word without an
        // equals sign still means writing, then with an empty map.
        if (a.size() > 2) {
            qmx_session_attr_t* attr = nullptr;
            qmx_session_attr_create(&attr);
            qmx_map_t* map = properties(a, 2);
            qmx_session_attr_set_properties(attr, map);
            qmx_map_free(map);
            printResult("qmx_session_set_attr", qmx_session_set_attr(h, attr));
            qmx_session_attr_free(attr);
        } else {
            qmx_session_attr_t* attr = nullptr;
            const int r = qmx_session_get_attr(h, &attr);
            printResult("qmx_session_get_attr", r);
            // Depends on the returned pointer and not on r, so nothing is read through a null
            // attribute.
            if (attr) printProperties("session", &attr->properties);
            qmx_session_attr_free(attr);
        }
    } else {
        return false;
    }
    return true;
}

bool flowCommand(const std::vector<std::string>& a) {
    const std::string verb = a.empty() ? "" : a[0];
    if (verb == "create" || verb == "view") {
        sockaddr_storage local, remote;
        if (a.size() < 7 || !address(a[3], a[4], local) || !address(a[5], a[6], remote)) return false;
        // Any word but tcp and udp is read as a number and cast unchecked, so other protocols can
        // be asked for by value; a word that is no number becomes 0.
        const qmx_ip_protocol_t p = a[2] == "tcp"   ? QMX_IP_PROTOCOL_TCP
                                    : a[2] == "udp" ? QMX_IP_PROTOCOL_UDP
                                                    : static_cast<qmx_ip_protocol_t>(number(a[2]));
        qmx_flow_handle_t h = 0;
        const int r = verb == "create" ? qmx_flow_create(number(a[1]), &local, &remote, p, &h)
                                       : qmx_flow_view_create(number(a[1]), &local, &remote, p, &h);
        printResult(verb == "create" ? "qmx_flow_create" : "qmx_flow_view_create", r);
        if (r >= 0) {
            // Flows and views share one list, so @fN counts both: a create followed by a view
            // makes the view @f2.
            createdFlows.push_back(h);
            say("flow %llu", static_cast<unsigned long long>(h));
        }
        return true;
    }
    if (a.size() < 2) return false;
    const uint64_t h = number(a[1]);
    if (verb == "destroy") {
        printResult("qmx_flow_destroy", qmx_flow_destroy(h));
    } else if (verb == "5tuple") {
        // Zeroed first, so that addressText prints "?" for an end the library does not fill in.
        sockaddr_storage local{}, remote{};
        qmx_ip_protocol_t p{};
        const int r = qmx_flow_get_5tuple(h, &local, &remote, &p);
        printResult("qmx_flow_get_5tuple", r);
        if (r >= 0)
            say("5-tuple %s -> %s protocol %u", addressText(local).c_str(), addressText(remote).c_str(), unsigned(p));
    } else if (verb == "session") {
        qmx_session_handle_t s = 0;
        const int r = qmx_flow_get_session(h, &s);
        printResult("qmx_flow_get_session", r);
        if (r >= 0) say("session %llu", static_cast<unsigned long long>(s));
    } else if (verb == "attr") {
        if (a.size() > 2) {
            qmx_flow_attr_t* attr = nullptr;
            qmx_flow_attr_create(&attr);
            // These two words steer separate setters and are therefore named again in the skip
            // list below, which keeps them out of the properties.
            const std::string status = valueOf(a, 2, "status"), acquire = valueOf(a, 2, "acquire");
            // Without a status word the setter is not called at all, so the new attribute keeps
            // the status it was created with.
            if (!status.empty())
                printResult("qmx_flow_set_status",
                            qmx_flow_set_status(attr, static_cast<qmx_flow_status_t>(number(status))));
            if (acquire == "tcp") printResult("qmx_flow_set_attr_tcp_raw", qmx_flow_set_attr_tcp_raw(attr));
            if (acquire == "rtp") printResult("qmx_flow_set_attr_rtp_raw", qmx_flow_set_attr_rtp_raw(attr));
            // For cooked:20 the first seven characters match and substr(7) leaves 20 as the
            // argument, cut to 16 bits. An acquire word that fits none of the three forms sets
            // nothing and prints nothing.
            if (acquire.compare(0, 7, "cooked:") == 0)
                printResult("qmx_flow_set_attr_rtp_cooked",
                            qmx_flow_set_attr_rtp_cooked(attr, uint16_t(number(acquire.substr(7)))));
            qmx_map_t* map = properties(a, 2, {"status", "acquire"});
            qmx_flow_attr_set_properties(attr, map);
            qmx_map_free(map);
            // The calls above fill only the local attribute; this one applies it to the flow, so
            // it has to come last.
            printResult("qmx_flow_set_attr", qmx_flow_set_attr(h, attr));
            qmx_flow_attr_free(attr);
        } else {
            qmx_flow_attr_t* attr = nullptr;
            const int r = qmx_flow_get_attr(h, &attr);
            printResult("qmx_flow_get_attr", r);
            if (attr) {
                qmx_flow_status_t st{};
                qmx_flow_get_status(attr, &st);
                uint16_t interval = 0;
                // A result other than 0 means there is no interval to show, and a dash is printed
                // instead.
                const bool cooked = qmx_flow_get_attr_acquisition_interval(attr, &interval) == 0;
                // The temporary string from to_string lives until the whole say call has ended, so
                // its c_str stays valid while printing.
                say("flow status %u acquisition %u interval %s", unsigned(st),
                    unsigned(qmx_flow_get_attr_acquisition_type(attr)),
                    cooked ? std::to_string(interval).c_str() : "-");
                printProperties("flow", &attr->properties);
            }
            qmx_flow_attr_free(attr);
        }
    } else {
        return false;
    }
    return true;
}

bool protoCommand(const std::vector<std::string>& a) {
    const std::string verb = a.empty() ? "" : a[0];
    if (verb == "list") {
        qmx_proto_list_t* list = nullptr;
        printResult("qmx_proto_get_all", qmx_proto_get_all(&list));
        // Guards against a list left null by a failed call, and below against a protocol without a
        // name, which printf must not be given as %s.
        for (uint32_t i = 0; list && i < list->protos_count; ++i)
            say("protocol %s handle %llu %s", list->protos[i].name ? list->protos[i].name : "(none)",
                static_cast<unsigned long long>(list->protos[i].handle),
                list->protos[i].status == QMX_PROTO_ENABLED ? "on" : "off");
        qmx_proto_list_free(list);
    } else if (verb == "get" && a.size() > 1) {
        qmx_proto_t* p = nullptr;
        printResult("qmx_proto_get_by_name", qmx_proto_get_by_name(a[1].c_str(), &p));
        if (p)
            say("protocol %s handle %llu %s", p->name, static_cast<unsigned long long>(p->handle),
                p->status == QMX_PROTO_ENABLED ? "on" : "off");
        qmx_proto_free(p);
    } else if (verb == "set" && a.size() > 2) {
        // Only the exact word on enables; off, On or a misspelling all disable.
        printResult("qmx_proto_set_status", qmx_proto_set_status(number(a[1]), a[2] == "on"));
    } else {
        return false;
    }
    return true;
}

bool netifCommand(const std::vector<std::string>& a) {
    // Both verbs need one argument, so the check can stand before either is looked at.
    if (a.size() < 2) return false;
    if (a[0] == "name") {
        char* name = nullptr;
        printResult("qmx_netif_id_to_name", qmx_netif_id_to_name(number(a[1]), &name));
        if (name) say("interface %s is %s", a[1].c_str(), name);
        // The name is handed over as malloc memory for the caller to release; free accepts the
        // null left by a failed lookup.
        std::free(name);
    } else if (a[0] == "id") {
        uint64_t index = 0;
        const int r = qmx_netif_name_to_id(a[1].c_str(), &index);
        printResult("qmx_netif_name_to_id", r);
        // Tests for exactly 0, unlike the session and flow calls, where any result from 0 up
        // counts as success.
        if (r == 0) say("interface %s has index %llu", a[1].c_str(), static_cast<unsigned long long>(index));
    } else {
        return false;
    }
    return true;
}

bool attrCommand(const std::vector<std::string>& a) {
    const std::string verb = a.empty() ? "" : a[0];
    if (verb == "set") {
        qmx_client_attr_t* attr = nullptr;
        qmx_client_attr_create(&attr);
        // Keeps the four credential words out of the property map, so the password does not become
        // a client property that printProperties would show.
        qmx_map_t* map = properties(a, 1, {"user", "password", "domain", "ca"});
        printResult("qmx_client_attr_set_properties", qmx_client_attr_set_properties(attr, map));
        qmx_map_free(map);
        const std::string user = valueOf(a, 1, "user");
        // The user name decides whether credentials are made at all; without it, password, domain
        // and ca are ignored silently.
        if (!user.empty()) {
            // An absent ca is passed as a null pointer, whereas an absent domain or password is
            // passed as an empty string.
            const std::string ca = valueOf(a, 1, "ca");
            qmx_credentials_t* creds = nullptr;
            printResult("qmx_credentials_create_userpass",
                        qmx_credentials_create_userpass(&creds, valueOf(a, 1, "domain").c_str(),
                                                        ca.empty() ? nullptr : ca.c_str(), user.c_str(),
                                                        valueOf(a, 1, "password").c_str()));
            if (creds) printResult("qmx_client_attr_set_credentials", qmx_client_attr_set_credentials(attr, creds));
            qmx_credentials_free(creds);
        }
        // Sent last, when both properties and credentials are in the attribute, and also when no
        // credentials were given.
        printResult("qmx_client_set_attr", qmx_client_set_attr(attr));
        qmx_client_attr_free(attr);
    } else if (verb == "get") {
        qmx_client_attr_t* attr = nullptr;
        printResult("qmx_client_get_attr", qmx_client_get_attr(&attr));
        if (attr) {
            printProperties("client", &attr->properties);
            qmx_credentials_t* creds = nullptr;
            if (qmx_client_attr_get_credentials(attr, &creds) == 0) {
                // Each starts as null, so a getter that fails shows as a dash and the frees below
                // have nothing to do for it.
                char *domain = nullptr, *user = nullptr, *ca = nullptr;
                qmx_credentials_get_domain(creds, &domain);
                qmx_credentials_get_username(creds, &user);
                qmx_credentials_get_trustedCA(creds, &ca);
                // The password is not even fetched; the text in its place is fixed.
                say("credentials domain %s user %s trusted CA %s password (hidden)", domain ? domain : "-",
                    user ? user : "-", ca ? ca : "-");
                std::free(domain);
                std::free(user);
                std::free(ca);
            }
            qmx_credentials_free(creds);
        }
        qmx_client_attr_free(attr);
    } else {
        return false;
    }
    return true;
}

// Returns whether the command word belongs to this family, not whether it worked. "netif name"
// without an index prints the usage line and still returns true, which stops the caller from
// offering the line to other families.
bool run(const std::string& cmd, const std::vector<std::string>& args) {
    bool known = true, done = false;
    if (cmd == "session") done = sessionCommand(args);
    else if (cmd == "flow") done = flowCommand(args);
    else if (cmd == "proto") done = protoCommand(args);
    else if (cmd == "netif") done = netifCommand(args);
    else if (cmd == "attr") done = attrCommand(args);
    else known = false;
    if (known && !done) say("usage: see the head of families/session.cpp for %s", cmd.c_str());
    return known;
}

// Claims only destroyed flows. False leaves the event to the next family or to the plain line of
// PrintingHandler.
bool printEvent(const qmx_event_notification_t& n) {
    if (n.event != QMX_EVENT_FLOW_DESTROYED) return false;
    // The handle is a pointer inside the notification and may be null, so it is tested before it
    // is read.
    if (n.u.handle)
        say("event %s flow %llu", qmx_strevent(n.event), static_cast<unsigned long long>(*n.u.handle));
    else
        say("event %s without its flow", qmx_strevent(n.event));
    return true;
}

// Nothing refers to this object again; constructing it is its whole use.
CommandRegistrar registrar({run, printEvent});

}  // namespace

// Stands outside the unnamed namespace so that other files can accept @sN and @fN too. They get
// the same 0 for a reference that does not resolve.
uint64_t sessionFamilyHandle(const std::string& arg) { return number(arg); }
