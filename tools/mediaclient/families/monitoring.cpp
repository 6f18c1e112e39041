// Monitors, statistics, Pathmark sessions, thresholds and flow metadata:
//   monitor create FLOW PERIOD [FLAGS] | destroy H | list FLOW | flow H | stats H|last [SEQ]
//   setstats FLOW [SSRCS]                   RTP statistics measured here, sent to the service
//   pz session response|inactivity|duration|collect|cache VALUE
//   pz profile none|tcp|rtp | interval S | clock TEXT | dropout N | reorder N | minseq N
//   pz create FLOW | reverse FLOW auto [TIMEOUT_S] | reverse FLOW target IPV4 PORT
//   pz destroy H | status H | report H|last [SEQ]
//   threshold edge MONITOR VARIABLE VALUE FLAG | range MONITOR VARIABLE LOW HIGH
//   threshold hysteresis MONITOR VARIABLE VALUE CLEARING | destroy H
//   md add ID str|u32|u64|u16|u8 VALUE [signal] | set FLOW | get FLOW | clear FLOW
// A handle written "last" is the last one this program was given or told of; a
// flow written @fN is the N-th flow this run created.
#include "../Commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the monitor, setstats, pz, threshold and md commands: each turns its text arguments into
// handles, numbers or a library object, makes the call and prints the result. State at file scope
// links one command to the next: the last handles, the Pathmark session and profile settings that
// "pz create" and "pz reverse" use, and the metadata list that "md add" fills and "md set" sends.
// printEvent writes to the same state, so after a report event "last" means the monitor or session
// that reported. The registrar at the end makes both run and printEvent known to the program.
uint64_t lastMonitor = 0, lastPz = 0, lastThreshold = 0;
// The report numbers used when SEQ is left out. Only printEvent sets them, so they are 0 until a
// report event has been printed.
uint32_t lastReport = 0, lastPzReport = 0;

// "@s1" or "@f2" is looked up among the sessions and flows this run created. Anything else is read
// with base 0, so "16", "0x10" and "020" all give 16, and text that is not a number gives 0.
uint64_t num(const std::string& s) {
    return s.size() > 1 && s[0] == '@' ? sessionFamilyHandle(s) : std::strtoull(s.c_str(), nullptr, 0);
}

// The caller passes the "last" value of the right kind; it is 0 when there has been none yet.
uint64_t handleOf(const std::string& s, uint64_t last) { return s == "last" ? last : num(s); }

void usage(const char* text) {
    std::printf("mediaclient: %s\n", text);
    std::fflush(stdout);
}

// stats_type says which member of the union is filled, so each member is read only behind its own
// test.
void printStats(const qmx_vm_statistics_t& s) {
    std::printf("mediaclient: statistics type %u flow %llu interval %llu..%llu\n", unsigned(s.stats_type),
                static_cast<unsigned long long>(s.flow), static_cast<unsigned long long>(s.interval_start),
                static_cast<unsigned long long>(s.interval_end));
    if (s.stats_type == QMX_VM_STATS_HOST)
        std::printf("mediaclient:   host octets in %llu out %llu\n", static_cast<unsigned long long>(s.u.host.octets_in),
                    static_cast<unsigned long long>(s.u.host.octets_out));
    // The TCP block is a separate pointer that may be null even when the type matches.
    if (s.stats_type == QMX_VM_STATS_FLOW_TCP && s.u.flow_tcp.tcp)
        std::printf("mediaclient:   tcp segs in %llu rtt %u ms\n",
                    static_cast<unsigned long long>(s.u.flow_tcp.tcp->segs_in), s.u.flow_tcp.tcp->rtt_average_ms);
    if (s.stats_type == QMX_VM_STATS_FLOW_RTP)
        for (uint32_t i = 0; i < s.u.flow_rtp.ssrcs_count; ++i) {
            const qmx_vm_stats_rtp_ssrc_t& e = s.u.flow_rtp.ssrcs[i];
            // A source without an RTP block is skipped, and the ones after it are still printed.
            if (!e.rtp) continue;
            std::printf("mediaclient:   ssrc %u packets %llu lost %llu jitter %u us\n", e.ssrc,
                        static_cast<unsigned long long>(e.rtp->pkt_count),
                        static_cast<unsigned long long>(e.rtp->lost_pkt_count), e.rtp->jitter_us);
        }
    std::fflush(stdout);
}

