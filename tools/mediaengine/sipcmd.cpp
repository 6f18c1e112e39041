// "mediaengine sip": drives the SIP side through hqfsm as an application
// would, one step after another, and prints every callback as a "sip|" line.
//
//   mediaengine sip [--server S] [--transport udp|tcp|tls|auto] [--port N] [--user U] [--password P]
//       [--domain D] [--outbound] [--seconds N] [--server-proof-key KEY] [--verify NAME] [--ice LOW-HIGH]
//       [--turn-server S --turn-user U --turn-password P --relay MODE] STEP...
//
// --ice: calls use ICE; their media are two ports of LOW-HIGH, offered as
// host candidates. --relay Force (with a TURN server): the ports are relayed
// over TCP once the connectivity test found the server, and the relayed
// addresses are the offered default. --server-proof-key: the key the provisioning server's X-Serverproof is made
// with (a test server's own; the product's key otherwise). --verify: TLS
// peers (the provisioning server too) must prove NAME.
//
// Steps (each waits for its answer, at most --seconds):
//   config                       configure; waits for configcnf or configrej
//   register                     register U@D; waits for regstatus
//   lookup NAME [auto|tls|udp]   server look-up; waits for dnsresult
//   trace LEVEL                  trace level of the module's state machines
//   log "x NAME,NAME"            logging of the named state machines
//   provision SERVER PROFILE [CONTACT-ID]
//                                provisioning by SIP or HTTP; waits for subscribecnf or subscriberej
//   identity URI                 the local identity (From of what follows)
//   message TARGET TEXT          MESSAGE; waits for messagecnf or messagerej
//   subscribe EVENT URI EXPIRES  SUBSCRIBE (EXPIRES 0: unsubscribe); waits for its answer
//   publish EVENT TYPE DOCUMENT  PUBLISH; waits for publishcnf or publishrej
//   call TARGET                  outgoing call with a one-line audio offer; waits for callconnected or callfailed
//   answer                       waits for incomingcall, adopts the call and answers it; waits for inviteack
//   update                       media update with the offer again; waits for updatecnf (then
//                                acknowledges it) or updaterej
//   reanswer                     waits for the peer's media update (updateind), answers it with
//                                our media; waits for updateresack
//   fur                          picture fast update over INFO (one per second at most)
//   refer TARGET                 transfers the call to TARGET (blind); waits for refercnf
//   refer-accept | refer-deny    waits for referind and accepts or refuses that REFER
//   hangup                       hangs up the call; waits for byecnf
//   wait NAME                    waits for that callback
//   echo N                       N media packets, one at a time, on the connection of the
//                                last icecompleted's pair; each waits for its echo
//   reflect N                    sends each of N media packets back where it came from
//   relayready                   waits until the call's RTP port relays (a forced relay)
//   idle                         shutdown; waits for resetcnf
// Exit 0 when every step got its answer (configrej and a failed regstatus
// are answers: the lines say what happened), 1 otherwise.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "connhandler/connhandler.h"
#include "hqfsm/hqfsm.h"
#include "httpclient/httpfsm.h"
#include "sipcontroller.h"
#include "turn_prober/turn_prober.h"

