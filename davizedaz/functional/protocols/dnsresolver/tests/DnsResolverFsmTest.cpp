// The resolver species on the running runtime, asked by a test species the way
// the top-level machine asks it, against dnsmasq started here on 127.0.0.1:53 in
// the test's own network and mount namespaces (the runner points
// /etc/resolv.conf at it); and its look-up alone through a resolver of the
// test's own installed as GIO's default.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FsmResourceCheck.h"
#include "FsmTestSupport.h"
#include "TestDnsmasq.h"
#include "cfg/applstrt.h"
#include "dnsresolver/dnsresolverfsm.h"

namespace {

// Shared by all tests of the suite: started once in SetUpTestSuite and stopped after the last
// test.
dnstest::Dnsmasq g_dnsmasq;
int g_silentServer = -1;

// Binds a UDP port on loopback that no code here reads. Because the port is open, questions sent
// to it vanish quietly; a closed port would be reported back by the kernel and the slow look-up
// would fail at once.
bool openSilentServer() {
    g_silentServer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return g_silentServer >= 0 && bind(g_silentServer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// dnsmasq with a hosts file and SRV records.
bool startDnsmasq() {
    // An SRV entry reads name, target, port, priority, weight. sip1 has priority 0 and sip2
    // priority 1, which fixes the order of the two answers.
    return g_dnsmasq.start("/tmp/dnsres-fsm-XXXXXX",
                           "10.1.0.1 sip1.example.test\n10.1.0.2 sip2.example.test\n"
                           "10.2.0.1 plain.example.test\n"
                           "10.3.0.1 web.example.test\n"
                           "192.0.2.5 dual.example.test\n2001:db8::5 dual.example.test\n"
                           "10.4.0.1 four.example.test\n",
                           {// sipdomain.example.test: plain SIP only, so scheme 3 falls back from sips to sip.
                            "--srv-host=_sip._tcp.sipdomain.example.test,sip1.example.test,5070,0,10",
                            "--srv-host=_sip._tcp.sipdomain.example.test,sip2.example.test,5071,1,10",
                            // Questions about slow.example.test go to a server that reads them and never answers.
                            "--server=/slow.example.test/127.0.0.1#5353"},
                           false);
}

// Answers that reached the requester.
struct Answer {
    uint32_t signal;
    std::vector<std::string> entries;  // "addr port secure"
    // Stays 0 for the confirms that carry none, such as the one for Config_Req.
    int32_t cookie;
};
// Guards g_answers, which the message hook fills while the test's own thread searches it.
std::mutex g_lock;
std::vector<Answer> g_answers;

constexpr FsmAddr kRequester = {SPEC_connhandler, 0};  // the test species' place
const FsmAddr kResolver = {SPEC_dnsresolver_ID, 0};

class DnsResolverFsm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(openSilentServer());
        ASSERT_TRUE(startDnsmasq()) << "dnsmasq did not start";
    }
    static void TearDownTestSuite() { g_dnsmasq.stop(); }
    void SetUp() override {
        // Static, because the configuration stays set after SetUp returns and until TearDown
        // clears it. The row with FSM_NO_ID ends the table.
        static const FsmSpecCfg rows[] = {
            fsmtest::kTestSpecies[0],
            {SPEC_dnsresolver_ID, &dnsresolver_specDesc, 1, fsmtest::kTestSpecies[2].inst},
            {FSM_NO_ID, nullptr, -1, nullptr},
        };
        {
            // Cookies are reused between tests, so an old answer left here could be taken for a
            // new one.
            std::lock_guard<std::mutex> guard(g_lock);
            g_answers.clear();
        }
        // Installed before the runtime starts, so that no message can arrive without it. It copies
        // everything it needs out of the message, since the buffer is not the test's to keep.
        fsmtest::onMessage = [](FsmTask* t) {
            // Messages of other modules are of no interest and would only fill the list.
            if (FSM_MODULE_OF(t->signal) != FSMMOD_DNSRESOLVER) return;
            Answer a{t->signal, {}, 0};
            if (t->signal == DNSRESOLVER_HostByName_Cnf) {
                const auto* table = static_cast<const DnsAddressTable*>(fsm_msgData(t->msg));
                for (int i = 0; i < table->table.count; ++i) {
                    char text[80];
                    NetAddr_toString(&table->table.addr[i], false, text, sizeof text);
                    a.entries.push_back(std::string(text) + " " +
                                        std::to_string(NetAddr_getPort(&table->table.addr[i])) +
                                        (table->table.secure[i] ? " secure" : ""));
                }
                a.cookie = table->cookie;
            } else if (t->signal == DNSRESOLVER_HostByName_Rej) {
                a.cookie = static_cast<const DNSRESOLVER_HOSTBYNAME_REJ*>(fsm_msgData(t->msg))->cookie;
            }
            // Taken only now, after the texts are built, so the lock is held just for the push.
            std::lock_guard<std::mutex> guard(g_lock);
            g_answers.push_back(a);
        };
        // The count begins before the runtime starts and ends after it has stopped, so everything
        // the runtime acquires in between has to be given back.
        resources_.begin();
        fsmcfg_setSpeciesConfig(rows);
        ASSERT_EQ(start_zul_icemodule(), 0);
    }
    void TearDown() override {
        // Stopped first, because a running runtime still uses the configuration and the hook that
        // are cleared next.
        stop_zul_icemodule();
        fsmcfg_setSpeciesConfig(nullptr);
        fsmtest::onMessage = nullptr;
        resources_.end();
    }
    // Sends from the test species' address, so that the answer comes back to it.
    static void send(uint32_t signal, const void* payload, uint32_t length) {
        MsgBuf* buf = sys_getBufFor(kResolver, length);
        // Requests without a body pass a null payload, which must not reach memcpy.
        if (length) memcpy(fsm_msgData(buf), payload, length);
        ASSERT_TRUE(sys_postMsg(sys_getGlobData(), signal, kResolver.specId, kResolver.instance, kRequester.specId,
                                kRequester.instance, buf));
    }
    static void ask(const std::string& name, int32_t service, int32_t scheme, int32_t version, int32_t cookie) {
        DNSRESOLVER_HOSTBYNAME_REQ req{};
        // Cuts a name that is too long and always terminates it.
        g_strlcpy(req.name, name.c_str(), sizeof req.name);
        req.service = service;
        req.scheme = scheme;
        req.ipVersion = version;
        req.cookie = cookie;
        send(DNSRESOLVER_HostByName_Reg, &req, sizeof req);
    }
    // The answer with this cookie (waiting for it), or a signal of 0.
    static Answer answerFor(int32_t cookie, uint32_t signal = 0) {
        // Reached only when an answer fails to come; the loop returns as soon as it finds a match.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // Called without holding g_lock, because the hook needs that lock to store an answer.
            fsmtest::syncLoop();
            {
                std::lock_guard<std::mutex> guard(g_lock);
                for (const Answer& a : g_answers)
                    if ((signal && a.signal == signal) ||
                        (!signal && a.cookie == cookie &&
                         (a.signal == DNSRESOLVER_HostByName_Cnf || a.signal == DNSRESOLVER_HostByName_Rej)))
                        return a;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // No resolver signal is 0, as they begin at 0xa0000, so a missing answer fails the
        // caller's comparison.
        return Answer{0, {}, 0};
    }

    fsmtest::ResourceCheck resources_;
};

TEST_F(DnsResolverFsm, LookUpsByKindSchemeAndVersion) {
    std::string file = g_dnsmasq.dir() + "/srv_list.txt";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is asked for. Its lines mix a blank and a comma before the port, one line without a port,
    // and one that is no address and must be skipped.
    std::ofstream(file) << "10.9.0.1 5060\n10.9.0.2,5061\nnot-an-address 7\n10.9.0.3\n";
    // Scheme 0 is neither secure nor automatic and so means plain SIP; version 2 accepts both
    // kinds of address. The missing file and the empty name must produce a Rej, not silence.
    struct Case {
        std::string name;
        int32_t service, scheme, version;
        uint32_t signal;
        std::vector<std::string> entries;
    } cases[] = {
        {"10.0.0.1:5070;10.0.0.2",
         DNSRES_SERVICE_SIP,
         0,
         2,
         DNSRESOLVER_HostByName_Cnf,
         {"10.0.0.1 5070", "10.0.0.2 0"}},
        {file, DNSRES_SERVICE_SIP, 0, 2, DNSRESOLVER_HostByName_Cnf, {"10.9.0.1 5060", "10.9.0.2 5061", "10.9.0.3 0"}},
        {g_dnsmasq.dir() + "/missing/srv_list.txt", DNSRES_SERVICE_SIP, 0, 2, DNSRESOLVER_HostByName_Rej, {}},
        {"", DNSRES_SERVICE_SIP, 0, 2, DNSRESOLVER_HostByName_Rej, {}},
        // Scheme 3: no sips record, so the sip targets in priority order.
        {"sipdomain.example.test",
         DNSRES_SERVICE_SIP,
         DNSRES_SCHEME_AUTO,
         2,
         DNSRESOLVER_HostByName_Cnf,
         {"10.1.0.1 5070", "10.1.0.2 5071"}},
        {"sipdomain.example.test", DNSRES_SERVICE_SIP, DNSRES_SCHEME_SECURE_SIP, 0, DNSRESOLVER_HostByName_Rej, {}},
        // No SRV at all: the addresses, without port for scheme 3, with the kind's port otherwise.
        {"plain.example.test", DNSRES_SERVICE_SIP, DNSRES_SCHEME_AUTO, 0, DNSRESOLVER_HostByName_Cnf, {"10.2.0.1 0"}},
        {"plain.example.test", DNSRES_SERVICE_SIP, 0, 0, DNSRESOLVER_HostByName_Cnf, {"10.2.0.1 5060"}},
        {"plain.example.test",
         DNSRES_SERVICE_SIP,
         DNSRES_SCHEME_SECURE_SIP,
         0,
         DNSRESOLVER_HostByName_Cnf,
         {"10.2.0.1 5061 secure"}},
        {"web.example.test", DNSRES_SERVICE_HTTPS, 0, 0, DNSRESOLVER_HostByName_Cnf, {"10.3.0.1 443 secure"}},
        {"web.example.test", DNSRES_SERVICE_HTTP, 0, 0, DNSRESOLVER_HostByName_Cnf, {"10.3.0.1 80"}},
        {"web.example.test", DNSRES_SERVICE_XMPP_CLIENT, 0, 0, DNSRESOLVER_HostByName_Cnf, {"10.3.0.1 5222"}},
        {"web.example.test", 9, 0, 0, DNSRESOLVER_HostByName_Cnf, {"10.3.0.1 5060"}},
        // IP version 1 keeps IPv6 only, or rejects.
        {"dual.example.test", DNSRES_SERVICE_HTTP, 0, DNSRES_IPV6, DNSRESOLVER_HostByName_Cnf, {"2001:db8::5 80"}},
        {"four.example.test", DNSRES_SERVICE_HTTP, 0, DNSRES_IPV6, DNSRESOLVER_HostByName_Rej, {}},
        {"nowhere.example.test", DNSRES_SERVICE_HTTP, 0, 2, DNSRESOLVER_HostByName_Rej, {}},
    };
    // Raised before each request, so the first case uses 101 and each answer can be matched to its
    // own case.
    int32_t cookie = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " kind " + std::to_string(c.service) + " scheme " + std::to_string(c.scheme));
        ask(c.name, c.service, c.scheme, c.version, ++cookie);
        // Waits before the next case is sent, so the look-ups here run one at a time;
        // SlowNameHoldsUpNothing covers overlapping ones.
        Answer a = answerFor(cookie);
        EXPECT_EQ(a.signal, c.signal);
        EXPECT_EQ(a.cookie, cookie);
        EXPECT_EQ(a.entries, c.entries);
    }
}

