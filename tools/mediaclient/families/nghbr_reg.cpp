// Neighbours, endpoint and application information, locations and
// registration between applications:
//   nghbr list | nghbr if NETIF           neighbours, all or on one interface
//   nghbr endpoint [CHASSIS MODEL SWREV]  reads, or sets, the endpoint information
//   nghbr app NAME | nghbr app send       starts, or sends, the application information
//   nghbr subapp TYPE VLAN PRIO DSCP [tagged] [unknown]   adds a sub-application
//   nghbr tlv [PROTO TAG HEX]             reads, or sets, one application TLV
//   nghbr snmp OID ADDR...                sets the SNMP information (OID as 1.3.6...)
//   location all | location best
//   reg events pull|push                  the family's handlers (neighbours, locations,
//                                         registration) through their setters, then enable
//   reg serve TYPE...                     the service types this application serves
//   reg request TYPE ADDR:PORT [nghbr] [loc] [data=TEXT]
//   reg respond [TYPE] | reg redirect ADDR:PORT... | reg terminate   answer the last request
//   reg cancel | reg close                cancel or close the last request sent (close:
//                                         the last one served when none was sent)
#include "../Commands.h"

#include "qmx/event_attr.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Maps a null string to "(null)", so it can go straight to %s, which needs a valid pointer. The
// cast is there because the library's strings are unsigned char.
const char* str(const unsigned char* s) { return s ? reinterpret_cast<const char*>(s) : "(null)"; }

std::string address(const qmx_netaddr_t& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in->sin6_port));
    }
    return "none";
}

