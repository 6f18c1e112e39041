// The XMPP client species against prosody on loopback (own network
// namespace), through the real connection handler: a test CA, a certificate
// for the domain (or for another name), an account and a roster made at
// test time. Signed in only over TLS that proved the domain. The runner
// gives the test a network and a mount namespace of its own, with
// /etc/resolv.conf pointing at 127.0.0.1 (a dnsmasq of the SRV test).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FsmResourceCheck.h"
#include "TestPki.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"
#include "xmpp/xmppfsm.h"

extern const SPEC_DESC turn_prober_specDesc;

namespace {

std::mutex g_lock;
std::condition_variable g_cond;

// In the controller's place: what reaches hqfsm, one line per signal.
std::vector<std::string> g_controller;

struct RecorderPriv {
    FsmStateJob state;
};
void recorderState(FsmTask* task) {
    std::string line;
    if (task->signal == SIP_Message_Ind && task->msg->len >= sizeof(XmppSipMessageInd)) {
        const auto* m = static_cast<const XmppSipMessageInd*>(fsm_msgData(task->msg));
        line = std::string("message ") + m->originator + " " + m->body.contentType + " " + m->body.text;
    } else if (task->signal == SIP_Event_Ind && task->msg->len >= sizeof(XmppSipEventInd)) {
        auto* m = static_cast<XmppSipEventInd*>(fsm_msgData(task->msg));
        line = std::string("event ") + (m->extra ? m->extra : "-") + " " + m->eventPackage + " " +
               m->subscriptionState + " " + m->body;
        g_free(m->extra);  // the receiver owns it
        m->extra = nullptr;
    } else {
        line = std::string("other ") + fsm_getSignalName(task->signal);
    }
    std::lock_guard<std::mutex> lock(g_lock);
    g_controller.push_back(line);
    g_cond.notify_all();
}
const FsmStateRow kRecorderStates[] = {{0, "Ready", recorderState}};
void recorderConstruct(FsmTask* task) {
    auto* p = static_cast<RecorderPriv*>(g_malloc0(sizeof(RecorderPriv)));
    p->state = recorderState;
    task->privData = p;
}
void recorderDestruct(FsmTask* task) { g_free(task->privData); }
const char* recorderName(int i) { return fsm_stateTableName(kRecorderStates, 1, i); }
int recorderIndex(const char* n) { return fsm_stateTableIndex(kRecorderStates, 1, n); }
int recorderCurrent(const void* p) { return fsm_stateTableCurrent(kRecorderStates, 1, p); }
void recorderSet(void* p, int i) { fsm_stateTableSet(kRecorderStates, 1, p, i); }
const SPEC_DESC kRecorderDesc = {fsm_runStateJob, recorderConstruct, recorderDestruct, recorderName,
                                 recorderIndex,   recorderCurrent,   recorderSet};

const int kProc0[] = {0};
const FsmInstCfg kOne = {1, kProc0, nullptr, 0, 0, 0};
const FsmSpecCfg kSpecies[] = {{SPEC_connhandler, &connhandler_specDesc, 1, &kOne},
                               {SPEC_turn_prober, &turn_prober_specDesc, 1, &kOne},
                               {SPEC_xmpp_client, &xmpp_client_specDesc, 1, &kOne},
                               {SPEC_HQFSM, &kRecorderDesc, 1, &kOne},
                               {FSM_NO_ID, nullptr, -1, nullptr}};

struct Seen {
    bool signedIn = false;
    bool disconnected = false;
    int signIns = 0, disconnects = 0;
    int errorCode = 0;  // the last error
    std::string errorText;
    std::vector<std::string> errors;  // "code text", every one in order
    std::vector<std::string> roster;  // "jid name group" per contact
    std::string vcard;   // "from FN"
};
Seen g_seen;

// What the controller does on the loop thread when an error or the disconnect
// is reported (reconnect at once, for one); empty: nothing.
std::function<void()> g_onErrorAction, g_onDisconnectedAction, g_onSignedInAction;

void onSignedIn(void*) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen.signedIn = true;
        g_seen.signIns++;
        g_cond.notify_all();
    }
    if (g_onSignedInAction) g_onSignedInAction();
}
void onDisconnected(void*) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen.disconnected = true;
        g_seen.disconnects++;
        g_cond.notify_all();
    }
    if (g_onDisconnectedAction) g_onDisconnectedAction();
}
void onError(void*, int code, const char* text) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen.errorCode = code;
        g_seen.errorText = text ? text : "";
        g_seen.errors.push_back(std::to_string(code) + " " + g_seen.errorText);
        g_cond.notify_all();
    }
    if (g_onErrorAction) g_onErrorAction();
}
void onRoster(void*, XmppRoster* roster) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (size_t i = 0; i < roster->count(); ++i) {
        const XmppContact* c = roster->at(i);
        g_seen.roster.push_back(c->jid + " " + c->name + " " + (c->groups.empty() ? "" : c->groups[0]));
    }
    g_cond.notify_all();
}

