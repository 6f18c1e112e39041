// mediaclient [SCRIPT]
// An application over the media services client library. Reads commands from
// SCRIPT (when given), then from standard input, one a line:
//   init [NAME VERSION]       qmx_init, or qmx_init2 with a name and version
//   exit                      qmx_exit
//   version                   library and service versions
//   appid ORG APP [ID]        qmx_set_app_id
//   events pull|push|notify EVENT...   handlers for each EVENT (a name such as
//                             QMX_EVENT_FLOW_DESTROYED, or a number) and for
//                             QMX_EVENT_DAEMON_GONE, then qmx_event_enable
//   disable                   qmx_event_disable
//   dispatch [MS]             qmx_event_dispatch, or qmx_event_timeddispatch
//   sleep MS
//   quit
// and the commands of each family (Commands.h), in their own files.
// Prints each call, its result and its text, and each event delivered.
#include "Commands.h"

#include "qmx/event_attr.h"
#include "qmx/qmx_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
// Reads commands one a line, first from a script and then from standard input, and prints the
// outcome of each library call. run handles its own command words and offers the rest to the
// registered families in turn until one claims the line; PrintingHandler passes delivered events
// along the same list. That list is a static inside a function, so it exists as soon as another
// file registers during static initialization, whatever order the files are set up in. The event
// attribute outlives the command that made it and is held in attr until exit or the next events
// command.
std::vector<CommandFamily>& commandFamilies() {
    static std::vector<CommandFamily> list;
    return list;
}
}  // namespace

void registerCommands(const CommandFamily& family) { commandFamilies().push_back(family); }

void printResult(const std::string& call, int r) {
    std::printf("mediaclient: %s = %d (%s)\n", call.c_str(), r, qmx_strerror(r));
    std::fflush(stdout);
}

namespace {

void result(const std::string& call, int r) { printResult(call, r); }

class PrintingHandler : public EventHandler {
public:
    // The first family whose printEvent returns true ends the search, so an event is printed once.
    // A family may leave printEvent empty, hence the test before the call.
    void handle(const qmx_event_notification_t& n, qmx_event_ctx) override {
        for (const CommandFamily& f : commandFamilies())
            if (f.printEvent && f.printEvent(n)) {
                std::fflush(stdout);
                return;
            }
        // Reached when no family claimed the event; a destroyed flow without a handle falls to the
        // plain line.
        if (n.event == QMX_EVENT_FLOW_DESTROYED && n.u.handle)
            std::printf("mediaclient: event %s handle %llu\n", qmx_strevent(n.event),
                        static_cast<unsigned long long>(*n.u.handle));
        else
            std::printf("mediaclient: event %s\n", qmx_strevent(n.event));
        std::fflush(stdout);
    }
};

void daemonGone(qmx_event_ctx) {
    std::printf("mediaclient: event %s\n", qmx_strevent(QMX_EVENT_DAEMON_GONE));
    std::fflush(stdout);
}

void notified(qmx_event_ctx) {
    std::printf("mediaclient: notified, dispatch to deliver\n");
    std::fflush(stdout);
}

// Accepts a number or a name and leaves out untouched when it returns false.
bool eventValue(const std::string& word, qmx_event_t& out) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(word.c_str(), &end, 0);
    // The whole word has to be consumed to count as a number: 0x64 gives 100, while 100x goes on
    // to the name search.
    if (end && *end == '\0' && !word.empty()) {
        out = static_cast<qmx_event_t>(n);
        return true;
    }
    // Finds a name by asking qmx_strevent for the text of every candidate: 8 groups of 63 bit
    // patterns, 504 values at most. Patterns with several bits set are tried too, and the first
    // equal text wins.
    for (uint32_t group = 100; group <= 800; group += 100)
        for (uint32_t bits = 1; bits < 0x40; ++bits) {
            const auto v = static_cast<qmx_event_t>(QMX_EVENT_VALUE(group, bits));
            if (word == qmx_strevent(v)) {
                out = v;
                return true;
            }
        }
    return false;
}

// Null whenever there is no event setup to free.
qmx_event_attr_t attr = nullptr;