TEST_F(DnsResolverFsm, ConfigAndForceToIdleAreAnswered) {
    send(DNSRESOLVER_Config_Req, nullptr, 0);
    // The confirm carries no cookie, so it is found by its signal.
    EXPECT_EQ(answerFor(0, DNSRESOLVER_Config_Cnf).signal, DNSRESOLVER_Config_Cnf);
    send(DNSRESOLVER_Force_To_Idle_Req, nullptr, 0);
    EXPECT_EQ(answerFor(0, DNSRESOLVER_Force_To_Idle_Cnf).signal, DNSRESOLVER_Force_To_Idle_Cnf);
    // Still ready afterwards.
    ask("10.0.0.7", DNSRES_SERVICE_SIP, 0, 2, 7);
    // A literal address without a port comes back with port 0.
    EXPECT_EQ(answerFor(7).entries, std::vector<std::string>{"10.0.0.7 0"});
}

// A name whose server never answers holds up no other request.
TEST_F(DnsResolverFsm, SlowNameHoldsUpNothing) {
    // Asked first on purpose: if look-ups ran one after the other, the two behind it would have to
    // wait.
    ask("slow.example.test", DNSRES_SERVICE_HTTP, 0, 2, 1);
    ask("web.example.test", DNSRES_SERVICE_HTTP, 0, 2, 2);
    ask("10.0.0.8:99", DNSRES_SERVICE_SIP, 0, 2, 3);
    // This one goes through DNS on a worker of its own, while the literal address below is
    // answered inside the handler.
    EXPECT_EQ(answerFor(2).entries, std::vector<std::string>{"10.3.0.1 80"});
    EXPECT_EQ(answerFor(3).entries, std::vector<std::string>{"10.0.0.8 99"});
    {
        // Both later answers are in by now, so an entry with cookie 1 would mean that the slow
        // name had not been slow.
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Answer& a : g_answers) EXPECT_NE(a.cookie, 1) << "the slow name was answered first";
    }
    // The runtime stops with that look-up still in flight: no answer, nothing left behind.
}