void onVcard(void*, XmppContact*, const char* from, XmppVcard* vcard) {
    const XmppElement* fn = xmpp_element_child(vcard->element, XMPP_NS_VCARD "!FN");
    std::lock_guard<std::mutex> lock(g_lock);
    g_seen.vcard = std::string(from ? from : "?") + " " + (fn ? fn->text : "-");
    g_cond.notify_all();
}

// What the callbacks recorded, copied under their lock: a callback can still
// be writing (each roster also fetches every contact's vCard).
Seen seen() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_seen;
}

template <typename F>
bool waitFor(F done) {
    std::unique_lock<std::mutex> lock(g_lock);
    return g_cond.wait_for(lock, std::chrono::seconds(30), done);
}

bool fileHas(const std::string& path, const std::string& text) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

enum class Server { Tls, TlsOtherName, NoTls };

// A prosody for example.test on 127.0.0.1:5222, with alice (bob in her roster).
class Prosody {
public:
    Prosody(testpki::Pki& pki, Server kind) {
        const std::string cert = kind == Server::TlsOtherName ? "other" : "example";
        const std::string data = pki.path("data");
        // A log of an earlier server would answer the wait below at once.
        std::remove(pki.path("prosody.log").c_str());
        std::string tls;
        std::string mods;
        if (kind == Server::NoTls) {
            tls = "c2s_require_encryption = false\nallow_unencrypted_plain_auth = true\n";
        } else {
            tls = "ssl = { key = \"" + pki.path(cert + ".key") + "\"; certificate = \"" + pki.path(cert + ".pem") +
                  "\"; }\nc2s_require_encryption = true\n";
            mods = "\"tls\";";
        }
        std::ofstream cfg(pki.path("prosody.cfg.lua"));
        cfg << "run_as_root = true\ncertificates = \"" << pki.dir() << "\"\ndaemonize = false\n"
            << "pidfile = \"" << pki.path("prosody.pid") << "\"\ndata_path = \"" << data << "\"\n"
            << "log = { { levels = { min = \"info\" }, to = \"file\", filename = \"" << pki.path("prosody.log")
            << "\" } }\ninterfaces = { \"127.0.0.1\" }\nc2s_ports = { 5222 }\n"
            << "modules_enabled = { \"roster\"; \"saslauth\"; " << mods
            << " \"disco\"; \"vcard\"; \"presence\"; \"message\"; \"ping\"; }\n"
            << "modules_disabled = { \"s2s\"; \"offline\"; \"pep\"; \"vcard_legacy\"; \"posix\"; }\n"
            << "authentication = \"internal_plain\"\n"
            << tls << "VirtualHost \"example.test\"\n";
        cfg.close();
        ok_ = testpki::sh("mkdir -p '" + data + "/example%2etest/roster' && chmod 644 '" + pki.dir() +
                          "'/*.key && prosodyctl --config '" + pki.path("prosody.cfg.lua") +
                          "' register alice example.test alice-pw && prosodyctl --config '" +
                          pki.path("prosody.cfg.lua") + "' register bob example.test bob-pw");
        // carol has no account and no vCard: the client asks every contact's vCard
        // after the roster, and her answer is an error.
        std::ofstream roster(data + "/example%2etest/roster/alice.dat");
        roster << "return {\n\t[\"bob@example.test\"] = { [\"subscription\"] = \"both\"; [\"groups\"] = { "
                  "[\"Team\"] = true; }; [\"name\"] = \"Bob\"; };\n"
                  "\t[\"carol@example.test\"] = { [\"subscription\"] = \"none\"; [\"groups\"] = { "
                  "[\"Team\"] = true; }; [\"name\"] = \"Carol\"; };\n};\n";
        roster.close();
        // bob's vCard, in the form the server stores it (the slixmpp bob publishes the same).
        ok_ = ok_ && testpki::sh("mkdir -p '" + data + "/example%2etest/vcard'");
        std::ofstream bobVcard(data + "/example%2etest/vcard/bob.dat");
        bobVcard << "return { [\"name\"] = \"vCard\"; [\"attr\"] = { [\"xmlns\"] = \"vcard-temp\"; }; "
                    "{ [\"name\"] = \"FN\"; [\"attr\"] = {}; \"Bob Builder\"; }; };\n";
        bobVcard.close();
        std::ofstream bobRoster(data + "/example%2etest/roster/bob.dat");
        bobRoster << "return {\n\t[\"alice@example.test\"] = { [\"subscription\"] = \"both\"; [\"groups\"] = { "
                     "[\"Team\"] = true; }; [\"name\"] = \"Alice\"; };\n};\n";
        bobRoster.close();
        pid_ = testpki::spawnQuiet({"prosody", "--config", pki.path("prosody.cfg.lua")});
        for (int i = 0; ok_ && i < 600; ++i) {
            if (fileHas(pki.path("prosody.log"), "Activated service 'c2s' on [127.0.0.1]:5222")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ok_ = false;
    }
    ~Prosody() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_ && pid_ > 0; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// A server on 127.0.0.1:5222 that follows a script: wait until the client has
// sent a text, then answer, octet by octet so the client reads the answer in
// pieces cut anywhere; a step may close the connection after its answer (or
// instead of it). After the last step it holds the connection open.
struct Step {
    std::string expect;  // empty: answer at once
    std::string reply;
    bool close = false;
};

class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Step> steps) : ScriptedServer(std::vector<std::vector<Step>>{std::move(steps)}) {}
    // One script per connection, taken one after the other: the next is
    // accepted once the client has closed the one before.
    explicit ScriptedServer(std::vector<std::vector<Step>> connections) : connections_(std::move(connections)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5222);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 1) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    bool ok() const { return ok_; }
    // How many steps have been answered.
    int answered() const { return answered_; }

private:
    bool waitReadable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (poll(&p, 1, 50) > 0) return true;
        return false;
    }
    void run() {
        for (const std::vector<Step>& steps : connections_)
            if (!serve(steps)) return;
    }
    bool serve(const std::vector<Step>& steps) {
        if (!waitReadable(listener_)) return false;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string got;
        size_t from = 0;
        bool open = true;
        for (const Step& step : steps) {
            size_t at;
            while (open && !step.expect.empty() && (at = got.find(step.expect, from)) == std::string::npos) {
                char buf[4096];
                if (!waitReadable(fd)) break;
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) open = false;
                else got.append(buf, size_t(n));
            }
            if (!open || stop_) break;
            if (!step.expect.empty()) from = got.find(step.expect, from) + step.expect.size();
            for (char c : step.reply)
                if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) open = false;
            answered_++;
            if (step.close) open = false;
            if (!open) break;
        }
        // Held open (or read to its end) until the test is done with it.
        char buf[4096];
        while (open && waitReadable(fd) && read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        return !stop_;
    }

    std::vector<std::vector<Step>> connections_;
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

