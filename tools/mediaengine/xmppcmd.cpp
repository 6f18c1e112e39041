// "mediaengine xmpp": signs in with our stanza handling over a real TCP
// connection (STARTTLS verified against the XMPP domain), prints the roster,
// vCards, presence and chats, publishes a presence and sends one chat.
//
//   mediaengine xmpp --server IP --jid USER@DOMAIN --password PW [--port 5222] [--ca FILE]
//       [--presence SHOW] [--to JID --message TEXT] [--expect-chat] [--seconds N] [--allow-plain]
//
// With --to, the chat goes out once a presence from that JID arrived; with
// --expect-chat the run ends only after a chat came in. Exit 0 when everything
// asked for happened, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "xmpp/xmppstanza.h"

namespace {

// Runs one XMPP session from the command line on a single thread: bytes read from the socket go to
// the stanza reader, and the session answers through Client, which is both its transport and its
// event receiver. Signals and TLS requests from the session are only noted, then acted on after
// the reader's feed call returns, since acting on them can reset that same reader. Callbacks and
// port methods set the flags that decide when the run is complete. Deadlines use the steady clock,
// so changes to the wall clock do not move them.
uint64_t nowMs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Client keeps a reference to this object, so it must live as long as the client does.
struct Options {
    std::string server, jid, password, ca, presence, to, message;
    int port = 5222;
    int seconds = 30;
    bool expectChat = false;
    bool allowPlain = false;
};

// There is no destructor: runXmppCommand releases the socket, the TLS objects and the reader.
class Client : public XmppClientPort {
public:
    // The session receives *this before the members declared after it are initialised, so its
    // constructor must not call back into the client.
    explicit Client(const Options& o) : opt(o), session(*this) {}

    const Options& opt;
    XmppSession session;
    XmppStreamReader* reader = nullptr;
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::deque<XmppSelfSignal> self;
    bool tlsWanted = false;
    bool failed = false;
    bool signedIn = false;
    bool rosterSeen = false;
    size_t vcardsWanted = 0, vcardsSeen = 0;  // one vCard is asked of each contact
    bool chatSent = false;
    bool chatReceived = false;
    bool peerPresent = false;

    void sendText(const std::string& text) override {
        // Only the printed copy of text starting with "<auth" is masked; the full text still goes
        // out below.
        const bool secret = text.compare(0, 5, "<auth") == 0;
        printf("C: %s\n", secret ? "<auth ...> (credentials not shown)" : text.c_str());
        size_t done = 0;
        while (done < text.size()) {
            // Either call may accept part of the text, so the loop resumes at the offset reached:
            // if 300 of 1000 bytes went out, the next call offers 700. MSG_NOSIGNAL makes a closed
            // plain socket return an error instead of raising SIGPIPE.
            const int n = ssl ? SSL_write(ssl, text.data() + done, int(text.size() - done))
                              : int(::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL));
            if (n <= 0) {
                fail("send failed");
                return;
            }
            done += size_t(n);
        }
    }
    // SessionStarted waits at the back while the other signals go to the front, so a confirmation
    // queued after it still runs first. Two front signals run in reverse order of arrival.
    void toSelf(XmppSelfSignal s) override {
        if (s == XmppSelfSignal::SessionStarted)
            self.push_back(s);
        else
            self.push_front(s);
    }
    // Only a flag is set here; the main loop does the handshake after the current input has been
    // parsed.
    void startEncryption() override { tlsWanted = true; }
    void messageInd(const std::string& from, const std::string& body, const char* type) override {
        printf("chat from %s (%s): %s\n", from.c_str(), type, body.c_str());
        chatReceived = true;
    }
    void presenceInd(const std::string& from, const std::string& show, const std::string& status,
                     bool hasStatus) override {
        printf("presence of %s: %s%s%s\n", from.c_str(), show.c_str(), hasStatus ? " - " : "",
               hasStatus ? status.c_str() : "");
        // Matching is against the bare form of --to, so from has to arrive without a resource. The
        // flag is not cleared when the contact leaves later.
        if (!opt.to.empty() && from == xmpp_bare_jid(opt.to.c_str()) && show != "unavailable") peerPresent = true;
    }
    void log(const char* line) override {
        if (getenv("XMPP_VERBOSE")) fprintf(stderr, "xmpp: %s\n", line);
    }
    // Only the first reason is printed. printError sets the same flag, so a reason that follows it
    // stays silent too.
    void fail(const char* why) {
        if (!failed) printf("error: %s\n", why);
        failed = true;
    }