bool monitor(const std::vector<std::string>& a) {
    const std::string sub = a.empty() ? "" : a[0];
    if (sub == "create" && a.size() >= 3) {
        uint64_t h = 0;
        // The library takes the flags before the period, the reverse of the command line: "monitor
        // create @f1 5 1" passes flags 1 and period 5. Flags left out are 0.
        printResult("qmx_vm_create_monitor", qmx_vm_create_monitor(num(a[1]), a.size() > 3 ? uint32_t(num(a[3])) : 0,
                                                                   uint32_t(num(a[2])), &h));
        // h starts at 0 and so stays 0 unless the call fills it in; lastMonitor then keeps its
        // earlier value. The assignment inside the argument both stores and prints the handle.
        if (h) std::printf("mediaclient: monitor %llu\n", static_cast<unsigned long long>(lastMonitor = h));
    } else if (sub == "destroy" && a.size() >= 2) {
        printResult("qmx_vm_destroy_monitor", qmx_vm_destroy_monitor(handleOf(a[1], lastMonitor)));
    } else if (sub == "flow" && a.size() >= 2) {
        uint64_t f = 0;
        const int r = qmx_vm_get_flow(handleOf(a[1], lastMonitor), &f);
        printResult("qmx_vm_get_flow", r);
        if (r == 0) std::printf("mediaclient: flow %llu\n", static_cast<unsigned long long>(f));
    } else if (sub == "list" && a.size() >= 2) {
        qmx_vm_handle_list_t* list = nullptr;
        const int r = qmx_vm_get_monitors(num(a[1]), &list);
        printResult("qmx_vm_get_monitors", r);
        for (uint32_t i = 0; list && i < list->handles_count; ++i)
            std::printf("mediaclient: monitor %llu\n", static_cast<unsigned long long>(list->handles[i]));
        // Frees the list itself; the monitors named in it are not touched.
        qmx_vm_handle_list_free(list);
    } else if (sub == "stats" && a.size() >= 2) {
        // lastReport belongs to whichever monitor reported last, so give SEQ when asking about a
        // different one.
        const uint32_t seq = a.size() > 2 ? uint32_t(num(a[2])) : lastReport;
        qmx_vm_statistics_t* s = nullptr;
        const int r = qmx_vm_get_stats(handleOf(a[1], lastMonitor), seq, &s);
        printResult("qmx_vm_get_stats", r);
        if (r == 0 && s) printStats(*s);
        qmx_vm_statistics_free(s);
    } else {
        usage("monitor create FLOW PERIOD [FLAGS] | destroy H | list FLOW | flow H | stats H|last [SEQ]");
    }
    return true;
}

// Sends made-up RTP statistics for a flow, with SSRCS sources, or one if the number is left out.
bool setstats(const std::vector<std::string>& a) {
    if (a.empty()) {
        usage("setstats FLOW [SSRCS]");
        return true;
    }
    qmx_vm_statistics_t* s = nullptr;
    // A failed create ends the command without a result line.
    if (qmx_vm_statistics_create(QMX_VM_STATS_FLOW_RTP, &s) != 0) return true;
    s->flow = num(a[0]);
    const uint32_t n = a.size() > 1 ? uint32_t(num(a[1])) : 1;
    qmx_vm_statistics_resize_rtp_ssrcs(s, n);
    // Bounded by the count in the structure, not by n, so the loop stays inside the array even if
    // the resize did not give the size asked for.
    for (uint32_t i = 0; i < s->u.flow_rtp.ssrcs_count; ++i) {
        // The values differ by index so that sources can be told apart: with two, the SSRCs are
        // 7000 and 7001, the packet counts 500 and 501, the jitters 1200 and 1201.
        s->u.flow_rtp.ssrcs[i].ssrc = 7000 + i;
        if (s->u.flow_rtp.ssrcs[i].rtp) {
            s->u.flow_rtp.ssrcs[i].rtp->pkt_count = 500 + i;
            s->u.flow_rtp.ssrcs[i].rtp->jitter_us = 1200 + i;
        }
    }
    printResult("qmx_vm_set_stats", qmx_vm_set_stats(s));
    qmx_vm_statistics_free(s);
    return true;
}