const char* const kServerStream =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='s1' from='example.test' version='1.0'>";

// The sign-in of a server without TLS (allowed for this loopback server),
// step by step: stream and PLAIN, success, new stream with bind, bind,
// session, and the features with a result of an id never asked for.
std::vector<Step> signInSteps() {
    return {
        {"<stream:stream", std::string(kServerStream) +
                               "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                               "<mechanism>PLAIN</mechanism></mechanisms></stream:features>"},
        {"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
        {"<stream:stream", std::string(kServerStream) +
                               "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>"},
        {"</iq>",
         "<iq type='result' id='resource_42'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
         "<jid>alice@example.test/kestro_5-0</jid></bind></iq>"},
        {"</iq>", "<iq type='result' id='session_43'/>"},
        {"</iq>",
         "<iq type='result' id='roster_99'><query xmlns='jabber:iq:roster'><item jid='x@example.test'/></query></iq>"
         "<iq type='result' id='discoinfo_44'><query xmlns='http://jabber.org/protocol/disco#info'>"
         "<feature var='urn:xmpp:ping'/></query></iq>"},
    };
}

class XmppClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki_.ok());
        ASSERT_TRUE(pki_.leaf("example", "example.test", "DNS:example.test"));
        ASSERT_TRUE(pki_.leaf("other", "other.test", "DNS:other.test"));
        setenv("SSL_CERT_FILE", pki_.path("ca.pem").c_str(), 1);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_seen = Seen();
            g_controller.clear();
        }
        XmppClientCallbacks cb;
        cb.onSignedIn = onSignedIn;
        cb.onDisconnected = onDisconnected;
        cb.onError = onError;
        cb.onRoster = onRoster;
        cb.onVcard = onVcard;
        xmpp_client_setCallbacks(cb);
    }
    // The runtime, with the check that what it allocates is given back.
    void startRuntime() {
        fsmcfg_setSpeciesConfig(kSpecies);
        ASSERT_EQ(start_zul_icemodule(), 0);
        resources_.begin();
    }
    void stopRuntime() {
        resources_.end();
        stop_zul_icemodule();
    }
    static XmppConnectRequest request(const char* serverField = "127.0.0.1", const char* jid = "alice@example.test") {
        XmppConnectRequest req{};
        snprintf(req.server, sizeof req.server, "%s", serverField);
        snprintf(req.jid, sizeof req.jid, "%s", jid);
        snprintf(req.user, sizeof req.user, "alice");
        snprintf(req.password, sizeof req.password, "alice-pw");
        snprintf(req.domain, sizeof req.domain, "example.test");
        return req;
    }
    void start(const char* presence = nullptr, const char* serverField = "127.0.0.1",
               const char* jid = "alice@example.test") {
        startRuntime();
        if (presence) {
            // Asked for before the sign-in: published once the server's features are known.
            XMPP_TEXT_REQ show{};
            snprintf(show.text, sizeof show.text, "%s", presence);
            ASSERT_TRUE(xmpp_client_post(XMPP_Publish_Presence_Req, &show, sizeof show));
        }
        XmppConnectRequest req = request(serverField, jid);
        ASSERT_TRUE(xmpp_client_post(XMPP_Connect_Req, &req, sizeof req));
    }
    void TearDown() override {
        stopRuntime();
        fsmcfg_setSpeciesConfig(nullptr);
        xmpp_client_setCallbacks(XmppClientCallbacks());
        g_onErrorAction = nullptr;
        g_onDisconnectedAction = nullptr;
        g_onSignedInAction = nullptr;
        xmpp_client_setAllowPlainWithoutTls(false);
        unsetenv("SSL_CERT_FILE");
    }
    std::string state() { return fsm_getStateName(FsmAddr{SPEC_xmpp_client, 0}); }

    testpki::Pki pki_;
    fsmtest::ResourceCheck resources_;
};

