/*
 * Opens a TCP connection, runs a TLS client handshake over it and lets a host-supplied verifier
 * decide whether the server's certificate is accepted. checkPeer drives the sequence: connectTo
 * yields a socket, OpenSSL calls judgeChain during the handshake, and the Judge on checkPeer's
 * stack carries the request in and the verdict out. No application data is exchanged; the
 * connection is closed once the verdict is known.
 */
#include "PeerCheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace mrw {
namespace engine {

namespace {

const int kConnectTimeoutMs = 10000;
// The verifier may wait for a remote judge: the handshake allows for it.
const int kHandshakeTimeoutSeconds = 45;

// Shared between checkPeer and judgeChain through OpenSSL's void pointer, so it must outlive the
// handshake. `asked` tells a refusal by the verifier apart from a handshake that failed before any
// certificate was judged.
struct Judge {
    CertificateVerifier* verifier;
    PeerCheckKind kind;
    std::vector<std::string> names;
    std::string identifier;
    bool asked = false;
    bool verdict = false;
};

// Takes OpenSSL's place in judging the chain: the verdict is the verifier's.
int judgeChain(X509_STORE_CTX* store, void* arg) {
    Judge* j = static_cast<Judge*>(arg);
    j->asked = true;
    if (j->kind == PeerCheckKind::StoreContext)
        j->verdict = j->verifier->verify(store, j->names, j->identifier);
    else
        j->verdict = j->verifier->verify(X509_STORE_CTX_get0_cert(store), j->identifier);
    // Returning 0 makes OpenSSL abort the handshake; the error set here records the rejection as
    // the reason.
    if (!j->verdict) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return j->verdict ? 1 : 0;
}

// Returns a connected, blocking socket that the caller must close, or -1. Addresses are tried in
// resolver order, each with its own time limit, so three silent ones take about 30 seconds.
// `error` may keep text from a failed address even when a later one connects, so go by the return
// value.
int connectTo(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string name = host;
    // getaddrinfo takes IPv6 literals without brackets: "[::1]" becomes "::1".
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        // A non-blocking connect usually ends here. Writability only says that the attempt
        // finished; SO_ERROR says whether it succeeded, and stays 0 here on a time-out.
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int soError = 0;
            socklen_t len = sizeof(soError);
            if (poll(&p, 1, kConnectTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 &&
                soError == 0)
                break;
            error = std::string("cannot connect: ") + (soError ? std::strerror(soError) : "timed out");
        } else {
            error = std::string("cannot connect: ") + std::strerror(errno);
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    // The handshake runs blocking, bounded by the socket's time-outs.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // These limits apply to each single receive or send, not to the handshake as a whole.
    timeval tv{kHandshakeTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

bool isAddress(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    std::string name = host;
    if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// A server that closes early must not end the program with SIGPIPE: the signal is
// held back on this thread while the connection lives, and a pending one dropped.
class NoSigpipe {
public:
    NoSigpipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~NoSigpipe() {
        sigset_t pipe, pending;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigpending(&pending);
        // A pending SIGPIPE must be consumed before the old mask returns, or it would be delivered
        // then. If the caller already blocked it, it is left for the caller. The zero time-out
        // keeps this from waiting.
        if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
            timespec none{0, 0};
            sigtimedwait(&pipe, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

}  // namespace

bool checkPeer(const std::string& host, int port, CertificateVerifier& verifier, PeerCheckKind kind,
               const std::string& identifier, std::string& error) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        error = "no TLS context";
        return false;
    }
    Judge judge{&verifier, kind, {host}, identifier};
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), judgeChain, &judge);

    // Declared before `ssl`, so the signal stays blocked until the TLS object is gone.
    NoSigpipe quiet;
    int fd = connectTo(host, port, error);
    if (fd < 0) return false;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    bool ok = false;
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
        // Server name indication carries host names only, not literal IP addresses.
        if (!isAddress(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        // Empties this thread's error queue so that ERR_get_error below reports this handshake and
        // not an older failure.
        ERR_clear_error();
        ok = SSL_connect(ssl.get()) == 1;
        if (ok) {
            SSL_shutdown(ssl.get());
        } else if (judge.asked && !judge.verdict) {
            error = "the certificate was judged invalid";
        } else {
            unsigned long e = ERR_get_error();
            char text[256] = "handshake failed";
            if (e) ERR_error_string_n(e, text, sizeof(text));
            error = text;
        }
    } else {
        error = "no TLS connection";
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed here, after the TLS object
    // that uses it.
    ssl.reset();
    close(fd);
    // A completed handshake alone is not enough: the verifier must have been asked and have
    // agreed.
    return ok && judge.asked && judge.verdict;
}

}  // namespace engine
}  // namespace mrw
