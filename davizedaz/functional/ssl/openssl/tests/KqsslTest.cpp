// The TLS wrapper's pieces that need no peer: name matching, certificate file
// formats, the security module, the cipher policy; and how a stream over a
// socket pair ends.
#include "kqssl/kqssl.h"
#include "TestPki.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <string>

namespace {

// Besides the plain matches, the cases cover one label too many, one too few, no dot at all, a
// star that is not a whole label, which is compared literally, and a trailing dot, which makes
// names differ.
TEST(KqsslNameMatch, WildcardsCoverOneLabel) {
  struct {
    const char* cert;
    const char* expected;
    bool match;
  } cases[] = {
      {"*.b.c", "a.b.c", true},    {"*.b.c", "y.a.b.c", false}, {"*.b.c", "b.c", false},
      {"*.B.C", "a.b.c", true},    {"a.b.c", "A.B.C", true},    {"a.b.c", "a.b.cd", false},
      {"*.b.c", "nodot", false},   {"a*.b.c", "ab.b.c", false}, {"", "", true},
      {"host", "host.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kqssl_name_match(c.cert, c.expected), c.match) << c.cert << " " << c.expected;
  EXPECT_FALSE(kqssl_name_match(nullptr, "a"));
}

// Gives each test a fresh Pki with a leaf called "srv", whose certificate and key the tests read
// as srv.pem and srv.key.
class KqsslFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests need not check that
    // the files exist.
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pki.leaf("srv", "srv.test"));
  }
  testpki::Pki pki;
};

// The extension "pem" (any case) means PEM; anything else DER.
TEST_F(KqsslFiles, CertificateFormatFollowsTheExtension) {
  const std::string pem = pki.path("srv.pem");
  // Four names over two encodings: server.PEM and pem-as.crt hold PEM, server.crt and server.pem2
  // hold DER. Only pem-as.crt has content that disagrees with its extension, so only it must fail.
  ASSERT_TRUE(testpki::sh("cp " + pem + " " + pki.path("server.PEM")));
  ASSERT_TRUE(testpki::sh("openssl x509 -in " + pem + " -outform DER -out " + pki.path("server.crt")));
  ASSERT_TRUE(testpki::sh("cp " + pki.path("server.crt") + " " + pki.path("server.pem2")));
  ASSERT_TRUE(testpki::sh("cp " + pem + " " + pki.path("pem-as.crt")));
  struct {
    const char* name;
    bool loads;
  } cases[] = {{"server.PEM", true}, {"server.crt", true}, {"server.pem2", true}, {"pem-as.crt", false}};
  for (const auto& c : cases) {
    // A new context for each case keeps a certificate loaded earlier from influencing the result.
    SSL_CTX* ctx = nullptr;
    ASSERT_TRUE(KQSSL_init(KQSSL_SERVER, &ctx));
    EXPECT_EQ(KQSSL_loadServerCertificate(ctx, pki.path(c.name).c_str()), c.loads) << c.name;
    KQSSL_freeContext(ctx);
  }
}

TEST_F(KqsslFiles, KeysWithPasswordsAndTheEmptySecurityModule) {
  ASSERT_TRUE(testpki::sh("openssl pkey -in " + pki.path("srv.key") + " -aes256 -passout pass:s3cret -out " +
                          pki.path("enc.key")));
  SSL_CTX* ctx = nullptr;
  ASSERT_TRUE(KQSSL_init(KQSSL_SERVER, &ctx));
  EXPECT_TRUE(KQSSL_loadPrivateKeys(ctx, pki.path("enc.key").c_str(), "s3cret"));
  // Runs on the context that has just accepted the right password, so it also shows that the
  // earlier password is not reused.
  EXPECT_FALSE(KQSSL_loadPrivateKeys(ctx, pki.path("enc.key").c_str(), "wrong"));
  // KQSSL_debugPrint writes to stdout, so capturing it lets the test check the messages. It starts
  // here to leave out the output of the key files above.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(KQSSL_loadPrivateKeys(ctx, "secmod://word", nullptr));
  EXPECT_FALSE(KQSSL_loadServerCertificate(ctx, "secmod://word"));
  EXPECT_FALSE(KQSSL_loadServerCertificate(ctx, nullptr));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("KQSSL_loadPrivateKeys: Failed to find key secmod://word in security module\n"),
            std::string::npos);
  EXPECT_NE(out.find("KQSSL_loadServerCertificate: Failed to find certificate secmod://word in security module\n"),
            std::string::npos);
  EXPECT_NE(out.find("KQSSL_loadServerCertificate: No filename provided\n"), std::string::npos);
  KQSSL_freeContext(ctx);
}