// STARTTLS proves example.test, PLAIN, bind and session follow; the roster
// arrives on request and every contact's vCard is asked for: bob's arrives,
// carol has none and the server's error is reported with her JID; a
// disconnect is reported once the connection is gone.
TEST_F(XmppClient, SignsInOverVerifiedTlsAndReadsTheRoster) {
    Prosody server(pki_, Server::Tls);
    ASSERT_TRUE(server.ok());
    start();
    ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; })) << "no sign-in";
    ASSERT_TRUE(seen().signedIn) << seen().errorText;
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_EQ(state(), "Signedin");

    ASSERT_TRUE(xmpp_client_post(XMPP_Roster_Req, nullptr, 0));
    ASSERT_TRUE(waitFor([] { return !g_seen.roster.empty(); }));
    // The server keeps no order among contacts.
    std::vector<std::string> roster = seen().roster;
    std::sort(roster.begin(), roster.end());
    EXPECT_EQ(roster, (std::vector<std::string>{"bob@example.test Bob Team", "carol@example.test Carol Team"}));
    // Both answers are in before the disconnect: none is left to race it.
    ASSERT_TRUE(waitFor([] { return !g_seen.vcard.empty() && !g_seen.errors.empty(); }));
    EXPECT_EQ(seen().vcard, "bob@example.test Bob Builder");

    ASSERT_TRUE(xmpp_client_post(XMPP_DisConnect_Req, nullptr, 0));
    ASSERT_TRUE(waitFor([] { return g_seen.disconnected; }));
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_EQ(state(), "Idle");
    EXPECT_EQ(seen().errors, std::vector<std::string>{std::to_string(XMPP_ERR_IQ) + " carol@example.test"});
}

// The server going away while signed in is a lost connection: onError 2 and Idle.
TEST_F(XmppClient, LostConnectionIsReported) {
    {
        Prosody server(pki_, Server::Tls);
        ASSERT_TRUE(server.ok());
        start();
        ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; }));
        ASSERT_TRUE(seen().signedIn) << seen().errorText;
    }
    ASSERT_TRUE(waitFor([] { return g_seen.errorCode != 0; }));
    EXPECT_EQ(seen().errorCode, int(XMPP_ERR_LOST_CONNECTION));
    EXPECT_EQ(seen().errorText, "lost connection to xmpp server");
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_EQ(state(), "Idle");
}

// A second user (slixmpp) on the same server: its presence and its chat reach
// the controller as SIP_Event_Ind and SIP_Message_Ind; our presence, asked
// for before the sign-in, reaches it, and so does our chat, sent once.
TEST_F(XmppClient, PresenceAndChatsBothWays) {
    Prosody server(pki_, Server::Tls);
    ASSERT_TRUE(server.ok());
    const std::string bobOut = pki_.path("bob.out");
    const pid_t bob = testpki::spawnQuiet({"/usr/bin/python3", XMPP_BOB, "bob@example.test", "bob-pw",
                                           pki_.path("ca.pem"), "alice@example.test"},
                                          bobOut);
    ASSERT_GT(bob, 0);
    for (int i = 0; i < 600 && !fileHas(bobOut, "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fileHas(bobOut, "ready"));

    start("chat");
    ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; }));
    ASSERT_TRUE(seen().signedIn) << seen().errorText;
    auto has = [](const std::string& line) {
        for (const std::string& l : g_controller)
            if (l == line) return true;
        return false;
    };
    ASSERT_TRUE(waitFor([&] { return has("message bob@example.test text/plain hello alice <3"); }));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        EXPECT_TRUE(has("event bob@example.test xmpp_presence away at the desk"));
    }

    // The roster first: a vCard lands on its contact.
    ASSERT_TRUE(xmpp_client_post(XMPP_Roster_Req, nullptr, 0));
    ASSERT_TRUE(waitFor([] { return !g_seen.roster.empty(); }));
    XMPP_TEXT_REQ vcard{};
    snprintf(vcard.text, sizeof vcard.text, "bob@example.test");
    ASSERT_TRUE(xmpp_client_post(XMPP_Vcard_Req, &vcard, sizeof vcard));
    ASSERT_TRUE(waitFor([] { return !g_seen.vcard.empty(); }));
    EXPECT_EQ(seen().vcard, "bob@example.test Bob Builder");

    XMPP_SEND_MESSAGE_REQ chat{};
    snprintf(chat.to, sizeof chat.to, "bob@example.test");
    snprintf(chat.body, sizeof chat.body, "hi bob <3 & more");
    ASSERT_TRUE(xmpp_client_post(XMPP_Send_Message_Req, &chat, sizeof chat));
    int status = -1;
    ASSERT_EQ(waitpid(bob, &status, 0), bob);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fileHas(bobOut, "presence from alice@example.test: chat"));
    EXPECT_TRUE(fileHas(bobOut, "chat from alice@example.test: hi bob <3 & more"));

    ASSERT_TRUE(xmpp_client_post(XMPP_DisConnect_Req, nullptr, 0));
    ASSERT_TRUE(waitFor([] { return g_seen.disconnected; }));
}

