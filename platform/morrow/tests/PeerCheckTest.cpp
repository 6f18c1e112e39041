// The library asks the host's verifier about the server's certificate before an
// HTTPS configuration download and on a secure device's path; the verdict decides.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morrow/CallControl.h"
#include "morrow/Control.h"
#include "morrow/testing/HostHelpers.h"

using namespace mrw;

namespace {

// Answers every GET with the configuration, recording the URLs.
struct ConfigHttp : mrwtest::GetOnlyHttp {
    std::string body;
    std::vector<std::string> urls;
    // Records the URL before answering, so an empty urls list shows that no request was made.
    HttpResponse get(const std::string& url, std::string& response, long& status) override {
        urls.push_back(url);
        status = 200;
        response = body;
        return HttpResponseEnum::eOk;
    }
};

std::string subjectOf(X509* cert) {
    char text[256] = "";
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof(text));
    return text;
}

// Judges like the hosted client would, against the test CA, and records what
// the library handed over.
struct Verifier : CertificateVerifier {
    // Set this before connecting: judge() loads the file anew on each call.
    std::string caFile;
    // Refuses even a certificate that verifies, so a test can tell a host's refusal from a broken
    // chain.
    bool forceFalse = false;
    // Held through the whole of both verify overloads, so each record and its judgement stay
    // together.
    std::mutex m;
    std::vector<std::string> calls;

    // Verifies the leaf against a new store holding just caFile. The chain supplies untrusted
    // intermediates; with a null chain the leaf must link to that file directly. Leaf and chain
    // stay the caller's.
    bool judge(X509* leaf, STACK_OF(X509) * chain) {
        X509_STORE* store = X509_STORE_new();
        X509_STORE_load_locations(store, caFile.c_str(), nullptr);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, chain);
        // X509_verify_cert can also return a negative value on error, so the result is compared
        // with 1 rather than tested for non-zero.
        bool ok = X509_verify_cert(ctx) == 1;
        // The context refers to the store without owning it, so it goes first.
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
        return ok && !forceFalse;
    }
    bool verify(X509* certificate, const std::string& identifier) override {
        std::lock_guard<std::mutex> g(m);
        calls.push_back("certificate " + subjectOf(certificate) + " id=" + identifier);
        return judge(certificate, nullptr);
    }
    bool verify(X509_STORE_CTX* context, const std::vector<std::string>& names,
                const std::string& identifier) override {
        std::lock_guard<std::mutex> g(m);
        // The get0 calls lend their pointers, so neither the chain nor the leaf is freed here.
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(context);
        std::string joined;
        // The comma goes in once something has been joined: a and b give "a,b", a single name
        // stays bare.
        for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
        calls.push_back("store " + subjectOf(X509_STORE_CTX_get0_cert(context)) + " chain=" +
                        std::to_string(chain ? sk_X509_num(chain) : 0) + " names=" + joined + " id=" + identifier);
        return judge(X509_STORE_CTX_get0_cert(context), chain);
    }
};

// A TLS server on loopback that completes handshakes and closes.
class TlsServer {
public:
    TlsServer(const std::string& cert, const std::string& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the kernel picks a free one; getsockname reads it back
        // for port().
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, 4);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because run() uses the context and the listening socket. Clients can
        // connect as soon as the constructor returns.
        thread_ = std::thread([this] { run(); });
    }
    ~TlsServer() {
        stop_ = true;
        // The thread must end before the socket is closed and the context freed, as run() uses
        // both.
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    // Completed handshakes only; a client that breaks off midway leaves the count unchanged.
    int handshakes() const { return handshakes_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit lets an idle loop notice stop_. A timeout (0) and an error (-1)
            // both go round again.
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                // Sends the close notice without waiting for the client's. OpenSSL permits this
                // call only after a completed handshake, hence its place inside the branch.
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
            close(c);
        }
    }
    SSL_CTX* ctx_;
    int fd_;
    int port_ = 0;
    std::atomic<int> handshakes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PeerCheck : public ::testing::Test {
protected:
    // Filled once for the suite, before any fixture is constructed, because the server member
    // builds its file paths from it.
    static std::string dir;
    static void SetUpTestSuite() {
        // The test's own server writes to clients that may have gone.
        signal(SIGPIPE, SIG_IGN);
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/morrow-ca-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string cmd = "sh " TOLQ_MAKE_TEST_CA " " + dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }

    std::shared_ptr<ConfigHttp> http = std::make_shared<ConfigHttp>();
    Verifier verifier;
    // Listens in every test, including the plain HTTP one, where a handshake count of zero
    // therefore means something.
    TlsServer server{dir + "/server.pem", dir + "/server.key"};

    // Connects a manager of the given kind over the scheme; the configuration
    // comes from the TLS server's port.
    int connect(CallControlManagerPtr& manager, bool secure, const std::string& scheme, int mode = 1) {
        manager = CallControlManager::create(secure, nullptr);
        control::setConfigServer(manager, scheme, server.port());
        http->body = "<device><deviceName>SEPTEST</deviceName><deviceSecurityMode>" + std::to_string(mode) +
                     "</deviceSecurityMode></device>";
        // A raw pointer to the fixture's member. The managers are locals of the test bodies, so
        // they are released before the fixture goes.
        manager->setCertificateVerifier(&verifier);
        manager->setHttpHelper(http);
        manager->setStorageHelper(std::make_shared<mrwtest::MemoryStorage>(false));
        manager->setTftpServers({"127.0.0.1"});
        // Everything above has to be set first, since the download's outcome is already in this
        // return value: 0 or a failure code.
        return manager->connect(0, "SEPTEST", "", true, nullptr);
    }
};
std::string PeerCheck::dir;

