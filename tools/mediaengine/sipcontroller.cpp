/*
 * Runs the SIP module inside the process and turns its callbacks into text lines that a caller can
 * wait for. start() installs a species table and the callbacks, after which post() copies each
 * request into a message for the hqfsm machine. Answers come back through the callback lambdas,
 * which format a "sip|name|field|..." line and hand it to record() by way of g_controller.
 * record() stores the lines under lock_, and waitFor(), seen() and lines() read them under the
 * same lock. Requests are accepted only between start() and stop(), and one controller at a time
 * can be running.
 */
#include "sipcontroller.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bfcp/bfcpfsm.h"
#include "cfg/applstrt.h"
#include "connhandler/connhandler.h"
#include "dnsresolver/dnsresolverfsm.h"
#include "hqfsm/hqfsm.h"
#include "httpclient/httpfsm.h"
#include "icefsm/icefsm.h"
#include "sip/sipdialog.h"
#include "sip/sipevnotify.h"
#include "sip/sipmodule.h"
#include "sip/sipooinfo.h"
#include "sip/sipreg.h"
#include "sip/sipservice.h"
#include "sip/sipsession.h"
#include "sip/sipstack.h"
#include "sip/siptrans.h"
#include "sip/siptrnsp.h"
#include "sip/sipua.h"
#include "sockhandler/socklib.h"
#include "turn_prober/turn_prober.h"
#include "xmpp/xmppfsm.h"