// A contact sends iq results carrying a roster to our full JID, before we ask
// for it: one with an id of the "dummy" kind, one with the id our roster
// query will carry. Neither becomes the roster, and the server's answer to
// that query is still taken.
TEST_F(XmppClient, RosterForgedByAContactIsRefused) {
    Prosody server(pki_, Server::Tls);
    ASSERT_TRUE(server.ok());
    const std::string out = pki_.path("forger.out");
    // Sign-in takes ids 42 to 44; the roster query is the next.
    const pid_t forger = testpki::spawnQuiet({"/usr/bin/python3", XMPP_FORGER, "bob@example.test", "bob-pw",
                                              pki_.path("ca.pem"), "alice@example.test/" XMPP_RESOURCE, "roster_45"},
                                             out);
    ASSERT_GT(forger, 0);
    for (int i = 0; i < 600 && !fileHas(out, "ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fileHas(out, "ready"));

    start("chat");
    ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; }));
    ASSERT_TRUE(seen().signedIn) << seen().errorText;
    // The chat left the contact after both forgeries, on the same route.
    ASSERT_TRUE(waitFor([] {
        for (const std::string& l : g_controller)
            if (l == "message bob@example.test text/plain forged") return true;
        return false;
    }));
    int status = -1;
    ASSERT_EQ(waitpid(forger, &status, 0), forger);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_TRUE(seen().roster.empty());

    ASSERT_TRUE(xmpp_client_post(XMPP_Roster_Req, nullptr, 0));
    ASSERT_TRUE(waitFor([] { return !g_seen.roster.empty(); }));
    std::vector<std::string> roster = seen().roster;
    std::sort(roster.begin(), roster.end());
    EXPECT_EQ(roster, (std::vector<std::string>{"bob@example.test Bob Team", "carol@example.test Carol Team"}));

    ASSERT_TRUE(waitFor([] { return !g_seen.vcard.empty() && !g_seen.errors.empty(); }));
    ASSERT_TRUE(xmpp_client_post(XMPP_DisConnect_Req, nullptr, 0));
    ASSERT_TRUE(waitFor([] { return g_seen.disconnected; }));
}

// A server that goes away at every point of the sign-in: at once, in the
// middle of each of its answers (the stream header, a stanza, the SASL
// exchange) or right after one. Each time a lost connection, onError 2 and
// Idle; nothing is left behind when the runtime stops.
TEST_F(XmppClient, ServerGoneAtEveryStepOfTheSignIn) {
    xmpp_client_setAllowPlainWithoutTls(true);
    const std::vector<Step> full = signInSteps();
    for (size_t k = 0; k <= full.size(); ++k) {
        for (bool half : {true, false}) {
            if (k == full.size() && half) continue;
            SCOPED_TRACE("step " + std::to_string(k) + (half ? " cut" : " whole"));
            {
                std::lock_guard<std::mutex> lock(g_lock);
                g_seen = Seen();
            }
            std::vector<Step> steps(full.begin(), full.begin() + long(k));
            if (k < full.size())
                steps.push_back({full[k].expect, half ? full[k].reply.substr(0, full[k].reply.size() / 2) : "", true});
            else
                steps.back().close = true;
            ScriptedServer server(steps);
            ASSERT_TRUE(server.ok());
            start();
            ASSERT_TRUE(waitFor([] { return g_seen.errorCode != 0; }));
            EXPECT_EQ(seen().errors, std::vector<std::string>{"2 lost connection to xmpp server"});
            // The session's result (step 4) signs in.
            EXPECT_EQ(seen().signedIn, k > 4);
            ASSERT_TRUE(fsmtest::settleLoop());
            EXPECT_EQ(state(), "Idle");
            stopRuntime();
        }
    }
    xmpp_client_setAllowPlainWithoutTls(false);
    startRuntime();
}