// Made by the first pz command and kept for the whole run, so "pz session" settings add up and
// apply to the sessions created after them.
qmx_pz_session_conf_t* session = nullptr;
// Null until a "pz profile" command other than "none" is given; null is then passed on when a
// session is created.
qmx_pz_profile_conf_t* profile = nullptr;

// Settings are gathered over several commands: "pz session" and "pz profile" change the two
// objects above, and a later create or reverse hands them to the library.
bool pz(const std::vector<std::string>& a) {
    const std::string sub = a.empty() ? "" : a[0];
    if (!session) qmx_pz_session_conf_create(&session);
    if (sub == "session" && a.size() >= 3) {
        const uint32_t v = uint32_t(num(a[2]));
        const std::string& k = a[1];
        // An unknown setting name matches none of the branches, so this value is what gets
        // printed.
        int r = QMX_ERR_INVALID_PARAMETER;
        if (k == "response") r = qmx_pz_set_response_timeout_s(session, v);
        else if (k == "inactivity") r = qmx_pz_set_inactivity_timeout_s(session, v);
        else if (k == "duration") r = qmx_pz_set_session_duration_s(session, v);
        else if (k == "collect") r = qmx_pz_set_collect_period_s(session, v);
        else if (k == "cache") r = qmx_pz_set_pz_report_cache_size(session, v);
        printResult("pz session " + k, r);
    } else if (sub == "profile" && a.size() >= 2) {
        const std::string& k = a[1];
        if (k == "none") {
            qmx_pz_profile_conf_free(profile);
            // Has to be null after the free: the next create passes this pointer on, and the next
            // profile setting makes a new object only when it is null.
            profile = nullptr;
            return true;
        }
        if (!profile && qmx_pz_profile_conf_create(&profile) != 0) return true;
        // The two types take no value, so they are dealt with before the check for a third
        // argument.
        if (k == "tcp" || k == "rtp") {
            printResult("qmx_pz_set_profile_type",
                        qmx_pz_set_profile_type(profile, k == "tcp" ? QMX_PZ_PROFILE_VM_TCP : QMX_PZ_PROFILE_VM_RTP));
            return true;
        }
        if (a.size() < 3) {
            usage("pz profile none|tcp|rtp | interval S | clock TEXT | dropout N | reorder N | minseq N");
            return true;
        }
        // Converted for every setting, though "clock" ignores it and passes the text as typed,
        // because that call takes a string.
        const uint32_t v = uint32_t(num(a[2]));
        if (k == "interval") printResult("qmx_pz_set_monitoring_interval_s", qmx_pz_set_monitoring_interval_s(profile, v));
        else if (k == "clock") printResult("qmx_pz_set_rtp_clock_freq", qmx_pz_set_rtp_clock_freq(profile, a[2].c_str()));
        else if (k == "dropout") printResult("qmx_pz_set_max_dropout", qmx_pz_set_max_dropout(profile, v));
        else if (k == "reorder") printResult("qmx_pz_set_max_reorder", qmx_pz_set_max_reorder(profile, v));
        else if (k == "minseq") printResult("qmx_pz_set_min_sequence", qmx_pz_set_min_sequence(profile, v));
    } else if (sub == "create" && a.size() >= 2) {
        uint64_t h = 0;
        // Takes the settings as they are at this moment, so the session and profile commands must
        // come before it.
        printResult("qmx_pz_create_session", qmx_pz_create_session(num(a[1]), session, profile, nullptr, &h));
        if (h) std::printf("mediaclient: pathmark session %llu\n", static_cast<unsigned long long>(lastPz = h));
    } else if (sub == "reverse" && a.size() >= 3) {
        uint64_t h = 0;
        if (a[2] == "auto") {
            qmx_pz_reverse_discovery_conf_t* d = nullptr;
            qmx_pz_reverse_discovery_conf_create(&d);
            // The timeout is set only when one was typed and the object exists.
            if (d && a.size() > 3) qmx_pz_set_discovery_timeout_s(d, uint32_t(num(a[3])));
            printResult("qmx_pz_create_reverse_session_auto",
                        qmx_pz_create_reverse_session_auto(num(a[1]), session, profile, d, &h));
            qmx_pz_reverse_discovery_conf_free(d);
        } else if (a[2] == "target" && a.size() >= 5) {
            // The generic address is zeroed and then filled in as an IPv4 socket address through
            // the cast pointer.
            qmx_netaddr_t addr{};
            auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
            v4->sin_family = AF_INET;
            // The port goes in network byte order. The cast keeps the low 16 bits, so 70000 would
            // become 4464.
            v4->sin_port = htons(uint16_t(num(a[4])));
            inet_pton(AF_INET, a[3].c_str(), &v4->sin_addr);
            qmx_pz_reverse_target_conf_t* t = nullptr;
            qmx_pz_reverse_target_conf_create(&t, &addr);
            printResult("qmx_pz_create_reverse_session_targeted",
                        qmx_pz_create_reverse_session_targeted(num(a[1]), session, profile, t, &h));
            qmx_pz_reverse_target_conf_free(t);
        } else {
            usage("pz reverse FLOW auto [TIMEOUT_S] | reverse FLOW target IPV4 PORT");
        }
        // Serves both ways of creating a reverse session. After a failure or a usage line h is
        // still 0, so nothing is printed and lastPz keeps its value.
        if (h) std::printf("mediaclient: pathmark session %llu\n", static_cast<unsigned long long>(lastPz = h));
    } else if (sub == "destroy" && a.size() >= 2) {
        printResult("qmx_pz_destroy_session", qmx_pz_destroy_session(handleOf(a[1], lastPz)));
    } else if (sub == "status" && a.size() >= 2) {
        // Zeroed so that status_string is null if the call fails, which makes the free below
        // harmless.
        qmx_pz_status_t st{};
        const int r = qmx_pz_get_session_status(handleOf(a[1], lastPz), &st);
        printResult("qmx_pz_get_session_status", r);
        if (r == 0)
            std::printf("mediaclient: pathmark activity %u status %s\n", unsigned(st.activity),
                        st.status_string ? reinterpret_cast<char*>(st.status_string) : "");
        // The string belongs to this caller and is released with free, not with a library
        // function.
        std::free(st.status_string);
    } else if (sub == "report" && a.size() >= 2) {
        char* text = nullptr;
        // As with monitors, a missing SEQ means the number from the latest report event, whichever
        // session it came from.
        const int r = qmx_pz_get_report(handleOf(a[1], lastPz), a.size() > 2 ? uint32_t(num(a[2])) : lastPzReport, &text);
        printResult("qmx_pz_get_report", r);
        if (text) std::printf("mediaclient: report %s\n", text);
        std::free(text);
    } else {
        usage("pz session|profile|create|reverse|destroy|status|report ...");
    }
    std::fflush(stdout);
    return true;
}