// No list, the default included, may let an unauthenticated suite through.
TEST(KqsslPolicy, AnonymousSuitesAreNeverOffered) {
  // Two lists ask for aNULL outright. The last also lowers the security level to 0, because at
  // higher levels OpenSSL drops anonymous suites by itself and would hide a missing exclusion.
  for (const char* list : {KQSSL_DEFAULT_CIPHERS, "ALL:@STRENGTH", "aNULL:ALL", "aNULL:ALL:@SECLEVEL=0"}) {
    SSL_CTX* ctx = nullptr;
    ASSERT_TRUE(KQSSL_init(KQSSL_CLIENT, &ctx));
    ASSERT_TRUE(KQSSL_setCipherList(ctx, list));
    SSL* ssl = SSL_new(ctx);
    // This list is what a connection would really offer, after the security level and protocol
    // versions are applied. The caller owns the list but not its elements, hence
    // sk_SSL_CIPHER_free below.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
    ASSERT_NE(ciphers, nullptr);
    // An empty list would let the loop below pass without checking anything.
    EXPECT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      EXPECT_NE(SSL_CIPHER_get_auth_nid(c), NID_auth_null) << list << ": " << SSL_CIPHER_get_name(c);
    }
    sk_SSL_CIPHER_free(ciphers);
    SSL_free(ssl);
    KQSSL_freeContext(ctx);
  }
  SSL_CTX* ctx = nullptr;
  // 5 lies between the server and client codes and has no method; the null check shows that a
  // failed init hands nothing out.
  EXPECT_FALSE(KQSSL_init(5, &ctx));
  EXPECT_EQ(ctx, nullptr);
  ASSERT_TRUE(KQSSL_init(KQSSL_SERVER, &ctx));
  // An unknown name selects no suite, and OpenSSL reports an empty selection as an error.
  EXPECT_FALSE(KQSSL_setCipherList(ctx, "NO-SUCH-CIPHER"));
  EXPECT_FALSE(KQSSL_setCipherList(ctx, nullptr));
  EXPECT_TRUE(KQSSL_setDefaultDHParams(ctx));
  KQSSL_freeContext(ctx);
}

// The end of a stream: with the peer's close_notify, without it (the
// connection dropped), and bytes that are no TLS record. Every end reads as
// end of stream; only the close_notify confirms it.
TEST_F(KqsslFiles, AnEndWithoutCloseNotifyIsToldApart) {
  enum Ending { kNotify, kDrop, kGarbage };
  struct {
    const char* name;
    Ending ending;
    int result;
    bool confirmed;
  } cases[] = {
      {"close_notify", kNotify, KQSSL_IO_EOF, true},
      {"dropped", kDrop, KQSSL_IO_EOF, false},
      {"garbage", kGarbage, KQSSL_IO_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX* serverCtx = nullptr;
    SSL_CTX* clientCtx = nullptr;
    ASSERT_TRUE(KQSSL_init(KQSSL_SERVER, &serverCtx));
    // Verification is left off on the client, so the test certificate is accepted without loading
    // its CA.
    ASSERT_TRUE(KQSSL_init(KQSSL_CLIENT, &clientCtx));
    ASSERT_TRUE(KQSSL_loadServerCertificate(serverCtx, pki.path("srv.pem").c_str()));
    ASSERT_TRUE(KQSSL_loadPrivateKeys(serverCtx, pki.path("srv.key").c_str(), nullptr));
    int fds[2];
    // Non-blocking sockets are essential: with both ends on one thread, a blocking handshake step
    // would wait forever for the other end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    SSL* client = nullptr;
    SSL* server = nullptr;
    // The client goes first, so its opening message is already in the socket when the server takes
    // its first step.
    int cr = KQSSL_startHandshake(&client, fds[0], clientCtx, false);
    int sr = KQSSL_startHandshake(&server, fds[1], serverCtx, true);
    // Both ends on one thread: each step answers what the other wrote.
    for (int i = 0; i < 100 && (cr == KQSSL_HS_IN_PROGRESS || sr == KQSSL_HS_IN_PROGRESS); ++i) {
      if (sr == KQSSL_HS_IN_PROGRESS) sr = KQSSL_continueHandshake(server, true);
      if (cr == KQSSL_HS_IN_PROGRESS) cr = KQSSL_continueHandshake(client, false);
    }
    ASSERT_EQ(cr, KQSSL_HS_DONE);
    ASSERT_EQ(sr, KQSSL_HS_DONE);
    ASSERT_EQ(KQSSL_write(server, "hello", 5), 5);
    if (c.ending == kNotify) {
      // Sends the close_notify but keeps the object, which is freed at the end of the case;
      // KQSSL_closeSession would free it here.
      SSL_shutdown(server);
    } else if (c.ending == kGarbage) {
      // Written straight to the descriptor, past the server's SSL object, so the client receives
      // bytes that were not encrypted with the session's keys.
      ASSERT_EQ(write(fds[1], "\x17\x03\x03\x00\x05xxxxx", 10), 10);
    }
    // Ends the stream after the bytes already queued. Without it, the dropped case would give
    // KQSSL_IO_AGAIN rather than an end.
    shutdown(fds[1], SHUT_WR);
    char buf[64];
    int n = 0;
    std::string got;
    // Everything is written before the first read: the reads end without waiting.
    for (int i = 0; i < 100 && (n = KQSSL_read(client, buf, sizeof buf)) > 0; ++i) got.append(buf, size_t(n));
    // The data sent before the ending must arrive whole in all three cases; n then holds the
    // result of the read that stopped the loop.
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(KQSSL_closeNotifyReceived(client), c.confirmed);
    KQSSL_closeSession(client);
    SSL_free(server);
    // Freeing the connections left both descriptors open, so the test closes them itself.
    close(fds[0]);
    close(fds[1]);
    KQSSL_freeContext(clientCtx);
    KQSSL_freeContext(serverCtx);
  }
  EXPECT_FALSE(KQSSL_closeNotifyReceived(nullptr));
}

}  // namespace