// A resolver of the test's own as GIO's default: answers from tables and
// notes every name and SRV record asked for, in order.
struct TableResolver {
    // Guards the tables and the record of questions, which may be used from GLib's threads as well
    // as the test's.
    std::mutex lock;
    std::map<std::string, std::vector<std::string>> hosts;
    std::map<std::string, std::vector<std::pair<std::string, int>>> services;
    std::vector<std::string> asked;
};

TableResolver& tables() {
    static TableResolver* t = new TableResolver;  // GLib's workers may outlive the test
    return *t;
}

// Stands in for GLib's look-up of a host. The caller gets the list and its addresses as its own;
// an empty result has to come with an error, which is how GResolver reports failure.
GList* tableLookupByName(GResolver*, const gchar* host, GCancellable*, GError** error) {
    std::lock_guard<std::mutex> guard(tables().lock);
    // Noted before the search, so that questions without an answer are recorded too.
    tables().asked.push_back(host);
    GList* out = nullptr;
    // An unknown host creates an empty entry here, leaves out null and so ends in the error below.
    for (const std::string& a : tables().hosts[host])
        out = g_list_append(out, g_inet_address_new_from_string(a.c_str()));
    if (!out) g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no such host %s", host);
    return out;
}

// GLib has already joined service, protocol and domain when it calls this, so the key looks like
// "_sip._tcp.dom.test".
GList* tableLookupService(GResolver*, const gchar* rrname, GCancellable*, GError** error) {
    std::lock_guard<std::mutex> guard(tables().lock);
    tables().asked.push_back(rrname);
    GList* out = nullptr;
    // Rises with each target. GLib sorts targets by priority, and equal ones would come back in an
    // order of its own choosing, whereas a.dom.test has to stay ahead of b.dom.test.
    guint16 priority = 0;
    for (const auto& target : tables().services[rrname])
        out = g_list_append(out, g_srv_target_new(target.first.c_str(), guint16(target.second), priority++, 0));
    if (!out) g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no such service %s", rrname);
    return out;
}