// The attribute is created for a variable, given one kind of condition, used to create the
// threshold on a monitor and then freed.
bool threshold(const std::vector<std::string>& a) {
    const std::string sub = a.empty() ? "" : a[0];
    // Handled ahead of the argument check below, which asks for five words where destroy needs
    // only two.
    if (sub == "destroy" && a.size() >= 2) {
        printResult("qmx_threshold_destroy", qmx_threshold_destroy(handleOf(a[1], lastThreshold)));
        return true;
    }
    if ((sub != "edge" && sub != "range" && sub != "hysteresis") || a.size() < 5) {
        usage("threshold edge|range|hysteresis MONITOR VARIABLE VALUE VALUE | destroy H");
        return true;
    }
    qmx_threshold_attr_t* t = nullptr;
    int r = qmx_threshold_attr_create(a[2].c_str(), &t);
    printResult("qmx_threshold_attr_create", r);
    // There is no attribute to set or free at this point, and the failure has already been
    // printed.
    if (r != 0) return true;
    // The second number is a 32-bit flag for an edge, but a full 64-bit value for a range or a
    // hysteresis.
    if (sub == "edge") r = qmx_threshold_set_edge(t, num(a[3]), uint32_t(num(a[4])));
    else if (sub == "range") r = qmx_threshold_set_range(t, num(a[3]), num(a[4]));
    else r = qmx_threshold_set_hysteresis(t, num(a[3]), num(a[4]));
    // A failed set is only printed; the create below is still tried with the attribute as it is.
    // The name is put together from the subcommand, as in "qmx_threshold_set_edge".
    printResult("qmx_threshold_set_" + sub, r);
    uint64_t h = 0;
    // "last" here means the last monitor; only "threshold destroy" reads it as the last threshold.
    printResult("qmx_threshold_create", qmx_threshold_create(handleOf(a[1], lastMonitor), t, &h));
    if (h) std::printf("mediaclient: threshold %llu\n", static_cast<unsigned long long>(lastThreshold = h));
    qmx_threshold_attr_free(t);
    std::fflush(stdout);
    return true;
}