// The runtime stopped while the client waits on the server at each step:
// connected with no answer yet, the password sent, bind asked for, signed in.
TEST_F(XmppClient, StoppedWithTheSignInUnderWay) {
    xmpp_client_setAllowPlainWithoutTls(true);
    const std::vector<Step> full = signInSteps();
    for (size_t k : {size_t(0), size_t(1), size_t(3), full.size()}) {
        SCOPED_TRACE("after step " + std::to_string(k));
        // The client's next text has arrived and is left unanswered.
        std::vector<Step> steps(full.begin(), full.begin() + long(k));
        if (k < full.size()) steps.push_back({full[k].expect, "", false});
        ScriptedServer server(steps);
        ASSERT_TRUE(server.ok());
        start();
        for (int i = 0; i < 600 && server.answered() < int(steps.size()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(server.answered(), int(steps.size()));
        if (k == full.size()) {
            ASSERT_TRUE(waitFor([] { return g_seen.signedIn; }));
        }
        ASSERT_TRUE(fsmtest::settleLoop());
        stopRuntime();
    }
    xmpp_client_setAllowPlainWithoutTls(false);
    startRuntime();
}

// Signed in over answers read octet by octet; a result of an id never asked
// for is dropped; a stream error and the end of the stream while the roster
// is asked for: no roster, a lost connection, Idle.
TEST_F(XmppClient, StreamEndsWhileARequestIsPending) {
    xmpp_client_setAllowPlainWithoutTls(true);
    std::vector<Step> steps = signInSteps();
    steps.push_back({"jabber:iq:roster",
                     "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
                     "</stream:stream>",
                     true});
    ScriptedServer server(steps);
    ASSERT_TRUE(server.ok());
    start();
    ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; }));
    ASSERT_TRUE(seen().signedIn) << seen().errorText;
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_EQ(state(), "Signedin");
    ASSERT_TRUE(xmpp_client_post(XMPP_Roster_Req, nullptr, 0));
    ASSERT_TRUE(waitFor([] { return g_seen.errorCode != 0; }));
    EXPECT_EQ(seen().errors, std::vector<std::string>{"2 lost connection to xmpp server"});
    EXPECT_TRUE(seen().roster.empty());
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_EQ(state(), "Idle");
    xmpp_client_setAllowPlainWithoutTls(false);
}

// A connection lost after the roster came, then a new one: the second
// sign-in starts from the first ids again, an answer to a request of the lost
// connection (a vCard asked for there) is not taken, and the roster fetched
// again lists each contact once.
TEST_F(XmppClient, ReconnectStartsWithoutTheLostConnectionsData) {
    xmpp_client_setAllowPlainWithoutTls(true);
    const std::string roster =
        "<iq type='result' id='roster_45'><query xmlns='jabber:iq:roster'>"
        "<item jid='x@example.test' name='X'/><item jid='y@example.test' name='Y'/></query></iq>";
    {
        std::vector<Step> steps = signInSteps();
        steps.push_back({"jabber:iq:roster", roster});
        // Gone once the client asks for the contacts' vCards (vcard_46, vcard_47).
        steps.push_back({"y@example.test", "", true});
        ScriptedServer server(steps);
        ASSERT_TRUE(server.ok());
        start();
        ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; }));
        ASSERT_TRUE(seen().signedIn) << seen().errorText;
        ASSERT_TRUE(fsmtest::settleLoop());
        ASSERT_TRUE(xmpp_client_post(XMPP_Roster_Req, nullptr, 0));
        ASSERT_TRUE(waitFor([] { return g_seen.errorCode != 0; }));
        EXPECT_EQ(seen().roster, (std::vector<std::string>{"x@example.test X ", "y@example.test Y "}));
        EXPECT_EQ(seen().errors, std::vector<std::string>{"2 lost connection to xmpp server"});
        ASSERT_TRUE(fsmtest::settleLoop());
        EXPECT_EQ(state(), "Idle");
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen = Seen();
    }
    std::vector<Step> steps = signInSteps();
    // Right after the sign-in: the answer to the lost connection's vCard request.
    steps.push_back({"", "<iq type='result' id='vcard_46' from='x@example.test'>"
                         "<vCard xmlns='vcard-temp'><FN>Stale</FN></vCard></iq>"});
    steps.push_back({"jabber:iq:roster", roster});
    ScriptedServer server(steps);
    ASSERT_TRUE(server.ok());
    XmppConnectRequest req{};
    snprintf(req.server, sizeof req.server, "127.0.0.1");
    snprintf(req.jid, sizeof req.jid, "alice@example.test");
    snprintf(req.user, sizeof req.user, "alice");
    snprintf(req.password, sizeof req.password, "alice-pw");
    snprintf(req.domain, sizeof req.domain, "example.test");
    ASSERT_TRUE(xmpp_client_post(XMPP_Connect_Req, &req, sizeof req));
    ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; }));
    ASSERT_TRUE(seen().signedIn) << seen().errorText;
    ASSERT_TRUE(fsmtest::settleLoop());
    ASSERT_TRUE(xmpp_client_post(XMPP_Roster_Req, nullptr, 0));
    ASSERT_TRUE(waitFor([] { return !g_seen.roster.empty(); }));
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_EQ(seen().roster, (std::vector<std::string>{"x@example.test X ", "y@example.test Y "}));
    EXPECT_EQ(seen().vcard, "");
    EXPECT_TRUE(seen().errors.empty());
    EXPECT_EQ(state(), "Signedin");
    xmpp_client_setAllowPlainWithoutTls(false);
}