TEST_F(PeerCheck, HttpsDownloadAsksTheVerifierFirst) {
    verifier.caFile = dir + "/ca.pem";
    CallControlManagerPtr manager;
    EXPECT_EQ(connect(manager, false, "https"), 0);
    EXPECT_EQ(verifier.calls,
              (std::vector<std::string>{"store /CN=127.0.0.1 chain=1 names=127.0.0.1 id=SEPTEST"}));
    ASSERT_EQ(http->urls.size(), 1u);
    EXPECT_EQ(http->urls[0], "https://127.0.0.1:" + std::to_string(server.port()) + "/SEPTEST.cnf.xml");
    EXPECT_EQ(manager->getConnectionStatus(), ConnectionStatusEnum::eReady);
}

TEST_F(PeerCheck, CertificateOfAnotherAuthorityEndsTheRegistration) {
    verifier.caFile = dir + "/other-ca.pem";
    CallControlManagerPtr manager;
    EXPECT_EQ(connect(manager, false, "https"), ConnectionFailureCodeEnum::eConfigFetchFailed);
    EXPECT_EQ(verifier.calls.size(), 1u);
    EXPECT_TRUE(http->urls.empty());  // nothing is asked of an untrusted server
    // The failed status is read after the pending events have been waited for.
    ASSERT_TRUE(control::waitForEvents(manager));
    EXPECT_EQ(manager->getConnectionStatus(), ConnectionStatusEnum::eFailed);
}

// No CA file is set because no verdict is expected; ConfigHttp answers the download in process,
// without touching the server's port.
TEST_F(PeerCheck, PlainHttpAsksNothing) {
    CallControlManagerPtr manager;
    EXPECT_EQ(connect(manager, false, "http"), 0);
    EXPECT_TRUE(verifier.calls.empty());
    EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(PeerCheck, SecureDevicePathIsJudgedByItsCertificate) {
    verifier.caFile = dir + "/ca.pem";
    CallControlManagerPtr manager;
    EXPECT_EQ(connect(manager, true, "https", 2), 0);
    // Two questions in order: the download's, with context and names, then the secure path's, with
    // the bare certificate.
    EXPECT_EQ(verifier.calls, (std::vector<std::string>{"store /CN=127.0.0.1 chain=1 names=127.0.0.1 id=SEPTEST",
                                                        "certificate /CN=127.0.0.1 id=SEPTEST"}));
    // Refused on the secure path: the registration fails.
    CallControlManagerPtr second;
    // Drops the first manager's records, as the fixture's verifier serves both.
    verifier.calls.clear();
    verifier.forceFalse = true;
    // Plain http removes the download's question, so the single record and the failure both come
    // from the secure path. The CA file still matches; forceFalse alone makes the refusal.
    EXPECT_EQ(connect(second, true, "http", 3), ConnectionFailureCodeEnum::eConfigFetchFailed);
    EXPECT_EQ(verifier.calls, (std::vector<std::string>{"certificate /CN=127.0.0.1 id=SEPTEST"}));
    ASSERT_TRUE(control::waitForEvents(second));
    EXPECT_EQ(second->getConnectionStatus(), ConnectionStatusEnum::eFailed);
}

}  // namespace
