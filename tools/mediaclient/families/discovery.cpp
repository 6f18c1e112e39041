// Discovery, the service's loggers, test data and notification files:
//   sd events pull|push        handlers of both discovery events (and of
//                              QMX_EVENT_DAEMON_GONE), then qmx_event_enable
//   sd backends | sd types | sd discover DOMAIN
//   sd query TYPE [DOMAIN]     creates the query the next commands use
//   sd execute | sd cancel | sd destroy
//   srvlog list | srvlog set NAME TARGET | srvlog off NAME
//   testload STRING|FILE       a readable file is loaded as a file, else the text
//   templates DIR
//   notify create NAME VALUE | notify wait NAME VALUE [S]
#include "../Commands.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

// Turns the sd, srvlog, testload, templates and notify commands into library calls and prints each
// result with printResult. The registrar at the end passes run to registerCommands, and run hands
// sd and srvlog to functions of their own. The query made by "sd query" is kept here between
// commands, so execute, cancel and destroy act on it without naming it. Results of queries and
// discoveries do not come back from the commands: the handlers installed by "sd events" print
// them, so that command has to come first for them to be seen.
qmx_sd_query_t query = nullptr;
// Kept after enabling; freed only when the next "sd events" replaces it.
qmx_event_attr_t sdAttr = nullptr;

// Accepts null, which std::string's constructor does not. The result is a temporary that lives
// until the end of the full expression, so str(x).c_str() may be used as a printf argument but not
// stored.
std::string str(const unsigned char* s) { return s ? reinterpret_cast<const char*>(s) : "(null)"; }

// A null list prints nothing, as the loop condition tests it before reading the count.
void printResults(const qmx_sd_query_result_list_t* list) {
    for (uint32_t i = 0; list && i < list->res_count; ++i) {
        const qmx_sd_query_result_t& r = list->res[i];
        // Stays "(address)" for every other kind of result, and for a named instance whose pointer
        // is null. A named instance "cam" on host "box", port 5000, becomes "cam@box:5000".
        std::string where = "(address)";
        if (r.net_res.type == QMX_SD_NETID_URI) where = str(r.net_res.u.uri);
        else if (r.net_res.type == QMX_SD_NETID_NAMED_INSTANCE && r.net_res.u.named_instance)
            where = str(r.net_res.u.named_instance->name) + "@" + str(r.net_res.u.named_instance->host_name) + ":" +
                    std::to_string(r.net_res.u.named_instance->port);
        std::printf("mediaclient:   result %s netif %llu", where.c_str(), static_cast<unsigned long long>(r.netif));
        uint64_t backend = 0;
        // The extension is tested first because the property loop below reads through it as well.
        if (r.extension && qmx_sd_query_result_get_backend_id(&r, &backend) == 0) {
            std::printf(" back-end %llu", static_cast<unsigned long long>(backend));
            for (uint32_t k = 0; k < r.extension->properties.items_count; ++k) {
                const qmx_binary_map_item_t& it = r.extension->properties.items[k];
                // The value comes with a length and is not assumed to end in a zero byte, so the
                // precision limits how much printf reads.
                std::printf(" %s=%.*s", str(it.key).c_str(), int(it.value.len),
                            reinterpret_cast<const char*>(it.value.data));
            }
        }
        std::printf("\n");
    }
}

// Both q and results may be null and then print as 0. A non-zero error is shown as the end of the
// query.
void onQuery(qmx_event_t event, qmx_sd_query_t q, qmx_sd_query_result_list_t* results, int error, qmx_event_ctx) {
    std::printf("mediaclient: event %s query %u results %u error %d%s\n", qmx_strevent(event), q ? q->handle : 0,
                results ? results->res_count : 0, error, error ? " (query ended)" : "");
    printResults(results);
    // Stdout is fully buffered when it is a pipe or file; without the flush an event line would
    // show up late.
    std::fflush(stdout);
}