bool parseAddress(const std::string& text, qmx_netaddr_t& out) {
    std::memset(&out, 0, sizeof out);
    const size_t colon = text.rfind(':');
    const std::string host = text.substr(0, colon);
    const int port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return false;
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

void printNghbr(const char* prefix, const qmx_nghbr_t& n) {
    std::printf("mediaclient: %sneighbour %s on interface %llu address %s mtu %u change 0x%x\n", prefix,
                str(n.chassis_name), static_cast<unsigned long long>(n.netif_id), address(n.net_addr).c_str(), n.mtu,
                n.change_mask);
}

void printLocation(const char* prefix, const qmx_location_t& l) {
    std::printf("mediaclient: %slocation \"%s\" interface %llu", prefix, str(l.string),
                static_cast<unsigned long long>(l.netif_id));
    // The civic and geospatial parts are optional and printed only when present. %.2s reads at
    // most two characters, so country_code needs no terminator.
    if (l.civic) std::printf(" civic %.2s", l.civic->country_code);
    if (l.geospatial) std::printf(" geo %.4f %.4f", l.geospatial->latitude, l.geospatial->longitude);
    std::printf("\n");
}

// Zero means nothing was sent yet, which "reg close" uses to choose its side. It changes only when
// a request is accepted, so it survives later failed requests. Both handles are atomic, so
// handlers and commands may touch them from different threads.
std::atomic<uint64_t> lastSent{0};    // the last request handle this application sent
std::atomic<uint64_t> lastServed{0};  // the last request handle it received as a server

// Serves both as the registered handler and as the printer that printEvent calls. A null payload
// still prints the event name. The flush makes the line appear at once even when stdout is a pipe
// or a file.
void onNghbr(qmx_event_t e, qmx_nghbr_t* n, qmx_event_ctx) {
    std::printf("mediaclient: event %s\n", qmx_strevent(e));
    if (n) printNghbr("", *n);
    std::fflush(stdout);
}

void onLocation(qmx_event_t e, qmx_location_t* l, qmx_event_ctx) {
    std::printf("mediaclient: event %s\n", qmx_strevent(e));
    if (l) printLocation("", *l);
    std::fflush(stdout);
}

// Reads a without a check, so it must not be null; printEvent tests the payload before it calls
// here. The line ends with the word "redirects" when the response carries no addresses.
void onResponse(qmx_event_t e, qmx_reg_response_clt_attr_t* a, int32_t error, qmx_event_ctx) {
    std::printf("mediaclient: event %s handle %llu type %u error %d data %u bytes redirects", qmx_strevent(e),
                static_cast<unsigned long long>(a->request_handle), static_cast<unsigned>(a->type), error,
                a->app_data.len);
    for (uint32_t i = 0; i < a->redirects.addrs_count; ++i) std::printf(" %s", address(a->redirects.addrs[i]).c_str());
    std::printf("\n");
    std::fflush(stdout);
}

void onRequest(qmx_event_t e, qmx_reg_request_srv_attr_t* a, int32_t error, qmx_event_ctx) {
    // Stored before anything is printed, so whoever reacts to the output with "reg respond"
    // already finds this handle. Each new request replaces it, so the answering commands reach
    // only the newest one.
    lastServed = a->request_handle;
    std::printf("mediaclient: event %s handle %llu type %s error %d neighbours %u locations %u data %u bytes\n",
                qmx_strevent(e), static_cast<unsigned long long>(a->request_handle), str(a->service_type), error,
                a->neighbors.nghbrs_count, a->locations.locs_count, a->app_data.len);
    for (uint32_t i = 0; i < a->neighbors.nghbrs_count; ++i) printNghbr("  ", a->neighbors.nghbrs[i]);
    for (uint32_t i = 0; i < a->locations.locs_count; ++i) printLocation("  ", a->locations.locs[i]);
    std::fflush(stdout);
}

// Only reports the cancellation: lastServed keeps its value, whichever handle was cancelled.
void onCancel(qmx_event_t e, qmx_reg_cancel_srv_attr_t* a, int32_t error, qmx_event_ctx) {
    std::printf("mediaclient: event %s handle %llu error %d data %u bytes\n", qmx_strevent(e),
                static_cast<unsigned long long>(a->request_handle), error, a->app_data.len);
    std::fflush(stdout);
}

void onConnection(qmx_event_t e, qmx_reg_connection_attr_t* a, int32_t error, qmx_event_ctx) {
    std::printf("mediaclient: event %s handle %llu error %d\n", qmx_strevent(e),
                static_cast<unsigned long long>(a->request_handle), error);
    std::fflush(stdout);
}

void onDaemonGone(qmx_event_ctx) {
    // This handler type passes no event value, so the constant supplies the name.
    std::printf("mediaclient: event %s\n", qmx_strevent(QMX_EVENT_DAEMON_GONE));
    std::fflush(stdout);
}

// Built up over several commands: "app NAME" creates it, each "subapp" adds to it and "app send"
// passes it on. It is null until the first "app NAME".
qmx_app_info_t* pendingApp = nullptr;
// Kept beyond the command that creates it; the next "reg events" or the end of the program frees
// it.
qmx_event_attr_t familyAttr = nullptr;

// What the commands kept goes with the program.
struct Kept {
    ~Kept() {
        qmx_app_info_free(pendingApp);
        qmx_event_attr_free(familyAttr);
    }
} kept;

// Returns true on every path, even after an error or the usage text, because true means the
// command belongs to this family, not that it worked. Library results are shown through
// printResult instead.
bool runNghbr(const std::vector<std::string>& a) {
    const std::string sub = a.empty() ? "" : a[0];
    if (sub == "list" || (sub == "if" && a.size() > 1)) {
        qmx_nghbr_list_t* list = nullptr;
        // a[1] is read only for "if", whose size was checked above. Base 0 lets the interface be
        // given as decimal or as hex, so 16 and 0x10 name the same one.
        const int r = sub == "list" ? qmx_nghbr_get_all(&list)
                                    : qmx_nghbr_get_by_if(std::strtoull(a[1].c_str(), nullptr, 0), &list);
        printResult(sub == "list" ? "qmx_nghbr_get_all" : "qmx_nghbr_get_by_if", r);
        // The list pointer is tested in the loop condition because it is still null when the call
        // failed without filling it.
        for (uint32_t i = 0; list && i < list->nghbrs_count; ++i) printNghbr("", list->nghbrs[i]);
        qmx_nghbr_list_free(list);
    } else if (sub == "endpoint" && a.size() == 1) {
        qmx_endpoint_info_t* e = nullptr;
        const int r = qmx_nghbr_get_endpoint_info(&e);
        printResult("qmx_nghbr_get_endpoint_info", r);
        if (e)
            std::printf("mediaclient: endpoint %s model %s sw_rev %s\n", str(e->chassis_name),
                        str(e->device_info.model_name), str(e->device_info.sw_rev));
        qmx_endpoint_info_free(e);
    } else if (sub == "endpoint" && a.size() >= 4) {
        qmx_endpoint_info_t* e = nullptr;
        qmx_endpoint_info_create(&e);
        if (!e) return true;
        // The fields get heap copies, not pointers into the arguments, because the whole structure
        // is handed to qmx_endpoint_info_free afterwards.
        e->chassis_name = reinterpret_cast<unsigned char*>(::strdup(a[1].c_str()));
        e->device_info.model_name = reinterpret_cast<unsigned char*>(::strdup(a[2].c_str()));
        e->device_info.sw_rev = reinterpret_cast<unsigned char*>(::strdup(a[3].c_str()));
        printResult("qmx_nghbr_set_endpoint_info", qmx_nghbr_set_endpoint_info(e));
        qmx_endpoint_info_free(e);
    } else if (sub == "app" && a.size() > 1 && a[1] == "send") {
        // Tested before the "app NAME" branch, so "send" cannot be used as an application name.
        // The object is kept after sending, so more sub-applications can be added and the whole
        // sent again.
        printResult("qmx_nghbr_set_app_info", qmx_nghbr_set_app_info(pendingApp));
    } else if (sub == "app" && a.size() > 1) {
        qmx_app_info_free(pendingApp);
        // Cleared before the create call, so if that fails the pointer is null and not one already
        // freed, which the next "app" or the exit cleanup would free a second time.
        pendingApp = nullptr;
        printResult("qmx_app_info_create", qmx_app_info_create(a[1].c_str(), &pendingApp));
    } else if (sub == "subapp" && a.size() >= 5) {
        bool tagged = false, unknown = false;
        // The flags follow the four numbers in any order, and other words are ignored. The |=
        // keeps a flag set once it has been seen.
        for (size_t i = 5; i < a.size(); ++i) {
            tagged |= a[i] == "tagged";
            unknown |= a[i] == "unknown";
        }
        // The library takes the two flags between type and VLAN, unknown first, unlike the command
        // line. "subapp 1 100 5 46 tagged" therefore passes 1, false, true, 100, 5, 46.
        printResult("qmx_nghbr_app_info_add_sub_app",
                    qmx_nghbr_app_info_add_sub_app(pendingApp, static_cast<uint8_t>(std::atoi(a[1].c_str())), unknown,
                                                   tagged, static_cast<uint16_t>(std::atoi(a[2].c_str())),
                                                   static_cast<uint8_t>(std::atoi(a[3].c_str())),
                                                   static_cast<uint8_t>(std::atoi(a[4].c_str()))));
    } else if (sub == "tlv" && a.size() == 1) {
        qmx_app_spec_tlv_list_t* t = nullptr;
        printResult("qmx_nghbr_get_appspec_tlv", qmx_nghbr_get_appspec_tlv(&t));
        for (uint32_t i = 0; t && i < t->tlvs_count; ++i)
            std::printf("mediaclient: tlv protocol %llu tag %u %u bytes\n",
                        static_cast<unsigned long long>(t->tlvs[i].protocol_id), t->tlvs[i].tag, t->tlvs[i].value_len);
        qmx_app_spec_tlv_list_free(t);
    } else if (sub == "tlv" && a.size() >= 4) {
        std::vector<uint8_t> bytes;
        // Takes two hex digits per byte: "0a1b" gives 0x0a and 0x1b. The i + 1 bound keeps each
        // pair complete, so a single digit left at the end is not used.
        for (size_t i = 0; i + 1 < a[3].size(); i += 2) bytes.push_back(uint8_t(std::strtoul(a[3].substr(i, 2).c_str(), nullptr, 16)));
        qmx_app_spec_tlv_t tlv{};
        tlv.protocol_id = std::strtoull(a[1].c_str(), nullptr, 0);
        tlv.tag = static_cast<uint16_t>(std::atoi(a[2].c_str()));
        tlv.value_len = static_cast<uint32_t>(bytes.size());
        tlv.value = bytes.data();
        // A list of one that points at the local tlv, whose value points into bytes. Nothing here
        // is heap-owned by the list, so it must not go to qmx_app_spec_tlv_list_free.
        qmx_app_spec_tlv_list_t list{1, &tlv};
        printResult("qmx_nghbr_set_appspec_tlv", qmx_nghbr_set_appspec_tlv(&list));
    } else if (sub == "snmp" && a.size() >= 2) {
        std::vector<uint32_t> oid;
        for (const char* p = a[1].c_str(); *p;) {
            char* end = nullptr;
            oid.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
            // Steps over a dot, or stays where the number ended. For "1.3.6" p moves to "3.6",
            // then "6", then the end, giving 1, 3, 6. If p did not move past a dot and text
            // remains, the break below stops the loop, which would otherwise never end on a stray
            // character.
            p = *end == '.' ? end + 1 : end;
            if (end == p && *p) break;
        }
        std::vector<qmx_netaddr_t> addrs;
        for (size_t i = 2; i < a.size(); ++i) {
            qmx_netaddr_t n;
            // Text that is not an IPv4 address is left out and the rest are still sent, so
            // addrs_count can be lower than the number of arguments.
            if (parseAddress(a[i], n)) addrs.push_back(n);
        }
        qmx_nghbr_snmp_info_t s{};
        s.sysObjectId.subs_count = static_cast<uint32_t>(oid.size());
        // Borrows the vector's storage, so oid and addrs must stay alive and unchanged until the
        // set call returns.
        s.sysObjectId.subs = oid.data();
        s.addresses.addrs_count = static_cast<uint32_t>(addrs.size());
        s.addresses.addrs = addrs.data();
        printResult("qmx_nghbr_set_snmp_info", qmx_nghbr_set_snmp_info(&s));
    } else {
        std::printf("mediaclient: nghbr list|if NETIF|endpoint [CHASSIS MODEL SWREV]|app NAME|app send|"
                    "subapp TYPE VLAN PRIO DSCP|tlv [PROTO TAG HEX]|snmp OID ADDR...\n");
    }
    return true;
}

bool runLocation(const std::vector<std::string>& a) {
    if (!a.empty() && a[0] == "all") {
        qmx_location_list_t* list = nullptr;
        printResult("qmx_location_get_all", qmx_location_get_all(&list));
        for (uint32_t i = 0; list && i < list->locs_count; ++i) printLocation("", list->locs[i]);
        qmx_location_list_free(list);
    } else if (!a.empty() && a[0] == "best") {
        qmx_location_t* best = nullptr;
        printResult("qmx_location_get_best", qmx_location_get_best(&best));
        // The pointer decides, not the result code: nothing more is printed when no location was
        // handed back.
        if (best) printLocation("best ", *best);
        qmx_location_free(best);
    } else {
        std::printf("mediaclient: location all|best\n");
    }
    return true;
}

// Shared by respond, redirect and terminate. Returns the create error if there is no response
// object to send, otherwise the result of the send; the result of setting redirects is only
// printed.
int respondTo(uint64_t handle, qmx_reg_response_type_t type, const std::vector<std::string>& redirects, bool terminate) {
    qmx_reg_response_attr_t* resp = nullptr;
    int r = qmx_reg_response_attr_create(&resp, handle, type);
    if (r != 0) return r;
    std::vector<qmx_netaddr_t> addrs;
    for (const std::string& s : redirects) {
        qmx_netaddr_t n;
        if (parseAddress(s, n)) addrs.push_back(n);
    }
    // Redirects are set only when at least one address parsed; respond and terminate pass an empty
    // list and skip this.
    if (!addrs.empty()) {
        qmx_netaddr_list_t list{static_cast<uint32_t>(addrs.size()), addrs.data()};
        printResult("qmx_reg_response_attr_set_redirects", qmx_reg_response_attr_set_redirects(resp, &list));
    }
    // The flag chooses the call, while the type was already fixed when the response was created,
    // so callers must pass a matching pair.
    r = terminate ? qmx_reg_terminate(resp) : qmx_reg_respond(resp);
    qmx_reg_response_attr_free(resp);
    return r;
}

bool runReg(const std::vector<std::string>& a) {
    const std::string sub = a.empty() ? "" : a[0];
    if (sub == "events" && a.size() > 1) {
        qmx_event_attr_free(familyAttr);
        // Cleared so that a failed create leaves null, which the check below and the exit cleanup
        // rely on.
        familyAttr = nullptr;
        printResult("qmx_event_attr_create", qmx_event_attr_create(&familyAttr));
        if (!familyAttr) return true;
        // Any word other than "pull" selects push.
        qmx_event_attr_dispatch_mode_set(familyAttr, a[1] == "pull" ? QMX_EVENT_DISPATCH_PULL : QMX_EVENT_DISPATCH_PUSH);
        // All handlers and the dispatch mode are put on the attribute first, and qmx_event_enable
        // receives it complete as the last step.
        qmx_event_attr_daemon_gone_handler_set(familyAttr, &onDaemonGone);
        qmx_event_attr_nghbr_handler_set(familyAttr, &onNghbr);
        qmx_event_attr_location_handler_set(familyAttr, &onLocation);
        qmx_event_attr_reg_resp_handler_set(familyAttr, &onResponse);
        qmx_event_attr_reg_cancel_handler_set(familyAttr, &onCancel);
        qmx_event_attr_reg_connection_handler_set(familyAttr, &onConnection);
        printResult("qmx_event_attr_reg_request_handler_set",
                    qmx_event_attr_reg_request_handler_set(familyAttr, &onRequest));
        printResult("qmx_event_enable", qmx_event_enable(familyAttr));
    } else if (sub == "serve" && a.size() > 1) {
        std::vector<unsigned char*> texts;
        for (size_t i = 1; i < a.size(); ++i)
            texts.push_back(reinterpret_cast<unsigned char*>(const_cast<char*>(a[i].c_str())));
        // The entries point into the argument strings, so the list is valid only during this
        // command. The const_cast above is needed only because the list type holds non-const
        // pointers.
        qmx_string_list_t list{static_cast<uint32_t>(texts.size()), texts.data()};
        printResult("qmx_reg_register_service_types", qmx_reg_register_service_types(&list));
    } else if (sub == "request" && a.size() >= 3) {
        qmx_netaddr_t dest;
        // Parsed before the request object is created, so this early return has nothing to free.
        if (!parseAddress(a[2], dest)) {
            std::printf("mediaclient: not an address: %s\n", a[2].c_str());
            return true;
        }
        qmx_reg_request_attr_t* req = nullptr;
        printResult("qmx_reg_request_attr_create", qmx_reg_request_attr_create(&req, a[1].c_str(), &dest));
        if (!req) return true;
        for (size_t i = 3; i < a.size(); ++i) {
            if (a[i] == "nghbr") qmx_reg_request_attr_set_send_nghbr(req, 1);
            if (a[i] == "loc") qmx_reg_request_attr_set_send_loc(req, 1);
            // compare limits itself to the word's length, so words shorter than five characters
            // are simply unequal. "data=hello" has 10 characters, giving a length of 10 - 5 = 5
            // and a pointer to the "h"; the terminator is not counted.
            if (a[i].compare(0, 5, "data=") == 0) {
                qmx_buff_val_t data{static_cast<uint32_t>(a[i].size() - 5),
                                    reinterpret_cast<uint8_t*>(const_cast<char*>(a[i].c_str() + 5))};
                qmx_reg_request_attr_set_app_data(req, &data);
            }
        }
        uint64_t handle = 0;
        const int r = qmx_reg_request(req, &handle);
        printResult("qmx_reg_request", r);
        std::printf("mediaclient: request handle %llu\n", static_cast<unsigned long long>(handle));
        // A positive result also counts as sent. A negative one keeps the earlier handle, so
        // cancel and close still refer to the last accepted request.
        if (r >= 0) lastSent = handle;
        qmx_reg_request_attr_free(req);
    } else if (sub == "respond") {
        // A missing TYPE, or one that is not a number, becomes 0.
        const auto type = static_cast<qmx_reg_response_type_t>(a.size() > 1 ? std::atoi(a[1].c_str()) : 0);
        printResult("qmx_reg_respond", respondTo(lastServed, type, {}, false));
    } else if (sub == "redirect" && a.size() > 1) {
        // A redirect is an ordinary respond call with the redirect type plus addresses, which is
        // why it prints the same function name as "respond".
        printResult("qmx_reg_respond",
                    respondTo(lastServed, QMX_REG_REDIRECT, std::vector<std::string>(a.begin() + 1, a.end()), false));
    } else if (sub == "terminate") {
        printResult("qmx_reg_terminate", respondTo(lastServed, QMX_REG_TERMINATE, {}, true));
    } else if (sub == "cancel") {
        qmx_reg_cancel_attr_t* c = nullptr;
        // The cancel object carries the handle, so lastSent is read here and a later request does
        // not affect it.
        qmx_reg_cancel_attr_create(&c, lastSent);
        printResult("qmx_reg_cancel", qmx_reg_cancel(c));
        qmx_reg_cancel_attr_free(c);
    } else if (sub == "close") {
        // A nonzero lastSent takes priority: an application that has both sent and served closes
        // its client side here.
        if (lastSent) printResult("qmx_reg_client_close", qmx_reg_client_close(lastSent));
        else printResult("qmx_reg_server_close", qmx_reg_server_close(lastServed));
    } else {
        std::printf("mediaclient: reg events pull|push|serve TYPE...|request TYPE ADDR:PORT [nghbr] [loc] "
                    "[data=TEXT]|respond [TYPE]|redirect ADDR:PORT...|terminate|cancel|close\n");
    }
    return true;
}

// Returns false only for a command name outside this family; for its own three names the result is
// true.
bool run(const std::string& cmd, const std::vector<std::string>& args) {
    if (cmd == "nghbr") return runNghbr(args);
    if (cmd == "location") return runLocation(args);
    if (cmd == "reg") return runReg(args);
    return false;
}

// The same events when the plain "events" command subscribed to them.
bool printEvent(const qmx_event_notification_t& n) {
    // The handlers require a context but ignore it, so an empty one will do.
    const qmx_event_ctx none{};
    switch (n.event) {
    case QMX_EVENT_NGHBR_ARRIVED:
    case QMX_EVENT_NGHBR_CHANGED:
    case QMX_EVENT_NGHBR_DEPARTED:
        // The pointer is passed unchecked because onNghbr tests it; the same goes for onLocation
        // below.
        onNghbr(n.event, n.u.nghbr, none);
        return true;
    case QMX_EVENT_BEST_LOCATION_CHANGED:
    case QMX_EVENT_LOCATION_CHANGED:
        onLocation(n.event, n.u.loc, none);
        return true;
    case QMX_EVENT_SR_REG_RESPONSE:
    case QMX_EVENT_SR_REG_TERMINATION:
        // The payload must be checked first, since the address of its attr member is taken. False
        // tells the caller that nothing was printed.
        if (n.u.sr_response) onResponse(n.event, &n.u.sr_response->attr, n.u.sr_response->error, none);
        return n.u.sr_response != nullptr;
    case QMX_EVENT_SR_REG_REQUEST:
        // Going through onRequest also updates lastServed, so "reg respond" works however the
        // event was delivered.
        if (n.u.sr_request) onRequest(n.event, &n.u.sr_request->attr, n.u.sr_request->error, none);
        return n.u.sr_request != nullptr;
    case QMX_EVENT_SR_REG_CANCELLATION:
        if (n.u.sr_cancel) onCancel(n.event, &n.u.sr_cancel->attr, n.u.sr_cancel->error, none);
        return n.u.sr_cancel != nullptr;
    case QMX_EVENT_SR_SERVER_CONNECTION_LOST:
    case QMX_EVENT_SR_CLIENT_CONNECTION_LOST:
        if (n.u.sr_connection_lost)
            onConnection(n.event, &n.u.sr_connection_lost->attr, n.u.sr_connection_lost->error, none);
        return n.u.sr_connection_lost != nullptr;
    default:
        return false;
    }
}

// Built during static initialization, it hands over run for commands and printEvent for
// notifications, the family's two entry points.
const CommandRegistrar registrar(CommandFamily{run, printEvent});

}  // namespace