namespace {

struct Options {
    std::string server, transport = "udp", user = "2001", password, domain = "localhost", proofKey, verify;
    int port = 0;
    int seconds = 30;
    bool outbound = false;
    int iceLow = 0, iceHigh = 0;  // --ice: calls go through ICE on two media ports of this range
    std::string turnServer, turnUser, turnPassword, relayMode;
};

void usage() {
    fprintf(stderr,
            "usage: mediaengine sip [--server S] [--transport T] [--port N] [--user U] [--password P] [--domain D]\n"
            "                       [--outbound] [--seconds N] [--server-proof-key KEY] [--verify NAME]\n"
            "                       [--ice LOW-HIGH] [--turn-server S --turn-user U --turn-password P --relay MODE]\n"
            "                       STEP...\n"
            "steps: config | register | lookup NAME [T] | trace LEVEL | log TEXT |\n"
            "       provision SERVER PROFILE [CONTACT-ID] | identity URI | message TARGET TEXT |\n"
            "       subscribe EVENT URI EXPIRES | publish EVENT TYPE DOCUMENT | call TARGET | answer | update |\n"
            "       reanswer | fur | refer TARGET | refer-accept | refer-deny | hangup | wait NAME | echo N |\n"
            "       reflect N | relayready | idle\n");
}

// The media this command offers and answers with: one audio stream on a port nobody reads.
const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40100 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// The numeric field at index (0: the name) of a "sip|name|a|b" line.
int fieldOf(const std::string& line, int index) {
    size_t at = line.find('|');
    for (int k = 0; k < index && at != std::string::npos; ++k) at = line.find('|', at + 1);
    return at == std::string::npos ? 0 : atoi(line.c_str() + at + 1);
}

// Two media ports of the connection handler for the calls' ICE, and the
// media packets they received.
struct MediaPorts {
    struct Packet {
        int connId;
        std::vector<uint8_t> bytes;
    };
    std::mutex lock;
    std::condition_variable cond;
    std::vector<int> ports;
    std::vector<std::string> relay;  // the relayed address of each port, when relayed
    bool done = false;
    std::vector<Packet> received;
};

void portsAllocated(void* user, ConnList* list) {
    auto* m = static_cast<MediaPorts*>(user);
    std::lock_guard<std::mutex> guard(m->lock);
    for (ConnListNode* n = list->first; n; n = n->next) {
        m->ports.push_back(n->port);
        if (n->relay[0]) m->relay.push_back(n->relay);
    }
    m->done = true;
    m->cond.notify_all();
}

// RTP only (version 2): the ports also carry ICE's checks and keep-alives.
void mediaReceived(void* user, int connId, const uint8_t* bytes, int length) {
    if (length < 12 || (bytes[0] & 0xc0) != 0x80) return;
    auto* m = static_cast<MediaPorts*>(user);
    std::lock_guard<std::mutex> guard(m->lock);
    m->received.push_back({connId, std::vector<uint8_t>(bytes, bytes + length)});
    m->cond.notify_all();
}

// One PCMU packet of 172 bytes with sequence number seq.
std::vector<uint8_t> mediaPacket(int seq) {
    std::vector<uint8_t> p(172, uint8_t(seq));
    p[0] = 0x80;
    p[1] = 0;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    return p;
}

// The peer's default media address of the last call ("sip|remotemedia|IP:PORT"):
// where media goes when ICE concluded no pair.
std::string remoteMedia(const SipController& c) {
    const std::vector<std::string> all = c.lines();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->compare(0, 16, "sip|remotemedia|") == 0) return it->substr(16);
    return std::string();
}

// The connection of the last concluded pair ("sip|icecompleted|user|lines|kind|address|conn").
int concludedConn(const SipController& c) {
    const std::vector<std::string> all = c.lines();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->compare(0, 17, "sip|icecompleted|") == 0) return atoi(it->substr(it->rfind('|') + 1).c_str());
    return 0;
}

constexpr int kMediaAllocation = 7100;