// The handle is printed in the same form as "sd discover" prints its own, so an event can be
// matched to the command that started it.
void onTypes(qmx_event_t event, int error, uint64_t handle, qmx_string_list_t types, qmx_event_ctx) {
    std::printf("mediaclient: event %s discovery %llu error %d types", qmx_strevent(event),
                static_cast<unsigned long long>(handle), error);
    for (uint32_t i = 0; i < types.strings_count; ++i) std::printf(" %s", str(types.strings[i]).c_str());
    std::printf("\n");
    std::fflush(stdout);
}

void onGone(qmx_event_ctx) {
    std::printf("mediaclient: event %s\n", qmx_strevent(QMX_EVENT_DAEMON_GONE));
    std::fflush(stdout);
}

void usage(const char* text) {
    std::printf("mediaclient: %s\n", text);
    std::fflush(stdout);
}

// Returns true even for wrong or missing arguments, which print the usage line: the command
// belongs to this family either way.
bool runSd(const std::vector<std::string>& a) {
    const std::string what = a.empty() ? "" : a[0];
    // The mode is checked here, so further down anything that is not "pull" can only be "push".
    if (what == "events" && a.size() >= 2 && (a[1] == "pull" || a[1] == "push")) {
        qmx_event_attr_free(sdAttr);
        // Cleared so that a failed create leaves null rather than a pointer to the freed
        // attributes.
        sdAttr = nullptr;
        printResult("qmx_event_attr_create", qmx_event_attr_create(&sdAttr));
        if (!sdAttr) return true;
        qmx_event_attr_dispatch_mode_set(sdAttr, a[1] == "pull" ? QMX_EVENT_DISPATCH_PULL : QMX_EVENT_DISPATCH_PUSH);
        // The handlers go into the attributes before qmx_event_enable is given them.
        qmx_event_attr_sd_query_handler_set(sdAttr, &onQuery);
        qmx_event_attr_sd_service_types_handler_set(sdAttr, &onTypes);
        qmx_event_attr_daemon_gone_handler_set(sdAttr, &onGone);
        printResult("qmx_event_enable", qmx_event_enable(sdAttr));
    } else if (what == "backends") {
        qmx_sd_backend_list_t* list = nullptr;
        printResult("qmx_sd_backend_get_all", qmx_sd_backend_get_all(&list));
        for (uint32_t i = 0; list && i < list->backends_count; ++i) {
            const qmx_sd_backend_t& b = list->backends[i];
            std::printf("mediaclient:   back-end %llu type %u version %u %s (%s)\n",
                        static_cast<unsigned long long>(b.id), unsigned(b.type), b.version, str(b.name).c_str(),
                        str(b.vendor_name).c_str());
        }
        // Freed only after the loop, since b refers into the list.
        qmx_sd_backend_list_free(list);
    } else if (what == "types") {
        qmx_string_list_t* list = nullptr;
        printResult("qmx_sd_service_type_get_all", qmx_sd_service_type_get_all(&list));
        for (uint32_t i = 0; list && i < list->strings_count; ++i)
            std::printf("mediaclient:   type %s\n", str(list->strings[i]).c_str());
        qmx_string_list_free(list);
    } else if (what == "discover" && a.size() >= 2) {
        uint64_t handle = 0;
        const int r = qmx_sd_discover_service_types(a[1].c_str(), &handle);
        printResult("qmx_sd_discover_service_types", r);
        // A positive result counts as success here too, whereas "sd query" accepts only 0.
        if (r >= 0) std::printf("mediaclient:   discovery %llu\n", static_cast<unsigned long long>(handle));
    } else if (what == "query" && a.size() >= 2) {
        const int r = qmx_sd_query_create(a[1].c_str(), a.size() > 2 ? a[2].c_str() : nullptr, nullptr, &query);
        printResult("qmx_sd_query_create", r);
        // The query is dereferenced only after success; otherwise it may still be null.
        if (r == 0) std::printf("mediaclient:   query %u\n", query->handle);
    } else if (what == "execute") {
        printResult("qmx_sd_query_execute", qmx_sd_query_execute(query));
    } else if (what == "cancel") {
        printResult("qmx_sd_query_cancel", qmx_sd_query_cancel(query));
    } else if (what == "destroy") {
        printResult("qmx_sd_query_destroy", qmx_sd_query_destroy(query));
        // Forgotten here so that a later execute or cancel does not pass on a destroyed query.
        query = nullptr;
    } else {
        usage("sd events pull|push | backends | types | discover DOMAIN | query TYPE [DOMAIN] | execute | cancel | "
              "destroy");
    }
    std::fflush(stdout);
    return true;
}