// The controller connects again the moment the old connection is given up:
// from onError after a server refused (the client released it) and from
// onDisconnected after a disconnect. The old connection's release completes
// after the new one is asked for; it must leave the new one alone: the second
// sign-in goes through and stays, and the old release is reported once.
TEST_F(XmppClient, ReconnectBeforeTheOldReleaseIsConfirmedKeepsTheNewConnection) {
    const std::vector<Step> refused = {
        {"<stream:stream", std::string(kServerStream) +
                               "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                               "<mechanism>PLAIN</mechanism></mechanisms></stream:features>"}};
    const struct {
        const char* name;
        bool disconnect;  // else the server's refusal ends the first connection
    } cases[] = {{"reconnect from onError", false}, {"reconnect from onDisconnected", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_seen = Seen();
        }
        ScriptedServer server(std::vector<std::vector<Step>>{c.disconnect ? signInSteps() : refused, signInSteps()});
        ASSERT_TRUE(server.ok());
        xmpp_client_setAllowPlainWithoutTls(c.disconnect);
        auto reconnect = [] {
            xmpp_client_setAllowPlainWithoutTls(true);
            const XmppConnectRequest req = request();
            xmpp_client_post(XMPP_Connect_Req, &req, sizeof req);
        };
        (c.disconnect ? g_onDisconnectedAction : g_onErrorAction) = reconnect;
        start();
        if (c.disconnect) {
            ASSERT_TRUE(waitFor([] { return g_seen.signIns == 1 || g_seen.errorCode; }));
            ASSERT_TRUE(fsmtest::settleLoop());
            ASSERT_TRUE(xmpp_client_post(XMPP_DisConnect_Req, nullptr, 0));
        }
        ASSERT_TRUE(waitFor([&] { return g_seen.signIns == (c.disconnect ? 2 : 1); }))
            << "no second sign-in; errors: " << seen().errors.size();
        ASSERT_TRUE(fsmtest::settleLoop());
        g_onErrorAction = nullptr;
        g_onDisconnectedAction = nullptr;
        EXPECT_EQ(state(), "Signedin");
        // The old connection's release, confirmed once, before the new sign-in.
        EXPECT_EQ(seen().disconnects, 1);
        EXPECT_EQ(seen().errors, c.disconnect ? std::vector<std::string>{}
                                              : std::vector<std::string>{"3 xmpp server offers no TLS; password not sent"});
        stopRuntime();
    }
    xmpp_client_setAllowPlainWithoutTls(false);
    startRuntime();
}

// Requests that overlap a connection under way, queued together on the loop
// thread (from a callback) so that none of the handler's answers comes
// between them. The latest request wins: one connection signs in, with the
// latest request's password; an attempt given up for a newer connect is no
// disconnect and its refusal no error. A connect while signed in is not one
// the client takes: the session stays.
TEST_F(XmppClient, OverlappingRequestsEndInOneConnection) {
    xmpp_client_setAllowPlainWithoutTls(true);
    enum Kind { Connect, Disconnect };
    struct Request {
        Kind kind;
        const char* server;
        const char* password;
    };
    const struct {
        const char* name;
        bool afterSignIn;  // else queued from the error of a refused first dial
        std::vector<Request> requests;
        int signIns, disconnects;
    } cases[] = {
        {"two connects while dialling", false,
         {{Connect, "127.0.0.1", "stale-pw"}, {Connect, "127.0.0.1", "alice-pw"}}, 1, 0},
        {"a refused dial given up for a connect", false,
         {{Connect, "127.0.0.2", "stale-pw"}, {Connect, "127.0.0.1", "alice-pw"}}, 1, 0},
        {"connect, disconnect, connect while dialling", false,
         {{Connect, "127.0.0.1", "stale-pw"}, {Disconnect, "", ""}, {Connect, "127.0.0.1", "alice-pw"}}, 1, 1},
        {"disconnect and connect at once while signed in", true,
         {{Disconnect, "", ""}, {Connect, "127.0.0.1", "alice-pw"}}, 2, 1},
        {"connect while signed in", true, {{Connect, "127.0.0.1", "stale-pw"}}, 1, 0},
    };
    // Only the right password signs in; a stale one is left unanswered.
    std::vector<Step> steps = signInSteps();
    steps[1].expect = xmpp_plain_credentials("alice", "example.test", "alice-pw") + "</auth>";
    steps.push_back({"jabber:iq:roster", "<iq type='result' id='roster_45'><query xmlns='jabber:iq:roster'>"
                                         "<item jid='x@example.test' name='X'/></query></iq>"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_seen = Seen();
        }
        // A connection given up may still reach the server before it closes.
        ScriptedServer server(std::vector<std::vector<Step>>{steps, steps, steps});
        ASSERT_TRUE(server.ok());
        std::atomic<bool> posted{false};
        auto post = [&c, &posted] {
            if (posted.exchange(true)) return;
            for (const Request& r : c.requests) {
                if (r.kind == Disconnect) {
                    xmpp_client_post(XMPP_DisConnect_Req, nullptr, 0);
                    continue;
                }
                XmppConnectRequest req = request(r.server);
                snprintf(req.password, sizeof req.password, "%s", r.password);
                xmpp_client_post(XMPP_Connect_Req, &req, sizeof req);
            }
        };
        (c.afterSignIn ? g_onSignedInAction : g_onErrorAction) = post;
        // Nothing listens there: refused.
        start(nullptr, c.afterSignIn ? "127.0.0.1" : "127.0.0.2");
        const std::vector<std::string> before =
            c.afterSignIn ? std::vector<std::string>{} : std::vector<std::string>{"3 Unable to connect to xmpp server"};
        ASSERT_TRUE(waitFor([&] { return g_seen.signIns == c.signIns && g_seen.disconnects == c.disconnects; }))
            << "sign-ins " << seen().signIns << ", disconnects " << seen().disconnects << ", errors "
            << seen().errors.size();
        ASSERT_TRUE(fsmtest::settleLoop());
        g_onErrorAction = nullptr;
        g_onSignedInAction = nullptr;
        EXPECT_EQ(state(), "Signedin");
        EXPECT_EQ(seen().signIns, c.signIns);
        EXPECT_EQ(seen().disconnects, c.disconnects);
        EXPECT_EQ(seen().errors, before);
        // The session answers: it is the connection the client holds.
        ASSERT_TRUE(xmpp_client_post(XMPP_Roster_Req, nullptr, 0));
        ASSERT_TRUE(waitFor([] { return !g_seen.roster.empty(); }));
        stopRuntime();
    }
    xmpp_client_setAllowPlainWithoutTls(false);
    startRuntime();
}

// A server that offers STARTTLS, agrees, and closes the connection on the
// client's first TLS record: the TLS refusal is reported once, and the
// socket's end after it is no second error.
TEST_F(XmppClient, ServerGoneInTheTlsHandshakeIsOneError) {
    const std::vector<Step> steps = {
        {"<stream:stream", std::string(kServerStream) +
                               "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                               "</stream:features>"},
        {"<starttls", "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
        {"\x16\x03", "", true},
    };
    ScriptedServer server(steps);
    ASSERT_TRUE(server.ok());
    start();
    ASSERT_TRUE(waitFor([] { return g_seen.errorCode != 0; }));
    ASSERT_TRUE(fsmtest::settleLoop());
    EXPECT_EQ(seen().errors,
              std::vector<std::string>{"3 TLS refused: the server did not prove the xmpp domain"});
    EXPECT_FALSE(seen().signedIn);
    EXPECT_EQ(state(), "Idle");
}

// Without a server address the JID's host is looked up as the "xmpp-client"
// service (dnsmasq of the test answers; the runner points the resolver at
// it); a domain without that service is reported and nothing is dialled.
TEST_F(XmppClient, FindsTheServerBySrvRecord) {
    Prosody server(pki_, Server::Tls);
    ASSERT_TRUE(server.ok());
    const pid_t dns = testpki::spawnQuiet(
        {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
         "--user=root", "--listen-address=127.0.0.1", "--bind-interfaces",
         "--host-record=xmpp.example.test,127.0.0.1",
         "--srv-host=_xmpp-client._tcp.example.test,xmpp.example.test,5222,0,10"});
    ASSERT_GT(dns, 0);
    bool answering = false;
    for (int i = 0; i < 200 && !answering; ++i) {
        answering = testpki::sh("getent hosts xmpp.example.test");
        if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(answering) << "dnsmasq did not answer";

    const struct {
        const char* jid;
        bool signsIn;
    } cases[] = {{"alice@example.test", true}, {"alice@nowhere.test", false}};
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_seen = Seen();
        }
        start(nullptr, "", c.jid);
        ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; })) << c.jid;
        EXPECT_EQ(seen().signedIn, c.signsIn) << c.jid << ": " << seen().errorText;
        if (!c.signsIn) {
            EXPECT_EQ(seen().errorCode, int(XMPP_ERR_SERVER_UNREACHABLE));
            EXPECT_EQ(seen().errorText, "unable to find xmpp server");
        }
        stopRuntime();
    }
    kill(dns, SIGTERM);
    waitpid(dns, nullptr, 0);
    startRuntime();
}