// The offer and answer with ICE: host candidates of both ports on the
// connection handler's local address; the ICE credentials are this process's own.
std::string iceSdp(const Options& o, MediaPorts& media) {
    const ConnCallbacks cb{portsAllocated, mediaReceived, nullptr, nullptr};
    if (!connhandler_allocate_ports(&media, &cb, kMediaAllocation, 2, o.iceLow, o.iceHigh)) return std::string();
    std::unique_lock<std::mutex> guard(media.lock);
    if (!media.cond.wait_for(guard, std::chrono::seconds(o.seconds), [&] { return media.done; }) ||
        media.ports.size() < 2 || (!o.relayMode.empty() && media.relay.size() < 2))
        return std::string();
    const int rtp = media.ports[0], rtcp = media.ports[1];
    char ufrag[16], pwd[40];
    snprintf(ufrag, sizeof ufrag, "u%08x", g_random_int());
    snprintf(pwd, sizeof pwd, "p%08x%08x%08x", g_random_int(), g_random_int(), g_random_int());
    // The relayed addresses, when there are, are the default; the host
    // candidates stay for their connections.
    std::string ip = "127.0.0.1", relayLines;
    int defaultRtp = rtp, defaultRtcp = rtcp;
    if (!media.relay.empty()) {
        ip = media.relay[0].substr(0, media.relay[0].rfind(':'));
        defaultRtp = atoi(media.relay[0].c_str() + media.relay[0].rfind(':') + 1);
        defaultRtcp = atoi(media.relay[1].c_str() + media.relay[1].rfind(':') + 1);
        char lines[512];
        snprintf(lines, sizeof lines,
                 "a=candidate:3 1 UDP 16777215 %s %d typ relay raddr 127.0.0.1 rport %d\r\n"
                 "a=candidate:3 2 UDP 16777214 %s %d typ relay raddr 127.0.0.1 rport %d\r\n",
                 ip.c_str(), defaultRtp, rtp, ip.c_str(), defaultRtcp, rtcp);
        relayLines = lines;
    }
    char text[2048];
    snprintf(text, sizeof text,
             "v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
             "m=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=rtcp:%d\r\na=ice-ufrag:%s\r\na=ice-pwd:%s\r\n"
             "a=candidate:1 1 UDP 2130706431 127.0.0.1 %d typ host\r\n"
             "a=candidate:1 2 UDP 2130706430 127.0.0.1 %d typ host\r\n%s",
             ip.c_str(), ip.c_str(), defaultRtp, defaultRtcp, ufrag, pwd, rtp, rtcp, relayLines.c_str());
    return text;
}

// The first of those lines to come; empty, and the step's time-out printed, when none does.
std::string awaitLine(SipController& c, const std::vector<std::string>& names, int seconds, const char* step) {
    const std::string line = c.waitFor(names, seconds * 1000);
    if (!line.empty()) return line;
    printf("sip|timeout|%s\n", step);
    fflush(stdout);
    return line;
}

bool waitLine(SipController& c, const std::vector<std::string>& names, int seconds, const char* step) {
    return !awaitLine(c, names, seconds, step).empty();
}

}  // namespace