// Collects attributes over several "md add" commands. Null means nothing is being collected, and
// "md set" brings it back to that.
qmx_md_attribute_list_t* pending = nullptr;

// datatype selects the union member to read; a type not listed prints its number in place of a
// value.
void printVariant(uint32_t id, const qmx_variant_t& v, bool signal) {
    std::printf("mediaclient: metadata %u = ", id);
    switch (v.datatype) {
    case QMX_DATATYPE_STRING: std::printf("\"%s\"", v.u.strvalue ? reinterpret_cast<char*>(v.u.strvalue) : ""); break;
    case QMX_DATATYPE_ULONG: std::printf("%u", v.u.ulvalue); break;
    case QMX_DATATYPE_ULONGLONG: std::printf("%llu", static_cast<unsigned long long>(v.u.ullvalue)); break;
    case QMX_DATATYPE_USHORT: std::printf("%u", unsigned(v.u.usvalue)); break;
    case QMX_DATATYPE_UCHAR: std::printf("%u", unsigned(v.u.ucvalue)); break;
    default: std::printf("(datatype %u)", unsigned(v.datatype)); break;
    }
    std::printf("%s\n", signal ? " signal" : "");
}

bool md(const std::vector<std::string>& a) {
    const std::string sub = a.empty() ? "" : a[0];
    if (sub == "add" && a.size() >= 4) {
        if (!pending) qmx_md_attribute_list_create(&pending);
        qmx_variant_t v{};
        // A copy of its own, because strvalue needs a pointer to writable characters and the
        // argument is const. It must stay alive until the add call below, which is why it is
        // declared outside the branches.
        std::string text = a[3];
        if (a[2] == "str") {
            v.datatype = QMX_DATATYPE_STRING;
            v.u.strvalue = reinterpret_cast<unsigned char*>(&text[0]);
        } else if (a[2] == "u32") {
            v.datatype = QMX_DATATYPE_ULONG;
            // Values too large for the type lose their upper bits here and in the narrower cases
            // below: 300 given as u8 becomes 44.
            v.u.ulvalue = uint32_t(num(text));
        } else if (a[2] == "u64") {
            v.datatype = QMX_DATATYPE_ULONGLONG;
            v.u.ullvalue = num(text);
        } else if (a[2] == "u16") {
            v.datatype = QMX_DATATYPE_USHORT;
            v.u.usvalue = uint16_t(num(text));
        } else if (a[2] == "u8") {
            v.datatype = QMX_DATATYPE_UCHAR;
            v.u.ucvalue = uint8_t(num(text));
        } else {
            usage("md add ID str|u32|u64|u16|u8 VALUE [signal]");
            // Leaves before the add call, so attributes collected earlier stay as they were.
            return true;
        }
        printResult("qmx_md_attribute_list_add",
                    qmx_md_attribute_list_add(pending, uint32_t(num(a[1])), &v, a.size() > 4 && a[4] == "signal"));
    } else if (sub == "set" && a.size() >= 2) {
        // With nothing added, an empty list is created so that the call gets a list and not null.
        if (!pending) qmx_md_attribute_list_create(&pending);
        printResult("qmx_md_set_attributes", qmx_md_set_attributes(num(a[1]), pending));
        // Freed whatever the call answered, so setting the same attributes on a second flow means
        // adding them again.
        qmx_md_attribute_list_free(pending);
        pending = nullptr;
    } else if (sub == "get" && a.size() >= 2) {
        qmx_md_attribute_list_t* list = nullptr;
        printResult("qmx_md_get_attributes", qmx_md_get_attributes(num(a[1]), &list));
        for (uint32_t i = 0; list && i < list->attrs_count; ++i)
            printVariant(list->attrs[i].id, list->attrs[i].value, list->attrs[i].signal);
        // This is the list fetched for printing; the pending one is separate and stays untouched.
        qmx_md_attribute_list_free(list);
    } else if (sub == "clear" && a.size() >= 2) {
        printResult("qmx_md_clear_attr", qmx_md_clear_attr(num(a[1])));
    } else {
        usage("md add ID str|u32|u64|u16|u8 VALUE [signal] | set FLOW | get FLOW | clear FLOW");
    }
    std::fflush(stdout);
    return true;
}