// Replaces only the two blocking look-ups; the other methods stay those of GResolver.
void tableClassInit(gpointer klass, gpointer) {
    GResolverClass* r = G_RESOLVER_CLASS(klass);
    r->lookup_by_name = tableLookupByName;
    r->lookup_service = tableLookupService;
}

// A GType name can be registered only once in a process, so the type is kept in a static. The
// instance adds no fields of its own: its data is in tables().
GType tableResolverType() {
    static const GType type =
        g_type_register_static_simple(G_TYPE_RESOLVER, "DnsResolverTestTables", sizeof(GResolverClass), tableClassInit,
                                      sizeof(GResolver), nullptr, GTypeFlags(0));
    return type;
}

// What is asked for, in which order, and what comes of it: literals ask
// nothing; sips before sip; address records with the kind's port; the IP
// version filter; at most 25 entries.
TEST(DnsResolverLookup, AsksTheInstalledResolverInTheOrderOfTheKind) {
    {
        // Held for this block only. The look-ups below take the same lock, and it is not
        // recursive.
        std::lock_guard<std::mutex> guard(tables().lock);
        tables().hosts = {{"a.dom.test", {"10.1.0.1"}},
                          {"b.dom.test", {"10.1.0.2"}},
                          {"s.secure.test", {"10.5.0.1"}},
                          {"plain.test", {"10.2.0.1"}},
                          {"dual.test", {"192.0.2.5", "2001:db8::5"}}};
        // Five more than a DnsAddrTab takes, to show that the surplus is dropped.
        for (int i = 0; i < 30; ++i) tables().hosts["many.test"].push_back("10.7.0." + std::to_string(i + 1));
        tables().services = {{"_sip._tcp.dom.test", {{"a.dom.test", 5070}, {"b.dom.test", 5071}}},
                             {"_sips._tcp.secure.test", {{"s.secure.test", 5063}}},
                             {"_sip._tcp.secure.test", {{"a.dom.test", 5070}}}};
    }
    std::vector<std::string> many;
    // The first 25 in table order, each with the HTTP port because many.test has no SRV record.
    for (int i = 0; i < 25; ++i) many.push_back("10.7.0." + std::to_string(i + 1) + " 80");
    // The asked lists are compared exactly, so one question too many fails just like a missing
    // one. For secure.test the sips record ends the search, and its existing sip record must not
    // be asked for. The dual.test cases ask for the name once and get one of its two addresses, so
    // the filter works on the answer.
    struct Case {
        std::string name;
        int32_t service, scheme, version;
        std::vector<std::string> entries, asked;
    } cases[] = {
        {"10.0.0.1:5070;10.0.0.2", DNSRES_SERVICE_SIP, 0, 2, {"10.0.0.1 5070", "10.0.0.2 0"}, {}},
        {"dom.test",
         DNSRES_SERVICE_SIP,
         DNSRES_SCHEME_AUTO,
         2,
         {"10.1.0.1 5070", "10.1.0.2 5071"},
         {"_sips._tcp.dom.test", "_sip._tcp.dom.test", "a.dom.test", "b.dom.test"}},
        {"secure.test",
         DNSRES_SERVICE_SIP,
         DNSRES_SCHEME_AUTO,
         2,
         {"10.5.0.1 5063 secure"},
         {"_sips._tcp.secure.test", "s.secure.test"}},
        {"plain.test",
         DNSRES_SERVICE_SIP,
         DNSRES_SCHEME_AUTO,
         2,
         {"10.2.0.1 0"},
         {"_sips._tcp.plain.test", "_sip._tcp.plain.test", "plain.test"}},
        {"plain.test", DNSRES_SERVICE_SIP, 0, 2, {"10.2.0.1 5060"}, {"_sip._tcp.plain.test", "plain.test"}},
        {"plain.test",
         DNSRES_SERVICE_SIP,
         DNSRES_SCHEME_SECURE_SIP,
         2,
         {"10.2.0.1 5061 secure"},
         {"_sips._tcp.plain.test", "plain.test"}},
        {"plain.test", DNSRES_SERVICE_HTTPS, 0, 2, {"10.2.0.1 443 secure"}, {"_https._tcp.plain.test", "plain.test"}},
        {"plain.test",
         DNSRES_SERVICE_XMPP_CLIENT,
         0,
         2,
         {"10.2.0.1 5222"},
         {"_xmpp-client._tcp.plain.test", "plain.test"}},
        {"dual.test", DNSRES_SERVICE_HTTP, 0, DNSRES_IPV6, {"2001:db8::5 80"}, {"_http._tcp.dual.test", "dual.test"}},
        {"dual.test", DNSRES_SERVICE_HTTP, 0, DNSRES_IPV4, {"192.0.2.5 80"}, {"_http._tcp.dual.test", "dual.test"}},
        {"many.test", DNSRES_SERVICE_HTTP, 0, 2, many, {"_http._tcp.many.test", "many.test"}},
        {"nowhere.test", DNSRES_SERVICE_HTTP, 0, 2, {}, {"_http._tcp.nowhere.test", "nowhere.test"}},
    };
    // Returns a reference that the test owns and has to release at the end.
    GResolver* previous = g_resolver_get_default();
    GResolver* ours = G_RESOLVER(g_object_new(tableResolverType(), nullptr));
    // GLib takes its own reference, so ours still has to be released below.
    g_resolver_set_default(ours);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " kind " + std::to_string(c.service) + " scheme " + std::to_string(c.scheme) +
                     " version " + std::to_string(c.version));
        {
            // Each case compares only its own questions.
            std::lock_guard<std::mutex> guard(tables().lock);
            tables().asked.clear();
        }
        DNSRESOLVER_HOSTBYNAME_REQ req{};
        g_strlcpy(req.name, c.name.c_str(), sizeof req.name);
        req.service = c.service;
        req.scheme = c.scheme;
        req.ipVersion = c.version;
        // Left unset on purpose: dnsresolver_lookup clears it before anything else.
        DnsAddrTab found;
        // True exactly when entries are expected, which covers nowhere.test as the failing case.
        EXPECT_EQ(dnsresolver_lookup(&req, &found), !c.entries.empty());
        std::vector<std::string> entries;
        for (int i = 0; i < found.count; ++i) {
            char text[80];
            NetAddr_toString(&found.addr[i], false, text, sizeof text);
            entries.push_back(std::string(text) + " " + std::to_string(NetAddr_getPort(&found.addr[i])) +
                              (found.secure[i] ? " secure" : ""));
        }
        EXPECT_EQ(entries, c.entries);
        // Taken after the look-up, which needs the lock itself, and released at the end of each
        // round.
        std::lock_guard<std::mutex> guard(tables().lock);
        EXPECT_EQ(tables().asked, c.asked);
    }
    // The earlier resolver is put back before the references go, so GLib never has a released one
    // as its default.
    g_resolver_set_default(previous);
    g_object_unref(previous);
    g_object_unref(ours);
}

}  // namespace
