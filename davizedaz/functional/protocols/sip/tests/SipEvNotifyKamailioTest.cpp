// The event species against a real presence server: kamailio with presence
// and presence_xml over a text database made at test time, on UDP loopback in
// a network namespace of the test's own. A small bridge in the test plays
// the user agent and the transport: it writes what the species hands down to
// the server and delivers what the server sends back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "SipEvBridge.h"
#include "SipEvTestHarness.h"
#include "SipMsgText.h"
#include "sip/sipevnotify.h"
#include "sip/sipmodule.h"

namespace {

using Clock = std::chrono::steady_clock;
using sipev::headerOf;
using sipev::kStack;
using sipev::kUa;
using sipev::Seen;

// Bounds only a fault; generous for sanitizer trees and loaded machines.
constexpr auto kDeadline = std::chrono::seconds(40);
// Both ports are fixed, so they must be free where the test runs. The server port goes into the
// server's configuration, the readiness check and the bridge, and these must agree.
constexpr int kServerPort = 5070;
// Used twice, for the species' configuration and for the bridge's socket; the bridge also writes
// it into the Via, which is where the server sends its answers.
constexpr int kOwnPort = 5060;

// Looks the port up in the kernel's socket table and so sends and binds nothing. The table shows
// ports as four upper-case hex digits: 5070 is searched for as ":13CE ", where colon and space
// keep it from matching part of a longer number.
bool udpPortBound(int port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    while (std::getline(f, line))
        if (line.find(want) != std::string::npos && line.find(want) < 30) return true;
    return false;
}

// A file that cannot be opened gives an empty string and no error, so the log can be put into a
// failure message even before the server has written one.
std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The constructor only starts the server; ready() must succeed before traffic is sent. The object
// owns both the process and its directory and removes them together at the end.
struct PresenceServer {
    PresenceServer() {
        // The process id keeps the directories of runs at the same time apart.
        dir = "/tmp/sipev-kam-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/db").c_str(), 0700);
        // The server works on copies of the table files, because a dump writes its state back into
        // them and must not change the installed ones.
        for (const char* table : {"version", "presentity", "active_watchers", "watchers", "xcap"}) {
            std::ofstream out(dir + "/db/" + table);
            out << readFile(std::string(KAMAILIO_DBTEXT_DIR) + "/" + table);
        }
        const std::string db = "text://" + dir + "/db";
        std::ofstream cfg(dir + "/presence.cfg");
        // With subs_db_mode 3 the subscriptions live in the database, which is what lets
        // watchers() find them there. With force_active 1 a watcher becomes active without any
        // permission rules, as the test expects of its NOTIFY.
        cfg << "#!KAMAILIO\n"
               "debug=2\nlog_stderror=yes\nchildren=1\n"
               "listen=udp:127.0.0.1:"
            << kServerPort
            << "\n"
               "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"siputils.so\"\n"
               "loadmodule \"textops.so\"\n"
               "loadmodule \"ctl.so\"\nloadmodule \"db_text.so\"\nloadmodule \"presence.so\"\nloadmodule "
               "\"presence_xml.so\"\n"
               "modparam(\"db_text\", \"db_mode\", 1)\n"
               "modparam(\"ctl\", \"binrpc\", \"unix:"
            << dir
            << "/ctl.sock\")\n"
               "modparam(\"presence\", \"db_url\", \""
            << db
            << "\")\n"
               "modparam(\"presence\", \"subs_db_mode\", 3)\n"
               "modparam(\"presence\", \"server_address\", \"sip:127.0.0.1:"
            << kServerPort
            << "\")\n"
               "modparam(\"presence_xml\", \"db_url\", \""
            << db
            << "\")\n"
               "modparam(\"presence_xml\", \"force_active\", 1)\n"
               "request_route {\n"
               "  if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n"
               "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
               "    if (is_method(\"PUBLISH\")) { handle_publish(); } else { handle_subscribe(); }\n"
               "    exit;\n"
               "  }\n"
               "  sl_send_reply(\"404\", \"Not here\");\n"
               "}\n";
        // Closed before the fork so that the whole configuration is on disk when the server reads
        // it.
        cfg.close();
        const std::string log = dir + "/kam.log", conf = dir + "/presence.cfg", pidFile = dir + "/kam.pid";
        pid = fork();
        if (pid == 0) {
            FILE* out = freopen(log.c_str(), "w", stderr);
            (void)out;
            // Points standard output at the same place as standard error, so both end up in
            // kam.log.
            dup2(2, 1);
            // -DD keeps the main process from detaching, so the pid from fork stays the server's
            // own and can be signalled and waited for.
            execl(KAMAILIO_EXE, "kamailio", "-f", conf.c_str(), "-DD", "-E", "-Y", dir.c_str(), "-P", pidFile.c_str(),
                  "-m", "32", "-M", "8", "-L", KAMAILIO_MODULE_DIR, nullptr);
            // Reached only when execl fails. _exit leaves without running the exit handlers or
            // flushing the stream buffers inherited from the test process; ready() then sees the
            // child gone.
            _exit(127);
        }
    }
    ~PresenceServer() {
        // The pid is -1 when fork failed or ready() has already collected the child. Passing -1 to
        // kill would signal every process the user may signal, so the check must stay.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            // Waits for the server to end before its directory is deleted, so it cannot write into
            // it any more.
            waitpid(pid, &status, 0);
        }
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    bool ready() {
        const auto end = Clock::now() + kDeadline;
        while (Clock::now() < end) {
            if (udpPortBound(kServerPort)) return true;
            int status;
            // Notices a server that quit early, for example over a bad configuration, and fails at
            // once instead of after 40 seconds. This call also collects the child, so pid is
            // cleared to keep the destructor from signalling a number that may belong to another
            // process by then.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }
    // The server's watcher table as its database holds it (written out on request).
    std::string watchers() const {
        // db_text works on tables in memory, so the file is read only after the server was told to
        // write them out. If the dump fails, the text returned instead shows up in the test's
        // failure message.
        const std::string cmd = std::string(KAMCMD_EXE) + " -s unix:" + dir + "/ctl.sock db_text.dump >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return "(no dump)";
        return readFile(dir + "/db/active_watchers");
    }
    std::string log() const { return readFile(dir + "/kam.log"); }

    pid_t pid = -1;
    std::string dir;
};

struct KamailioPresence : sipev::Runtime {
    KamailioPresence() : Runtime(SPEC_SipEvNotify, &SipEvNotify_specDesc) {}

    void subscribe(const char* to) {
        MsgBuf* buf;
        SipEvSubscribeReq* q = build<SipEvSubscribeReq>(kStack, &buf);
        // Comes back in the event indications, where the test checks for 21 to tie them to this
        // subscription.
        q->cookie = 21;
        g_strlcpy(q->event, "presence", sizeof q->event);
        q->expires = 600;
        g_strlcpy(q->urls.toUri, to, sizeof q->urls.toUri);
        g_strlcpy(q->urls.fromUri, "sip:alice@127.0.0.1", sizeof q->urls.fromUri);
        send(SipEvNotify_Subscribe_Req, subject(), kStack, buf);
    }
    // The note and the address go into the XML as they are, so they must not contain characters
    // such as < or &.
    void publish(const char* to, const std::string& note) {
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
            "entity=\"" +
            std::string(to) + "\"><tuple id=\"t1\"><status><basic>open</basic></status><note>" + note +
            "</note></tuple></presence>";
        MsgBuf* buf;
        SipEvPublishReq* q = build<SipEvPublishReq>(kStack, &buf);
        q->cookie = 33;
        g_strlcpy(q->event, "presence", sizeof q->event);
        SipBody_set(&q->body, body.c_str(), int(body.size()), "application/pidf+xml", "");
        // To and From are the same address, as the user publishes their own presence.
        g_strlcpy(q->urls.toUri, to, sizeof q->urls.toUri);
        g_strlcpy(q->urls.fromUri, to, sizeof q->urls.fromUri);
        // The test's clock steps are worked out from these 60 seconds; change both together.
        q->expires = 60;
        send(SipEvNotify_Publish_Req, subject(), kStack, buf);
    }
    void configurePort() {
        MsgBuf* buf;
        SipConfig* c = build<SipConfig>(kUa, &buf);
        c->stackAddr = SipConfigAddr{int32_t(kStack.specId), 0};
        c->uaAddr = SipConfigAddr{int32_t(kUa.specId), 0};
        c->trLayAddr = SipConfigAddr{int32_t(sipev::kLayer.specId), 0};
        c->profile.ipVersion = SIP_IP_V4;
        c->profile.eDefaultTransport = SIP_DT_UDP;
        // Must be the port the bridge is bound to.
        c->profile.udpPortV4 = kOwnPort;
        SipServerQuirks_build(&c->serverQuirks, SIP_SERVER_TYPE_2);
        send(SIP_Int_Config_Req, subject(), kUa, buf);
    }
};

TEST_F(KamailioPresence, SubscribePublishAndUnsubscribeAll) {
    // Declared before the bridge and so destroyed after it: the bridge's socket is closed first,
    // then the server is stopped.
    PresenceServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    sipev::Bridge bridge(kOwnPort, kServerPort);
    ASSERT_TRUE(bridge.bound);
    configurePort();

    // SUBSCRIBE: 200, then the server's first NOTIFY (no presence yet, so no body) answered once.
    subscribe("sip:bob@127.0.0.1");
    // Each round of until() moves messages both ways and then tries the condition, so nothing
    // travels between species and server outside such calls.
    ASSERT_TRUE(bridge.until(*this, [&] { return !seen(SipEvNotify_Subscribe_Cnf).empty(); })) << server.log();
    ASSERT_TRUE(bridge.until(*this, [&] { return !seen(SIPTrans_Res).empty(); })) << server.log();
    // The SUBSCRIBE is the first message the bridge sends, so its Call-ID names the subscription
    // in the server's table from here to the end of the test.
    const std::string callId = headerOf(bridge.sent[0], "Call-ID");
    EXPECT_NE(server.watchers().find(callId), std::string::npos) << server.watchers();

    // PUBLISH for bob: 200 with a SIP-ETag, and the watcher's NOTIFY carries the document.
    publish("sip:bob@127.0.0.1", "first");
    ASSERT_TRUE(bridge.until(*this, [&] { return !seen(SipEvNotify_Publish_Cnf).empty(); })) << server.log();
    // Looks through all indications and not just the last, since the first NOTIFY had no body and
    // the order in which the answer and the new NOTIFY arrive is open.
    ASSERT_TRUE(bridge.until(*this, [&] {
        for (const Seen& e : seen(SipEvNotify_Event_Ind))
            if (strstr(e.as<SipEvEventInd>().body, "<note>first</note>")) return true;
        return false;
    })) << server.log();
    const auto ind = seen(SipEvNotify_Event_Ind);
    EXPECT_EQ(ind.back().as<SipEvEventInd>().cookie, 21);
    EXPECT_EQ(std::string(ind.back().as<SipEvEventInd>().event), "presence");
    // Only the start is compared because parameters such as the remaining time may follow the
    // word.
    EXPECT_EQ(std::string(ind.back().as<SipEvEventInd>().subscriptionState).compare(0, 6, "active"), 0);
    std::string etag;
    for (const std::string& r : bridge.received)
        if (r.compare(0, 7, "SIP/2.0") == 0 && headerOf(r, "CSeq").find("PUBLISH") != std::string::npos)
            etag = headerOf(r, "SIP-ETag");
    ASSERT_FALSE(etag.empty());

    // The refresh, three quarters of 60 s later on the species' clock, carries SIP-If-Match and is taken.
    const size_t publishes = seen(SipEvNotify_Publish_Cnf).size();
    // Five steps of 10 s make 50 s, past the refresh at 45 s but short of the expiry at 60 s.
    for (int tick = 0; tick < 5; ++tick) advanceBy(10000);
    ASSERT_TRUE(bridge.until(*this, [&] { return seen(SipEvNotify_Publish_Cnf).size() > publishes; })) << server.log();
    // The loop keeps the last PUBLISH sent, which is the refresh.
    std::string refresh;
    for (const std::string& s : bridge.sent)
        if (s.compare(0, 8, "PUBLISH ") == 0) refresh = s;
    EXPECT_EQ(headerOf(refresh, "SIP-If-Match"), etag);
    EXPECT_TRUE(seen(SipEvNotify_Publish_Rej).empty());

    // Unsubscribe-all: every exchange ends, the user agent hears of it, the server keeps no watcher.
    postEmpty(SIP_UnRegister_And_UnSubscribe_Req, subject(), kUa);
    ASSERT_TRUE(bridge.until(*this, [&] { return !seen(SIP_UnRegister_And_UnSubscribe_Cnf).empty(); })) << server.log();
    // Asks for a new dump in every round, as the server may drop the row only some time after the
    // species has reported the end.
    ASSERT_TRUE(bridge.until(*this, [&] { return server.watchers().find(callId) == std::string::npos; }))
        << server.watchers();
    // Let the server's last NOTIFY arrive and be answered.
    ASSERT_TRUE(bridge.until(*this, [&] {
        for (const std::string& r : bridge.received)
            if (headerOf(r, "Subscription-State").compare(0, 10, "terminated") == 0) return true;
        return false;
    })) << server.log();
    // The wait above ends as soon as the NOTIFY has been received, before its answer has left. One
    // more pump lets the species handle it and sends the answer, so that it is counted below.
    bridge.pump(*this, 50);
    // The bridge counts answers per transaction and does not pass on repeated requests, so a count
    // above 1 would mean that the species answered the same request twice.
    for (const auto& a : bridge.answers) EXPECT_EQ(a.second, 1) << "transaction " << a.first;
}

}  // namespace