// A server that cannot prove the domain, or offers no TLS at all, never gets
// the password: onError, connection released, back in Idle.
TEST_F(XmppClient, NoPasswordWithoutTlsThatProvesTheDomain) {
    const struct {
        Server kind;
        const char* error;
    } cases[] = {
        {Server::TlsOtherName, "TLS refused: the server did not prove the xmpp domain"},
        {Server::NoTls, "xmpp server offers no TLS; password not sent"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_seen = Seen();
        }
        Prosody server(pki_, c.kind);
        ASSERT_TRUE(server.ok());
        start();
        ASSERT_TRUE(waitFor([] { return g_seen.signedIn || g_seen.errorCode; })) << c.error;
        EXPECT_FALSE(seen().signedIn) << c.error;
        EXPECT_EQ(seen().errorCode, int(XMPP_ERR_SERVER_UNREACHABLE));
        EXPECT_EQ(seen().errorText, c.error);
        ASSERT_TRUE(fsmtest::settleLoop());
        EXPECT_EQ(state(), "Idle");
        EXPECT_FALSE(fileHas(pki_.path("prosody.log"), "Authenticated as alice")) << c.error;
        stopRuntime();
    }
    // TearDown's own check runs over a fresh runtime.
    startRuntime();
}

}  // namespace