    // Returns false without freeing anything; ctx and ssl stay in the members for the cleanup at
    // the end of the run.
    bool startTls() {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // With --ca only that file is loaded as trust anchors; without it the system's default
        // locations are used.
        if (opt.ca.empty() ? SSL_CTX_set_default_verify_paths(ctx) != 1
                           : SSL_CTX_load_verify_locations(ctx, opt.ca.c_str(), nullptr) != 1)
            return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // The server must prove the XMPP domain, not merely some valid name.
        SSL_set_tlsext_host_name(ssl, session.domain.c_str());
        // The SNI name above only tells the server which certificate is wanted. This call,
        // together with SSL_VERIFY_PEER, makes the handshake fail when the name does not match.
        SSL_set1_host(ssl, session.domain.c_str());
        if (SSL_connect(ssl) != 1) {
            char err[256];
            ERR_error_string_n(ERR_get_error(), err, sizeof err);
            printf("TLS refused: %s (verify: %s)\n", err, X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
            return false;
        }
        printf("TLS up, server proved %s\n", session.domain.c_str());
        return true;
    }

    // Drains the queue until it is empty or a step fails; signals left after a failure are not
    // run.
    void runSelf() {
        while (!self.empty() && !failed) {
            const XmppSelfSignal s = self.front();
            // Removed before it is handled, so a signal pushed to the front by a session call
            // below cannot be popped by mistake.
            self.pop_front();
            switch (s) {
            case XmppSelfSignal::AuthenticationChallenge: session.sendAuthPlain(); break;
            case XmppSelfSignal::AuthenticationConfirmed:
                printf("authenticated\n");
                // After successful authentication XMPP starts a new stream, which is a new XML
                // document, so the parser state must be dropped before the new header is answered.
                xmpp_stream_reader_reset(reader);
                session.sendStreamHeader();
                break;
            case XmppSelfSignal::FailureGoToIdle: fail("sign-in failed, connection released"); break;
            case XmppSelfSignal::SessionStarted:
                signedIn = true;
                printf("signed in as %s\n", session.boundJid.c_str());
                session.sendDiscoInfoQuery();
                session.sendRosterQuery();
                break;
            }
        }
    }
};

void printRoster(void* ud, XmppRoster* roster) {
    auto* c = static_cast<Client*>(ud);
    printf("roster: %zu contacts\n", roster->count());
    for (size_t i = 0; i < roster->count(); ++i) {
        const XmppContact* k = roster->at(i);
        std::string groups;
        // The comma is added only once something is there: "Friends" and "Work" give
        // "Friends,Work".
        for (const std::string& g : k->groups) groups += (groups.empty() ? "" : ",") + g;
        printf("  %s name=%s groups=%s\n", k->jid.c_str(), k->hasName ? k->name.c_str() : "-", groups.c_str());
    }
    c->rosterSeen = true;
    // Set together with rosterSeen, so done() cannot take the initial zero for an empty roster.
    c->vcardsWanted = roster->count();
}

void printVcard(void* ud, XmppContact*, const char* from, XmppVcard* vcard) {
    // Counted even when no FN is present, otherwise such a contact would keep the run waiting
    // until the deadline.
    ++static_cast<Client*>(ud)->vcardsSeen;
    const XmppElement* fn = xmpp_element_child(vcard->element, XMPP_NS_VCARD "!FN");
    printf("vcard of %s: %s\n", from ? from : "?", fn ? fn->text.c_str() : "(no FN)");
}

void printError(void* ud, int code, const char* text) {
    printf("onError %d: %s\n", code, text);
    static_cast<Client*>(ud)->failed = true;
}

}  // namespace