// Returns false on quit.
bool run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    // Blank lines and lines whose first word starts with # count as done, so scripts can hold
    // comments.
    if (!(in >> cmd) || cmd[0] == '#') return true;
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    if (cmd == "quit") return false;
    if (cmd == "init") {
        if (args.size() >= 2) {
            qmx_client_attr_t a{};
            result("qmx_init2", qmx_init2(args[0].c_str(), args[1].c_str(), &a));
        } else {
            result("qmx_init", qmx_init());
        }
    } else if (cmd == "exit") {
        result("qmx_exit", qmx_exit());
        qmx_event_attr_free(attr);
        // Reset so that a second exit, or a later events command, does not free the same attribute
        // again.
        attr = nullptr;
    } else if (cmd == "version") {
        qmx_version_t v{};
        qmx_get_sdk_version(&v);
        std::printf("mediaclient: library %u.%u.%u.%u build %u\n", v.major, v.minor, v.service_pack, v.hot_fix, v.build);
        // Cleared so that no number of the library version can show up as part of the service
        // version.
        v = qmx_version_t{};
        const int r = qmx_get_srv_version(&v);
        result("qmx_get_srv_version", r);
        if (r == 0)
            std::printf("mediaclient: service %u.%u.%u.%u build %u\n", v.major, v.minor, v.service_pack, v.hot_fix,
                        v.build);
    } else if (cmd == "appid") {
        if (args.size() < 2) {
            std::printf("mediaclient: appid ORG APP [ID]\n");
            return true;
        }
        result("qmx_set_app_id", qmx_set_app_id(args[0].c_str(), args[1].c_str(),
                                                args.size() > 2 ? args[2].c_str() : nullptr));
    } else if (cmd == "events") {
        if (args.empty() || (args[0] != "pull" && args[0] != "push" && args[0] != "notify")) {
            std::printf("mediaclient: events pull|push|notify EVENT...\n");
            return true;
        }
        qmx_event_attr_free(attr);
        attr = nullptr;
        // Each events command builds a new attribute, so subscriptions replace the earlier ones
        // and do not add up.
        result("qmx_event_attr_create", qmx_event_attr_create(&attr));
        if (!attr) return true;
        // Only the word pull selects pull mode; notify uses push mode and adds its handler in the
        // next line.
        qmx_event_attr_dispatch_mode_set(attr, args[0] == "pull" ? QMX_EVENT_DISPATCH_PULL : QMX_EVENT_DISPATCH_PUSH);
        if (args[0] == "notify") qmx_event_attr_notify_handler_set(attr, &notified);
        qmx_event_attr_daemon_gone_handler_set(attr, &daemonGone);
        for (size_t i = 1; i < args.size(); ++i) {
            qmx_event_t v;
            // An unknown name is reported and passed over; the remaining events are still
            // subscribed and enabling still takes place.
            if (!eventValue(args[i], v)) {
                std::printf("mediaclient: unknown event %s\n", args[i].c_str());
                continue;
            }
            attr->setSubscription(new PrintingHandler, v);
        }
        result("qmx_event_enable", qmx_event_enable(attr));
    } else if (cmd == "disable") {
        result("qmx_event_disable", qmx_event_disable());
    } else if (cmd == "dispatch") {
        if (args.empty()) result("qmx_event_dispatch", qmx_event_dispatch());
        else result("qmx_event_timeddispatch", qmx_event_timeddispatch(std::atoll(args[0].c_str())));
    } else if (cmd == "sleep") {
        // Blocks the thread that reads commands, so the next line waits; without an argument the
        // pause is 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(args.empty() ? 0 : std::atol(args[0].c_str())));
    } else {
        // Comes after all built-in words, so a family cannot take over a word such as init or
        // version.
        for (const CommandFamily& f : commandFamilies())
            if (f.run(cmd, args)) return true;
        std::printf("mediaclient: unknown command %s\n", cmd.c_str());
        std::fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::ifstream script(argv[1]);
        if (!script) {
            std::fprintf(stderr, "mediaclient: cannot read %s\n", argv[1]);
            // Status 2 marks an unreadable script; the other ways out of main return 0, even when
            // library calls failed.
            return 2;
        }
        // A quit in the script ends the program at once. Without one, reading goes on from
        // standard input.
        for (std::string line; std::getline(script, line);)
            if (!run(line)) return 0;
    }
    for (std::string line; std::getline(std::cin, line);)
        if (!run(line)) return 0;
    return 0;
}