int runSipCommand(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.compare(0, 2, "--") != 0) break;
        if (a == "--outbound") {
            o.outbound = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--server")
            o.server = v;
        else if (a == "--transport")
            o.transport = v;
        else if (a == "--port")
            o.port = atoi(v.c_str());
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else if (a == "--domain")
            o.domain = v;
        else if (a == "--seconds")
            o.seconds = atoi(v.c_str());
        else if (a == "--server-proof-key")
            o.proofKey = v;
        else if (a == "--verify")
            o.verify = v;
        else if (a == "--turn-server")
            o.turnServer = v;
        else if (a == "--turn-user")
            o.turnUser = v;
        else if (a == "--turn-password")
            o.turnPassword = v;
        else if (a == "--relay")
            o.relayMode = v;
        else if (a == "--ice" && sscanf(v.c_str(), "%d-%d", &o.iceLow, &o.iceHigh) == 2 && o.iceLow > 0 &&
                 o.iceHigh > o.iceLow)
            continue;
        else {
            usage();
            return 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    if (!o.proofKey.empty()) {
        HttpClientSettings settings = httpfsm_defaultSettings();
        settings.serverProofKey = o.proofKey;
        httpfsm_setSettings(settings);
    }
    SipController c;
    c.onLine = [](const std::string& line) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    };
    if (!c.start(1)) {
        fprintf(stderr, "sip: the runtime did not start\n");
        return 1;
    }
    bool ok = true;
    int requests = 1;
    int callUser = 0;  // the userID of the last call made or answered
    MediaPorts media;
    std::string sdp = kSdp;
    // With ICE the media ports are taken at the first call or answer, once
    // the registration report has given the connection handler its address
    // (it may come after the registration's status): ports opened before it
    // would listen on the any-address.
    auto mediaSdp = [&]() {
        if (o.iceLow > 0 && sdp == kSdp) {
            if (!c.seen("interface", o.seconds * 1000)) {
                printf("sip|timeout|interface\n");
                return std::string();
            }
            if (!o.relayMode.empty()) {
                // Relayed ports need the server the prober finds; its answer
                // is waited for here, off the state-machine thread.
                const int found = tp_discover_connectivity(o.iceLow, o.iceHigh);
                printf("sip|connectivity|%d\n", found);
                fflush(stdout);
                if (found != 1) return std::string();
            }
            sdp = iceSdp(o, media);
            if (sdp.empty()) printf("sip|noports\n");
        }
        return sdp;
    };
    for (; i < argc && ok; ++i) {
        const std::string step = argv[i];
        auto arg = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (step == "config") {
            HqfsmConfig h{};
            g_strlcpy(h.server, o.server.c_str(), sizeof h.server);
            g_strlcpy(h.transport, o.transport.c_str(), sizeof h.transport);
            g_strlcpy(h.user, o.user.c_str(), sizeof h.user);
            g_strlcpy(h.password, o.password.c_str(), sizeof h.password);
            g_strlcpy(h.domain, o.domain.c_str(), sizeof h.domain);
            h.sipPort = o.port;
            if (o.iceLow > 0) {
                // The media range stays out of the configuration: the connectivity
                // test would probe on the very ports the calls take.
                h.ice = 1;
                h.iceOption = 1;
            }
            g_strlcpy(h.turnServer, o.turnServer.c_str(), sizeof h.turnServer);
            g_strlcpy(h.turnUser, o.turnUser.c_str(), sizeof h.turnUser);
            g_strlcpy(h.turnPassword, o.turnPassword.c_str(), sizeof h.turnPassword);
            g_strlcpy(h.turnRelayMode, o.relayMode.c_str(), sizeof h.turnRelayMode);
            if (!o.relayMode.empty()) {
                // A relayed call needs the connectivity test, which probes on a
                // port of the range; the call's ports are the others.
                h.mediaPortFirst = o.iceLow;
                h.mediaPortLast = o.iceHigh;
            }
            h.verifyCertificate = !o.verify.empty();
            g_strlcpy(h.tlsServerName, o.verify.c_str(), sizeof h.tlsServerName);
            h.outbound = o.outbound;
            ok = c.post(HQFSM_Config_Req, h) && waitLine(c, {"configcnf", "configrej"}, o.seconds, "config");
        } else if (step == "register") {
            HqfsmRegisterReq r{};
            g_strlcpy(r.user, o.user.c_str(), sizeof r.user);
            g_strlcpy(r.domain, o.domain.c_str(), sizeof r.domain);
            ok = c.post(HQFSM_Register_Req, r) && waitLine(c, {"regstatus"}, o.seconds, "register");
        } else if (step == "lookup") {
            HqfsmHostByNameReq q{};
            std::string name, transport = "auto";
            if (!arg(name)) {
                usage();
                ok = false;
                break;
            }
            if (i + 1 < argc && (!strcmp(argv[i + 1], "auto") || !strcmp(argv[i + 1], "tls") ||
                                 !strcmp(argv[i + 1], "udp") || !strcmp(argv[i + 1], "tcp")))
                transport = argv[++i];
            g_strlcpy(q.server, name.c_str(), sizeof q.server);
            g_strlcpy(q.transport, transport.c_str(), sizeof q.transport);
            // One answer is a line per server found, each carrying the count:
            // the step takes them all, so the next step's wait cannot take one.
            ok = c.post(HQFSM_Send_HostByName_Req, q);
            const std::string first = ok ? awaitLine(c, {"dnsresult"}, o.seconds, "lookup") : std::string();
            ok = !first.empty();
            const int count = ok ? atoi(first.substr(first.rfind('|') + 1).c_str()) : 0;
            for (int k = 1; ok && k < count; ++k) ok = waitLine(c, {"dnsresult"}, o.seconds, "lookup");
        } else if (step == "trace") {
            std::string level;
            ok = arg(level) && c.post(HQFSM_Trace_Level, HqfsmTraceLevel{atoi(level.c_str())});
        } else if (step == "log") {
            std::string text;
            ok = arg(text) && c.postText(HQFSM_Enable_Log, text);
        } else if (step == "provision") {
            std::string server, profile;
            if (!arg(server) || !arg(profile)) {
                usage();
                ok = false;
                break;
            }
            HqfsmProvisioningReq p{};
            g_strlcpy(p.profile, profile.c_str(), sizeof p.profile);
            g_strlcpy(p.target, ("sip:" + o.user + "@" + o.domain).c_str(), sizeof p.target);
            g_strlcpy(p.account, o.user.c_str(), sizeof p.account);
            g_strlcpy(p.domain, o.domain.c_str(), sizeof p.domain);
            if (i + 1 < argc && argv[i + 1][0] != '\0' && strchr(argv[i + 1], '=') == nullptr &&
                strcmp(argv[i + 1], "wait") && strcmp(argv[i + 1], "idle") && strcmp(argv[i + 1], "register"))
                g_strlcpy(p.contactId, argv[++i], sizeof p.contactId);
            p.server = g_strdup(server.c_str());
            p.requestNumber = 1;
            if (!c.post(HQFSM_Provisioning_Subscribe_Req, p)) {
                g_free(p.server);
                ok = false;
                break;
            }
            ok = waitLine(c, {"subscribecnf", "subscriberej"}, o.seconds, "provision");
        } else if (step == "identity") {
            std::string uri;
            ok = arg(uri) && c.postText(HQFSM_Save_Ind_Data, uri);
        } else if (step == "message") {
            std::string target, text;
            if (!arg(target) || !arg(text)) {
                usage();
                ok = false;
                break;
            }
            HqfsmMessageReq m{};
            g_strlcpy(m.target, target.c_str(), sizeof m.target);
            g_strlcpy(m.text, text.c_str(), sizeof m.text);
            g_strlcpy(m.contentType, "text/plain", sizeof m.contentType);
            m.requestNumber = ++requests;
            ok = c.post(HQFSM_Message_Req, m) && waitLine(c, {"messagecnf", "messagerej"}, o.seconds, "message");
        } else if (step == "subscribe") {
            std::string event, uri, expires;
            if (!arg(event) || !arg(uri) || !arg(expires)) {
                usage();
                ok = false;
                break;
            }
            HqfsmSubscribePresenceReq q{};
            g_strlcpy(q.event, event.c_str(), sizeof q.event);
            g_strlcpy(q.presentity, uri.c_str(), sizeof q.presentity);
            q.requestNumber = ++requests;
            q.expires = atoi(expires.c_str());
            q.subscribe = q.expires > 0;
            const std::vector<std::string> answers = q.expires > 0
                                                         ? std::vector<std::string>{"subscribecnf", "subscriberej"}
                                                         : std::vector<std::string>{"unsubscribecnf"};
            ok = c.post(HQFSM_Subscribe_Presence_Req, q) && waitLine(c, answers, o.seconds, "subscribe");
        } else if (step == "publish") {
            std::string event, type, doc;
            if (!arg(event) || !arg(type) || !arg(doc)) {
                usage();
                ok = false;
                break;
            }
            HqfsmPublishReq q{};
            g_strlcpy(q.event, event.c_str(), sizeof q.event);
            g_strlcpy(q.contentType, type.c_str(), sizeof q.contentType);
            g_strlcpy(q.document, doc.c_str(), sizeof q.document);
            q.requestNumber = ++requests;
            ok = c.post(HQFSM_Publish_Req, q) && waitLine(c, {"publishcnf", "publishrej"}, o.seconds, "publish");
        } else if (step == "call") {
            std::string target;
            if (!arg(target)) {
                usage();
                ok = false;
                break;
            }
            const std::string offer = mediaSdp();
            if (offer.empty()) {
                ok = false;
                break;
            }
            auto* q = static_cast<HqfsmInviteReq*>(g_malloc0(sizeof(HqfsmInviteReq)));
            g_strlcpy(q->offer, offer.c_str(), sizeof q->offer);
            q->userID = ++callUser;
            g_strlcpy(q->target, target.c_str(), sizeof q->target);
            g_strlcpy(q->defaultDomain, o.domain.c_str(), sizeof q->defaultDomain);
            q->referringUserID = -1;
            ok = c.post(HQFSM_Invite_Req, q, sizeof *q) &&
                 waitLine(c, {"callconnected", "callfailed"}, o.seconds, "call");
            g_free(q);
        } else if (step == "answer") {
            const std::string ind = awaitLine(c, {"incomingcall"}, o.seconds, "answer");
            if (ind.empty()) {
                ok = false;
                break;
            }
            const std::string answer = mediaSdp();
            if (answer.empty()) {
                ok = false;
                break;
            }
            const HqfsmAlertReq alert{++callUser, fieldOf(ind, 2)};
            auto* r = static_cast<HqfsmInviteRes*>(g_malloc0(sizeof(HqfsmInviteRes)));
            r->userID = callUser;
            g_strlcpy(r->answer, answer.c_str(), sizeof r->answer);
            ok = c.post(HQFSM_Alert_Req, alert) && c.post(HQFSM_Invite_Res, r, sizeof *r) &&
                 waitLine(c, {"inviteack"}, o.seconds, "answer");
            g_free(r);
        } else if (step == "update") {
            auto* q = static_cast<HqfsmUpdateReq*>(g_malloc0(sizeof(HqfsmUpdateReq)));
            q->userID = callUser;
            g_strlcpy(q->sdp, sdp.c_str(), sizeof q->sdp);
            const std::string answer =
                c.post(HQFSM_Update_Req, q, sizeof *q) ? c.waitFor({"updatecnf", "updaterej"}, o.seconds * 1000) : "";
            g_free(q);
            if (answer.empty()) {
                printf("sip|timeout|update\n");
                fflush(stdout);
                ok = false;
            } else if (answer.compare(0, 13, "sip|updatecnf") == 0) {
                // The answer is taken: acknowledged at once.
                ok = c.post(HQFSM_Update_Cnf_Ack, HqfsmCallRef{callUser});
            }
        } else if (step == "reanswer") {
            // The peer's media update: answered with our media, waits for its ACK.
            if (awaitLine(c, {"updateind"}, o.seconds, "reanswer").empty()) {
                ok = false;
                break;
            }
            auto* r = static_cast<HqfsmUpdateReq*>(g_malloc0(sizeof(HqfsmUpdateReq)));
            r->userID = callUser;
            g_strlcpy(r->sdp, sdp.c_str(), sizeof r->sdp);
            ok = c.post(HQFSM_Update_Res, r, sizeof *r) && waitLine(c, {"updateresack"}, o.seconds, "reanswer");
            g_free(r);
        } else if (step == "fur") {
            ok = c.post(HQFSM_Info_Req, HqfsmCallRef{callUser});
        } else if (step == "refer") {
            HqfsmReferReq q{};
            std::string target;
            if (!arg(target)) {
                usage();
                ok = false;
                break;
            }
            q.userID = callUser;
            g_strlcpy(q.referTo, target.c_str(), sizeof q.referTo);
            ok = c.post(HQFSM_Refer_Req, q) && waitLine(c, {"refercnf"}, o.seconds, "refer");
        } else if (step == "refer-accept" || step == "refer-deny") {
            const std::string ind = awaitLine(c, {"referind"}, o.seconds, step.c_str());
            if (ind.empty()) {
                ok = false;
                break;
            }
            // The userID is the last field: the Refer-To before it may hold anything.
            const HqfsmCallRef ref{atoi(ind.c_str() + ind.rfind('|') + 1)};
            ok = c.post(step == "refer-accept" ? HQFSM_Refer_Res : HQFSM_Refer_Dny, ref);
        } else if (step == "hangup") {
            HqfsmCallEndReq q{};
            q.userID = callUser;
            q.status = 200;
            g_strlcpy(q.reason, "Normal call clearing", sizeof q.reason);
            ok = c.post(HQFSM_Bye_Req, q) && waitLine(c, {"byecnf"}, o.seconds, "hangup");
        } else if (step == "wait") {
            std::string name;
            ok = arg(name) && waitLine(c, {name}, o.seconds, "wait");
        } else if (step == "relayready") {
            // ICE asks the relay for the peer's permission and then turns
            // relaying on; nothing tells the application, so it looks.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
            const int conn = media.ports.empty() ? 0 : media.ports[0];
            bool relaying = false;
            while (conn > 0 && !(relaying = connhandler_relaying(conn)) && std::chrono::steady_clock::now() < until)
                g_usleep(20000);
            printf("sip|relayready|%d|%d\n", relaying ? 1 : 0, conn);
            fflush(stdout);
            ok = relaying;
        } else if (step == "echo") {
            std::string count;
            // Without a concluded pair (a forced relay) media leaves our RTP
            // port for the peer's default address.
            int conn = concludedConn(c);
            const std::string dest = conn > 0 ? std::string() : remoteMedia(c);
            if (conn <= 0 && !dest.empty() && !media.ports.empty()) conn = media.ports[0];
            if (!arg(count) || conn <= 0) {
                printf("sip|echo|no concluded pair\n");
                fflush(stdout);
                ok = false;
                break;
            }
            const int n = atoi(count.c_str());
            int back = 0;
            for (int k = 0; k < n; ++k) {
                const std::vector<uint8_t> p = mediaPacket(k);
                if (!connhandler_send_data(conn, dest.empty() ? nullptr : dest.c_str(), p.data(), int(p.size()))) break;
                std::unique_lock<std::mutex> guard(media.lock);
                const auto echoed = [&] {
                    for (const auto& r : media.received)
                        if (r.connId == conn && r.bytes == p) return true;
                    return false;
                };
                if (!media.cond.wait_for(guard, std::chrono::seconds(o.seconds), echoed)) break;
                ++back;
            }
            printf("sip|echo|%d|%d|%d\n", back, n, conn);
            fflush(stdout);
            ok = back == n;
        } else if (step == "reflect") {
            std::string count;
            if (!arg(count)) {
                usage();
                ok = false;
                break;
            }
            const int n = atoi(count.c_str());
            const std::string dest = concludedConn(c) > 0 ? std::string() : remoteMedia(c);
            int sent = 0;
            int conn = 0;
            for (int k = 0; k < n; ++k) {
                MediaPorts::Packet p;
                {
                    std::unique_lock<std::mutex> guard(media.lock);
                    if (!media.cond.wait_for(guard, std::chrono::seconds(o.seconds),
                                             [&] { return media.received.size() > size_t(k); }))
                        break;
                    p = media.received[size_t(k)];
                }
                conn = p.connId;
                if (!connhandler_send_data(p.connId, dest.empty() ? nullptr : dest.c_str(), p.bytes.data(),
                                           int(p.bytes.size())))
                    break;
                ++sent;
            }
            printf("sip|reflect|%d|%d|%d\n", sent, n, conn);
            fflush(stdout);
            ok = sent == n;
        } else if (step == "idle") {
            ok = c.post(HQFSM_Set_ToIdle, nullptr, 0) && waitLine(c, {"resetcnf"}, o.seconds, "idle");
        } else {
            fprintf(stderr, "sip: unknown step '%s'\n", step.c_str());
            usage();
            ok = false;
        }
    }
    if (!media.ports.empty()) connhandler_connection_free(kMediaAllocation, nullptr);
    c.stop();
    return ok ? 0 : 1;
}