namespace {

// The running controller, or null. The callback lambdas capture nothing, so this pointer is their
// only way to reach it; start() sets it and stop() clears it.
SipController* g_controller = nullptr;

// The default RTP address of a description's first media line, "IP:PORT"
// (empty without one): where media goes when ICE concludes nothing.
std::string defaultMedia(const std::string& sdp) {
    const size_t m = sdp.find("\nm=");
    if (m == std::string::npos) return std::string();
    // A connection line after the m= line is preferred; without one the search starts again from
    // the top and finds the session-level line.
    size_t c = sdp.find("\nc=IN IP", m);
    if (c == std::string::npos) c = sdp.find("\nc=IN IP");
    if (c == std::string::npos || c + 10 >= sdp.size()) return std::string();
    // The match "\nc=IN IP" is 8 characters, and the IP version digit and a space follow, so the
    // address begins at c + 10. It ends at a line end, a space or the "/" of a multicast TTL.
    const size_t ip = c + 10;
    const std::string addr = sdp.substr(ip, sdp.find_first_of("\r\n /", ip) - ip);
    const size_t port = sdp.find(' ', m);
    if (port == std::string::npos) return std::string();
    return addr + ":" + std::to_string(atoi(sdp.c_str() + port + 1));
}

// The local end of the first media line's concluded RTP pair: its kind,
// address and the connection ICE bound to the remote end ("none||0" without one).
std::string concludedPair(const IceConclusion* k) {
    // The placeholder keeps the three fields kind, address and connection, so a reader that takes
    // the text after the last '|' gets 0, which the echo and reflect steps treat as no concluded
    // pair.
    if (!k || k->concludedLines < 1 || !k->lines[0].valid) return "none||0";
    const ICE_CANDIDATE& c = k->lines[0].rtp;
    const char* kind = c.type == ICE_CAND_TYPE_HOST    ? "host"
                       : c.type == ICE_CAND_TYPE_SRFLX ? "srflx"
                       : c.type == ICE_CAND_TYPE_PRFLX ? "prflx"
                       : c.type == ICE_CAND_TYPE_RELAY ? "relay"
                                                       : "other";
    char text[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (c.connectionAddr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&c.connectionAddr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (c.connectionAddr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&c.connectionAddr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    // An IPv6 address is written without brackets, so the port is what follows the last colon. The
    // connection number has to stay last, because concludedConn() reads it from there.
    return std::string(kind) + "|" + text + ":" + std::to_string(port) + "|" + std::to_string(c.userValue1);
}

// The species this program links, by id: the full configuration names
// them weakly, and a static link takes only what is named strongly.
const SPEC_DESC* linkedDescriptor(uint32_t fsmId) {
    switch (fsmId) {
    case SPEC_HQFSM: return &hqfsm_specDesc;
    case SPEC_SipStack: return &SipStack_specDesc;
    case SPEC_SipSession: return &SipSession_specDesc;
    case SPEC_SipUa: return &SipUa_specDesc;
    case SPEC_SipDialog: return &SipDialog_specDesc;
    case SPEC_SipTrans: return &SipTrans_specDesc;
    case SPEC_SipTrLay: return &SipTrLay_specDesc;
    case SPEC_SipTrnsp: return &SipTrnsp_specDesc;
    case SPEC_SipReg: return &SipReg_specDesc;
    case SPEC_SipEvNotify: return &SipEvNotify_specDesc;
    case SPEC_SipOoSessionInfo: return &SipOoSessionInfo_specDesc;
    case SPEC_SipService: return &SipService_specDesc;
    case SPEC_dnsresolver: return &dnsresolver_specDesc;
    case SPEC_SockHandler: return &sockhandler_specDesc;
    case SPEC_HTTPFSM: return &httpfsm_specDesc;
    case SPEC_bfcp_fcs: return &bfcp_fcs_specDesc;
    case SPEC_bfcp_fp: return &bfcp_fp_specDesc;
    case SPEC_ice_fsm: return &ice_fsm_specDesc;
    case SPEC_connhandler: return &connhandler_specDesc;
    case SPEC_xmpp_client: return &xmpp_client_specDesc;
    case SPEC_turn_prober: return &turn_prober_specDesc;
    // Null means "no override": start() then leaves the row's configured descriptor as it is.
    default: return nullptr;
    }
}

// Makes a null string visible as "(none)", since building a std::string from a null pointer is
// undefined.
std::string s(const char* t) { return t ? t : "(none)"; }
std::string n(long v) { return std::to_string(v); }
// Adds the "sip|" prefix that waitFor() and seen() match on; without a controller the line is
// dropped.
void out(const std::string& line) {
    if (g_controller) g_controller->record("sip|" + line);
}
// Text that need not be null-terminated: reads at most length bytes and stops earlier at a null
// byte. Null text or a length of 0 or less gives an empty field.
std::string body(int length, const char* text) {
    if (!text || length <= 0) return "";
    return std::string(text, strnlen(text, size_t(length)));
}

// Builds the table that start() posts with HQFSM_Initialize. The names and field positions written
// here are what the command's steps parse, so changing one means changing its reader too. Session
// descriptions are reported by length only, apart from the default media address taken from them.
HqfsmCallbacks callbacks() {
    HqfsmCallbacks c{};
    c.configcnf_cb = [](uint32_t) { out("configcnf"); };
    c.configrej_cb = [](uint32_t) { out("configrej"); };
    c.regstatus_cb = [](uint32_t, int ok, const char* t) { out("regstatus|" + n(ok) + "|" + s(t)); };
    c.interface_cb = [](uint32_t, const char* a) { out("interface|" + s(a)); };
    c.serverstatus_cb = [](uint32_t, const char* t, int f) { out("serverstatus|" + s(t) + "|" + n(f)); };
    c.callconnected_cb = [](uint32_t, int u, int f, int q, const char* conf, const char* sdp) {
        // Before the call's line: a step that waits for it finds the peer's media.
        out("remotemedia|" + defaultMedia(sdp ? sdp : ""));
        out("callconnected|" + n(u) + "|" + n(f) + "|" + n(q) + "|" + s(conf) + "|" + n(sdp ? long(strlen(sdp)) : 0));
    };
    c.incomingcall_cb = [](uint32_t, int st, int f, int q, const HqSession*, const char* remote, int len,
                           const char* offer) {
        // Recorded ahead of the call's line, as for callconnected, so the peer's address is
        // already stored when a step waiting for incomingcall wakes. The offer is cut to len
        // before it is parsed.
        out("remotemedia|" + defaultMedia(offer && len > 0 ? std::string(offer, strnlen(offer, size_t(len))) : ""));
        // The answer step takes the second field after the name, f, and passes it on in its
        // HqfsmAlertReq, so that field must keep its place.
        out("incomingcall|" + n(st) + "|" + n(f) + "|" + n(q) + "|" + s(remote) + "|" + n(len));
    };
    c.inviteack_cb = [](uint32_t, int u, int len, const char*, int late, int q) {
        out("inviteack|" + n(u) + "|" + n(len) + "|" + n(late) + "|" + n(q));
    };
    c.updatecnf_cb = [](uint32_t, int u, int len, const char*, int q) {
        out("updatecnf|" + n(u) + "|" + n(len) + "|" + n(q));
    };
    c.updaterej_cb = [](uint32_t, int u) { out("updaterej|" + n(u)); };
    c.updateind_cb = [](uint32_t, int u, int len, const char*, int q) {
        out("updateind|" + n(u) + "|" + n(len) + "|" + n(q));
    };
    c.updateresack_cb = [](uint32_t, int u, int len, const char*, int q) {
        out("updateresack|" + n(u) + "|" + n(len) + "|" + n(q));
    };
    c.byecnf_cb = [](uint32_t, int u) { out("byecnf|" + n(u)); };
    c.callended_cb = [](uint32_t, int u, int st, const char* t) {
        out("callended|" + n(u) + "|" + n(st) + "|" + s(t));
    };
    c.callfailed_cb = [](uint32_t, int u, int st, const char* t) {
        out("callfailed|" + n(u) + "|" + n(st) + "|" + s(t));
    };
    c.eventind_cb = [](uint32_t, int r, const char* ev, const char* pev, const char* st, int len, const char* b,
                       const char*) {
        // The body goes in unescaped and may hold '|' or line breaks; being last, it cannot shift
        // the other fields.
        out("eventind|" + n(r) + "|" + s(ev) + "|" + s(pev) + "|" + s(st) + "|" + n(len) + "|" + body(len, b));
    };
    c.furind_cb = [](uint32_t, int u) { out("furind|" + n(u)); };
    c.unsubscribecnf_cb = [](uint32_t) { out("unsubscribecnf"); };
    c.publishcnf_cb = [](uint32_t, int r, const char* uri) { out("publishcnf|" + n(r) + "|" + s(uri)); };
    c.publishrej_cb = [](uint32_t, int r, const char* uri, const char* t) {
        out("publishrej|" + n(r) + "|" + s(uri) + "|" + s(t));
    };
    c.subscribecnf_cb = [](uint32_t, int p, int r, const char* t, const char* tr, int f, const char* l,
                           const char* rem) {
        out("subscribecnf|" + n(p) + "|" + n(r) + "|" + s(t) + "|" + s(tr) + "|" + n(f) + "|" + s(l) + "|" + s(rem));
    };
    c.notifytimeout_cb = [](uint32_t) { out("notifytimeout"); };
    c.subscriberej_cb = [](uint32_t, int p, int r, int st, const char* t, const char* reason, const char* a,
                           const char* d, int v) {
        out("subscriberej|" + n(p) + "|" + n(r) + "|" + n(st) + "|" + s(t) + "|" + s(reason) + "|" + s(a) + "|" + s(d) +
            "|" + n(v));
    };
    c.oosessioninfocnf_cb = [](uint32_t, int r, int len, const char* b) {
        out("oosessioninfocnf|" + n(r) + "|" + n(len) + "|" + body(len, b));
    };
    c.oosessioninforej_cb = [](uint32_t, int r) { out("oosessioninforej|" + n(r)); };
    c.exception_cb = [](uint32_t) { out("exception"); };
    c.updatereqind_cb = [](uint32_t, int u) { out("updatereqind|" + n(u)); };
    c.provind_cb = [](uint32_t, int u) { out("provind|" + n(u)); };
    c.messagecnf_cb = [](uint32_t, int r) { out("messagecnf|" + n(r)); };
    c.messagerej_cb = [](uint32_t, int r, const char* t) { out("messagerej|" + n(r) + "|" + s(t)); };
    c.messageind_cb = [](uint32_t, const char* a, const char* b, const char* t) {
        out("messageind|" + s(a) + "|" + s(b) + "|" + s(t));
    };
    // The userID comes last because the target before it may itself contain '|'; the refer steps
    // read it from behind the last one.
    c.referind_cb = [](uint32_t, const char* to, int u) { out("referind|" + s(to) + "|" + n(u)); };
    c.refercnf_cb = [](uint32_t, int u) { out("refercnf|" + n(u)); };
    c.resetcnf_cb = [](uint32_t) { out("resetcnf"); };
    c.callagent_cb = [](uint32_t u) { out("callagent|" + n(long(u))); };
    // The count ends the line: the lookup step reads it there to learn how many dnsresult lines it
    // still has to take.
    c.dnsresult_cb = [](uint32_t, const char* t, int count) { out("dnsresult|" + s(t) + "|" + n(count)); };
    c.notifyrefer_cb = [](uint32_t, int u, int st) { out("notifyrefer|" + n(u) + "|" + n(st)); };
    c.icecompleted_cb = [](uint32_t, int u, const IceConclusion* k, const uint8_t*) {
        out("icecompleted|" + n(u) + "|" + n(k ? k->concludedLines : 0) + "|" + concludedPair(k));
    };
    c.subscribeind_cb = [](uint32_t, const char* a, const char* b) { out("subscribeind|" + s(a) + "|" + s(b)); };
    c.registerind_cb = [](uint32_t, int t, const SipUaRegisterInd* r, int e) {
        out("registerind|" + n(t) + "|" + (r ? std::string(r->user) : std::string()) + "|" + n(e));
    };
    c.icelog_cb = [](uint32_t, const char* t) { out("icelog|" + s(t)); };
    return c;
}

}  // namespace

SipController::SipController() = default;

// Does nothing more when stop() has already run or the module never started.
SipController::~SipController() { stop(); }

// Returns false when this or another controller is running. It also does so when one of the two
// closing posts fails, but then running_ is already true and the module stays up until stop() or
// the destructor ends it.
bool SipController::start(uint32_t handle) {
    if (running_ || g_controller) return false;
    rows_.clear();
    // The table is copied into rows_ so that descriptors can be replaced without touching the
    // original. The loop stops before the FSM_NO_ID row, so an end marker is appended afterwards.
    for (const FsmSpecCfg* r = sip_fullSpeciesConfig(); r->specId != FSM_NO_ID; ++r) {
        FsmSpecCfg row = *r;
        if (const SPEC_DESC* d = linkedDescriptor(row.specId)) row.desc = d;
        rows_.push_back(row);
    }
    rows_.push_back(FsmSpecCfg{FSM_NO_ID, nullptr, -1, nullptr});
    // Set before the module starts, so that a callback made during start-up already finds its
    // controller.
    g_controller = this;
    fsmcfg_setSpeciesConfig(rows_.data());
    if (start_zul_icemodule() != 0) {
        fsmcfg_setSpeciesConfig(nullptr);
        g_controller = nullptr;
        return false;
    }
    running_ = true;
    const HqfsmCallbacks cb = callbacks();
    // The callbacks go first, since they carry every later answer; the second message is sent only
    // if the first was accepted.
    return post(HQFSM_Initialize, cb) && post(HQFSM_Save_Callagent_Instance, HqfsmCallagent{handle});
}

void SipController::stop() {
    if (!running_) return;
    // The module stops while g_controller is still set, so lines reported during the shutdown are
    // still recorded. The species table is withdrawn only after that.
    stop_zul_icemodule();
    fsmcfg_setSpeciesConfig(nullptr);
    running_ = false;
    g_controller = nullptr;
}

// True means the message was sent, not that it was answered; the answer arrives as a line. The
// body is copied byte for byte, so the caller may release it afterwards, but a pointer inside it
// travels as it is: the provision step frees its server string only when this returns false.
bool SipController::post(uint32_t signal, const void* body, uint32_t size) {
    GlobData* glob = sys_getGlobData();
    if (!running_ || !glob) return false;
    MsgBuf* buf = sys_getBuf(glob, FsmAddr{SPEC_hqfsm_ID, 0}, size);
    if (!buf) return false;
    // A signal without a body passes null and size 0, as the idle step does, and copies nothing.
    if (size) memcpy(fsm_msgData(buf), body, size);
    if (sys_sendFarMsg(signal, SPEC_hqfsm_ID, 0, SPEC_hqfsm_ID, 0, buf)) return true;
    // The message was not taken, so the buffer still belongs to this call.
    sys_freeBuf(buf);
    return false;
}

void SipController::record(const std::string& line) {
    // Called before the line is stored and without lock_ held: the line is printed before a
    // waiting step can go on, and the handler may call lines() without deadlock.
    if (onLine) onLine(line);
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
    cond_.notify_all();
}

// Returns the first line not yet taken that bears one of the names, or an empty string once ms
// have passed. Lines skipped on the way are used up too: if "sip|interface|..." precedes
// "sip|configcnf", waiting for configcnf consumes both, and a later waitFor for interface will not
// find the earlier one.
std::string SipController::waitFor(const std::vector<std::string>& names, int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    // One deadline for the whole wait, so unrelated lines that wake the loop do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (; taken_ < lines_.size(); ++taken_) {
            const std::string& l = lines_[taken_];
            for (const std::string& name : names) {
                const std::string head = "sip|" + name;
                // The name must end the line or be followed by '|': "refer" does not match
                // "sip|refercnf|1".
                if (l.compare(0, head.size(), head) == 0 && (l.size() == head.size() || l[head.size()] == '|')) {
                    ++taken_;
                    return l;
                }
            }
        }
        // A time-out gives up only when nothing is left to scan; a line that came in just at the
        // deadline still gets its pass through the loop.
        if (cond_.wait_until(guard, deadline) == std::cv_status::timeout && taken_ >= lines_.size()) return "";
    }
}

// Looks through all lines from the first and leaves taken_ alone, so it also finds a line an
// earlier waitFor() skipped and takes none from a later one. mediaSdp() relies on this for the
// interface report, which may come before or after the registration's status.
bool SipController::seen(const std::string& name, int ms) {
    const std::string head = "sip|" + name;
    auto any = [&] {
        for (const std::string& l : lines_)
            if (l.compare(0, head.size(), head) == 0 && (l.size() == head.size() || l[head.size()] == '|')) return true;
        return false;
    };
    std::unique_lock<std::mutex> guard(lock_);
    return cond_.wait_for(guard, std::chrono::milliseconds(ms), any);
}

// Returns a copy, so callers can search it, backwards for the latest entry, while callbacks go on
// adding lines.
std::vector<std::string> SipController::lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}