// Command-line mistakes return 2 before any socket is opened, which keeps them apart from 1 for a
// run that failed.
int runXmppCommand(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Flags without a value are handled before the check for a following argument, so they may
        // stand last on the line.
        if (arg == "--expect-chat") {
            o.expectChat = true;
            continue;
        }
        if (arg == "--allow-plain") {
            o.allowPlain = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "mediaengine xmpp: %s needs a value\n", arg.c_str());
            return 2;
        }
        const char* v = argv[++i];
        if (arg == "--server")
            o.server = v;
        else if (arg == "--port")
            o.port = atoi(v);
        else if (arg == "--jid")
            o.jid = v;
        else if (arg == "--password")
            o.password = v;
        else if (arg == "--ca")
            o.ca = v;
        else if (arg == "--presence")
            o.presence = v;
        else if (arg == "--to")
            o.to = v;
        else if (arg == "--message")
            o.message = v;
        else if (arg == "--seconds")
            o.seconds = atoi(v);
        else {
            fprintf(stderr, "mediaengine xmpp: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    const size_t at = o.jid.find('@');
    // --to needs a --message, but a message without --to is accepted and simply not sent.
    if (o.server.empty() || at == std::string::npos || (!o.to.empty() && o.message.empty())) {
        fprintf(stderr,
                "usage: mediaengine xmpp --server IP --jid USER@DOMAIN --password PW [--ca FILE] "
                "[--presence SHOW] [--to JID --message TEXT] [--expect-chat] [--seconds N]\n");
        return 2;
    }

    Client c(o);
    c.session.user = o.jid.substr(0, at);
    c.session.domain = o.jid.substr(at + 1);
    c.session.password = o.password;
    c.session.fullJid = o.jid;
    c.session.allowPlainWithoutTls = o.allowPlain;
    if (!o.presence.empty()) {
        c.session.presenceShow = o.presence;
        c.session.hasPresenceShow = true;
    }
    // The three callbacks cast this pointer back to Client, so it must be exactly &c.
    c.session.callbacks.userData = &c;
    c.session.callbacks.onRoster = printRoster;
    c.session.callbacks.onVcard = printVcard;
    c.session.callbacks.onError = printError;
    c.reader = xmpp_stream_reader_new(nullptr, nullptr, xmpp_client_stanza_cb, &c.session);

    // Local port 0: a fixed client port fails beside a local server or a second client.
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(o.port));
    // inet_pton takes only a dotted IPv4 address, so a host name ends in the same message as a
    // refused connection.
    if (inet_pton(AF_INET, o.server.c_str(), &to.sin_addr) != 1 ||
        connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        printf("error: Unable to connect to xmpp server\n");
        xmpp_stream_reader_free(c.reader);
        close(c.fd);
        return 1;
    }
    c.session.sendStreamHeader();

    // Counted from after the connect, so connection time does not use up --seconds.
    const uint64_t end = nowMs() + uint64_t(o.seconds) * 1000;
    // Done once every answer the session waits for is in, the contacts' vCards too.
    const auto done = [&] {
        return c.signedIn && c.rosterSeen && c.vcardsSeen >= c.vcardsWanted && (o.to.empty() || c.chatSent) &&
               (!o.expectChat || c.chatReceived);
    };
    while (!c.failed && nowMs() < end) {
        if (done()) break;
        pollfd pfd{c.fd, POLLIN, 0};
        // Decrypted bytes held inside the SSL object are invisible to poll. If a 10000-byte record
        // arrives, the first read takes 8192 and the other 1808 must be read without waiting on
        // the socket.
        const bool buffered = c.ssl && SSL_pending(c.ssl) > 0;
        // The 200 ms limit brings the loop back to check the deadline while the server is silent.
        if (!buffered && poll(&pfd, 1, 200) <= 0) continue;
        char buf[8192];
        const int n = c.ssl ? SSL_read(c.ssl, buf, sizeof buf) : int(recv(c.fd, buf, sizeof buf, 0));
        if (n <= 0) {
            c.fail("lost connection to xmpp server");
            break;
        }
        printf("S: %.*s\n", n, buf);
        if (!xmpp_stream_reader_feed(c.reader, buf, size_t(n)))
            printf("unable to parse incoming data (%s)\n", xmpp_stream_reader_error(c.reader));
        c.runSelf();
        if (c.tlsWanted) {
            c.tlsWanted = false;
            if (!c.startTls()) {
                c.fail("TLS start refused, connection released");
                break;
            }
            c.session.encrypted = true;
            // The server starts a new stream after TLS, so parser state from the plain stream must
            // go before the header is sent again over the encrypted link.
            xmpp_stream_reader_reset(c.reader);
            c.session.sendStreamHeader();
        }
        // Presence is noted while input is fed, so the chat can leave in the same pass; chatSent
        // keeps it to one message.
        if (c.signedIn && !o.to.empty() && !c.chatSent && c.peerPresent) {
            c.session.sendChatMessage(o.to.c_str(), o.message.c_str());
            c.chatSent = true;
        }
        fflush(stdout);
    }
    // Evaluated again because the loop may also have ended at the deadline, possibly just after
    // the last answer came in.
    const bool ok = !c.failed && done();
    printf("%s\n", ok ? "done" : "incomplete");
    fflush(stdout);
    if (c.ssl) {
        // Must come before close, as the closing alert still needs the socket. SSL_free does not
        // close a descriptor given through SSL_set_fd, hence the separate close.
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
    }
    if (c.ctx) SSL_CTX_free(c.ctx);
    close(c.fd);
    xmpp_stream_reader_free(c.reader);
    return ok ? 0 : 1;
}