bool runSrvlog(const std::vector<std::string>& a) {
    const std::string what = a.empty() ? "" : a[0];
    if (what == "list") {
        qmx_log_info_list_t* logs = nullptr;
        printResult("qmx_log_server_get_logs", qmx_log_server_get_logs(&logs));
        for (uint32_t i = 0; logs && i < logs->logs_count; ++i)
            std::printf("mediaclient:   logger %s -> %s\n", logs->logs[i].name ? logs->logs[i].name : "(null)",
                        logs->logs[i].target ? logs->logs[i].target : "(null)");
        qmx_log_info_list_free(logs);
    } else if (what == "set" && a.size() >= 3) {
        printResult("qmx_log_server_debug_enable", qmx_log_server_debug_enable(a[1].c_str(), a[2].c_str()));
    } else if (what == "off" && a.size() >= 2) {
        printResult("qmx_log_server_debug_disable", qmx_log_server_debug_disable(a[1].c_str()));
    } else {
        usage("srvlog list | set NAME TARGET | off NAME");
    }
    std::fflush(stdout);
    return true;
}

// Answers false only for a command name it does not know; a known command with bad arguments
// prints its usage and still counts as handled.
bool run(const std::string& cmd, const std::vector<std::string>& a) {
    if (cmd == "sd") return runSd(a);
    if (cmd == "srvlog") return runSrvlog(a);
    if (cmd == "testload") {
        if (a.empty()) {
            usage("testload STRING|FILE");
            return true;
        }
        struct stat st;
        // stat only asks whether the path exists; if it does not, the arguments are taken as the
        // test data itself.
        if (::stat(a[0].c_str(), &st) == 0) {
            printResult("qmx_test_load_file", qmx_test_load_file(a[0].c_str()));
        } else {
            std::string text;
            // Joins the arguments again with single spaces, so "testload a b" loads the text "a
            // b".
            for (size_t i = 0; i < a.size(); ++i) text += (i ? " " : "") + a[i];
            printResult("qmx_test_load_string", qmx_test_load_string(text.c_str()));
        }
        return true;
    }
    if (cmd == "templates") {
        if (a.empty()) usage("templates DIR");
        else printResult("qmx_set_service_template_dir", qmx_set_service_template_dir(a[0].c_str()));
        return true;
    }
    if (cmd == "notify") {
        if (a.size() >= 3 && a[0] == "create") {
            printResult("qmx_create_notify", qmx_create_notify(a[1].c_str(), a[2].c_str()));
        } else if (a.size() >= 3 && a[0] == "wait") {
            // Without S, or with a negative one, the call without a time is used. Text that is not
            // a number gives 0 from atoi and so selects the call with seconds.
            const int s = a.size() > 3 ? std::atoi(a[3].c_str()) : -1;
            printResult(s < 0 ? "qmx_wait_notify" : "qmx_wait_notify_seconds",
                        s < 0 ? qmx_wait_notify(a[1].c_str(), a[2].c_str())
                              : qmx_wait_notify_seconds(a[1].c_str(), a[2].c_str(), s));
        } else {
            usage("notify create NAME VALUE | notify wait NAME VALUE [S]");
        }
        return true;
    }
    return false;
}

// Registers during static initialisation, before main. There is no printEvent, as the handlers set
// by "sd events" print on their own.
const CommandRegistrar registrar(CommandFamily{&run, nullptr});

}  // namespace