// False tells the caller that the command is not one of this family's; each function called here
// returns true, even after a usage line.
bool run(const std::string& cmd, const std::vector<std::string>& args) {
    if (cmd == "monitor") return monitor(args);
    if (cmd == "setstats") return setstats(args);
    if (cmd == "pz") return pz(args);
    if (cmd == "threshold") return threshold(args);
    if (cmd == "md") return md(args);
    return false;
}

// The event decides which pointer of the union is valid. A null pointer or an event of another
// family gives false, which reports the event as not printed here.
bool printEvent(const qmx_event_notification_t& n) {
    switch (n.event) {
    case QMX_EVENT_VM_REPORT_READY:
    case QMX_EVENT_VM_ALARM_START:
    case QMX_EVENT_VM_ALARM_END:
        if (!n.u.vm_report) return false;
        lastMonitor = n.u.vm_report->monitor_handle;
        // Alarms move lastMonitor but not lastReport, which follows only the events that announce
        // a report.
        if (n.event == QMX_EVENT_VM_REPORT_READY) lastReport = n.u.vm_report->seq_number;
        std::printf("mediaclient: event %s monitor %llu report %u\n", qmx_strevent(n.event),
                    static_cast<unsigned long long>(n.u.vm_report->monitor_handle), n.u.vm_report->seq_number);
        return true;
    case QMX_EVENT_PZ_REPORT_READY:
        if (!n.u.pz_report) return false;
        // Lets "pz report last" fetch the report just announced without typing its handle or
        // number.
        lastPz = n.u.pz_report->pz_handle;
        lastPzReport = n.u.pz_report->seq_number;
        std::printf("mediaclient: event %s pathmark session %llu report %u\n", qmx_strevent(n.event),
                    static_cast<unsigned long long>(lastPz), lastPzReport);
        return true;
    case QMX_EVENT_PZ_ROUTE_CHANGE:
    case QMX_EVENT_PZ_FAILED:
        // Unlike a report, a route change or a failure leaves lastPz and lastPzReport alone.
        if (!n.u.pz_status) return false;
        std::printf("mediaclient: event %s pathmark session %llu activity %u: %s\n", qmx_strevent(n.event),
                    static_cast<unsigned long long>(n.u.pz_status->pz_handle), unsigned(n.u.pz_status->activity),
                    n.u.pz_status->status_string ? reinterpret_cast<char*>(n.u.pz_status->status_string) : "");
        return true;
    case QMX_EVENT_THRESHOLD_TRIGGERED:
    case QMX_EVENT_THRESHOLD_CLEARED:
        // lastThreshold is not changed by these events, so for "threshold destroy" the word "last"
        // still means the one created last.
        if (!n.u.threshold) return false;
        std::printf("mediaclient: event %s threshold %llu %s = %llu\n", qmx_strevent(n.event),
                    static_cast<unsigned long long>(n.u.threshold->thres_handle),
                    n.u.threshold->thres_data.variable ? n.u.threshold->thres_data.variable : "",
                    static_cast<unsigned long long>(n.u.threshold->thres_data.value));
        return true;
    default: return false;
    }
}

// Its constructor registers the family before main runs, this time with printEvent, as the events
// here reach the family through that function.
CommandRegistrar registrar(CommandFamily{&run, &printEvent});

}  // namespace
