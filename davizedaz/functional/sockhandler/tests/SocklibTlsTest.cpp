// TLS on the socket library's stream sockets against openssl s_server and
// s_client, started here on loopback in the test's own network namespace, with
// a test CA made at start.
#include "SocklibTestSupport.h"
#include "TestPki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace socktest;

namespace {

// Made once for the suite and shared by its tests; the accept hook of the server mode test also
// reads it on the loop thread.
testpki::Pki* g_pki;

class SocklibTls : public SocklibTest {
 protected:
  static void SetUpTestSuite() {
    g_pki = new testpki::Pki;
    ASSERT_TRUE(g_pki->ok());
    ASSERT_TRUE(g_pki->leaf("cn", "host.test"));
    ASSERT_TRUE(g_pki->leaf("san", "other.test", "DNS:a.b.c,IP:127.0.0.1"));
    ASSERT_TRUE(g_pki->leaf("wild", "*.b.c"));
    ASSERT_TRUE(g_pki->leaf("client", "client.test"));
  }
  static void TearDownTestSuite() {
    delete g_pki;
    g_pki = nullptr;
  }

  // Connects a library socket to 127.0.0.1:port; returns its dwGlobal.
  uint32_t connectTo(int port, uint32_t dwLocal) {
    // Statics let the captureless lambda given to run() reach the arguments, and they stay valid
    // after this call returns. Each call overwrites them, so calls must not overlap.
    static NetAddr to;
    static uint32_t local;
    to = addr(("127.0.0.1:" + std::to_string(port)).c_str(), NET_PROTO_TCP);
    local = dwLocal;
    // Confirmations pile up over a test: with two already recorded, this connect waits for the
    // third, and back() is then its own.
    size_t before = count(NET_Connect_Cnf);
    run([](FsmTask* t) { sockhandler_connect_req(t, kLib, local, &to, 5, nullptr); });
    EXPECT_TRUE(waitFor(NET_Connect_Cnf, before + 1));
    std::vector<Received> cnf = received(NET_Connect_Cnf);
    return cnf.size() > before ? cnf.back().as<NET_CONNECT_CNF>().id.dwGlobal : NET_GLOBAL_SOCKET_ID_UNDEF;
  }

  // NET_Ssl_Req as a client; the reason of NET_Ssl_Rej, 0 for NET_Ssl_Cnf, 99 for no answer.
  uint32_t secure(uint32_t id, bool verify, const std::string& ca, const std::string& peer, int seconds = 10) {
    static uint32_t sid;
    static bool v;
    static std::string caFile, peerName;
    sid = id;
    v = verify;
    caFile = ca;
    peerName = peer;
    // Both answers are counted beforehand, so an answer from an earlier handshake in the same test
    // is not taken for this one.
    const size_t cnfBefore = count(NET_Ssl_Cnf), rejBefore = count(NET_Ssl_Rej);
    run([](FsmTask* t) {
      sockhandler_ssl_req(t, kLib, sid, v, caFile.c_str(), nullptr, nullptr, nullptr, nullptr, peerName.c_str());
    });
    // waitFor() watches a single signal, but here either of two ends the wait, so the loop polls
    // both until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (count(NET_Ssl_Cnf) == cnfBefore && count(NET_Ssl_Rej) == rejBefore &&
           std::chrono::steady_clock::now() < deadline) {
      syncLoop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (count(NET_Ssl_Rej) > rejBefore) return received(NET_Ssl_Rej).back().as<NET_SSL_REJ>().reason;
    if (count(NET_Ssl_Cnf) > cnfBefore) return 0;
    return 99;
  }

  // Takes the caller's own dwLocal, unlike secure(), which names the socket by the library's
  // dwGlobal.
  void closeSocket(uint32_t dwLocal) {
    static uint32_t local;
    local = dwLocal;
    run([](FsmTask* t) { sockhandler_close_req(t, kLib, local); });
  }
};

}  // namespace

namespace {

// Binding to port 0 makes the kernel choose a port, which getsockname reads back. The socket is
// closed before returning so that openssl can bind the same port.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// openssl s_server with one certificate, answering each line reversed.
struct Server {
  // port is declared first and so is set before the body builds the arguments from it. An empty
  // cert adds neither -cert nor -key, leaving the choice to extra.
  Server(const std::string& cert, std::vector<std::string> extra = {}) : port(freePort()) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-rev"};
    if (!cert.empty()) {
      args.insert(args.end(), {"-cert", g_pki->path(cert + ".pem"), "-key", g_pki->path(cert + ".key")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    child.reset(new testpki::Child(args));
    // s_server prints ACCEPT once it is listening; connecting before that could be refused.
    ready = child->waitFor("ACCEPT");
  }
  int port;
  std::unique_ptr<testpki::Child> child;
  bool ready = false;
};

}  // namespace

TEST_F(SocklibTls, ClientChecksChainAndName) {
  const std::string ca = g_pki->path("ca.pem");
  // want is compared with the result of secure(), so 0 means NET_Ssl_Cnf. The wildcard *.b.c
  // stands for one label only: it covers a.b.c but not y.a.b.c.
  struct Case {
    const char* cert;
    const char* caFile;  // "" none, else from the PKI
    const char* peer;
    uint32_t want;
  } cases[] = {
      {"cn", "ca.pem", "host.test", 0},        // subject common name
      {"san", "ca.pem", "a.b.c", 0},           // DNS alternative name
      {"san", "ca.pem", "127.0.0.1", 0},       // IP alternative name, as an address
      {"wild", "ca.pem", "a.b.c", 0},          // *.b.c
      {"wild", "ca.pem", "y.a.b.c", NET_SSL_REJ_PEER_NAME},
      {"san", "ca.pem", "wrong.test", NET_SSL_REJ_PEER_NAME},
      {"cn", "", "host.test", NET_SSL_REJ_HANDSHAKE},  // chain not trusted
  };
  // Each case gets a dwLocal of its own, 21 for the first and 27 for the seventh.
  uint32_t local = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " as " + c.peer);
    Server server(c.cert);
    ASSERT_TRUE(server.ready) << server.child->output();
    uint32_t id = connectTo(server.port, ++local);
    ASSERT_NE(id, NET_GLOBAL_SOCKET_ID_UNDEF);
    EXPECT_EQ(secure(id, true, *c.caFile ? g_pki->path(c.caFile) : "", c.peer), c.want);
    if (c.want == 0) {
      // Copied by value because as() returns a reference into the temporary vector from
      // received(), which is gone after this statement.
      const NET_SSL_CNF cnf = received(NET_Ssl_Cnf).back().as<NET_SSL_CNF>();
      EXPECT_EQ(cnf.verified, 1);
      EXPECT_GT(strlen(cnf.cipher), 0u);
    }
    closeSocket(local);
  }
}

TEST_F(SocklibTls, DataGoesThroughTheSession) {
  Server server("cn");
  ASSERT_TRUE(server.ready);
  uint32_t id = connectTo(server.port, 31);
  ASSERT_EQ(secure(id, true, g_pki->path("ca.pem"), "host.test"), 0u);
  static uint32_t sid;
  sid = id;
  static const char line[] = "hello tls\n";
  run([](FsmTask* t) {
    // strlen leaves out the terminating zero but keeps the newline, which -rev needs since it
    // answers line by line.
    sockhandler_write_req(t, kLib, sid, reinterpret_cast<const uint8_t*>(line), uint32_t(strlen(line)), nullptr);
  });
  ASSERT_TRUE(waitFor(NET_Write_Cnf, 1));
  ASSERT_TRUE(waitFor(NET_Recv_Ind, 1));
  std::string echoed;
  // A stream keeps no message boundaries, so the pieces are joined before the search. "hello tls"
  // comes back as "slt olleh".
  for (const Received& r : received(NET_Recv_Ind)) echoed += r.data();
  EXPECT_NE(echoed.find("slt olleh"), std::string::npos) << echoed;
}

TEST_F(SocklibTls, SystemStoreFallbackTakesSslCertFile) {
  Server server("san");
  ASSERT_TRUE(server.ready);
  uint32_t id = connectTo(server.port, 41);
  // OpenSSL takes its default CA file from this variable. It is set only around the handshake, as
  // it applies to the whole process, and secure() returns only after an answer or its deadline. An
  // empty CA name alone is rejected in ClientChecksChainAndName; here the default store holds the
  // test CA.
  setenv("SSL_CERT_FILE", g_pki->path("ca.pem").c_str(), 1);
  uint32_t result = secure(id, true, "", "a.b.c");
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(received(NET_Ssl_Cnf).back().as<NET_SSL_CNF>().verified, 1);
}

TEST_F(SocklibTls, AnonymousOnlyServerFails) {
  // Anonymous suites do not exist in TLS 1.3 and are barred at OpenSSL's default security level,
  // hence -tls1_2 and SECLEVEL=0. Verification is off in the request below, so the rejection comes
  // from the handshake finding no common cipher, not from a certificate check.
  Server server("", {"-nocert", "-tls1_2", "-cipher", "aNULL:@SECLEVEL=0"});
  ASSERT_TRUE(server.ready) << server.child->output();
  uint32_t id = connectTo(server.port, 51);
  EXPECT_EQ(secure(id, false, "", ""), uint32_t(NET_SSL_REJ_HANDSHAKE));
}

TEST_F(SocklibTls, SilentServerTimesOutAfterFiveSeconds) {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept: the kernel completes the TCP connection from the backlog, so the
  // connect is confirmed, but the TLS handshake gets no reply.
  ASSERT_EQ(listen(silent, 1), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  uint32_t id = connectTo(ntohs(a.sin_port), 61);
  auto start = std::chrono::steady_clock::now();
  // The wait of 10 s is longer than the expected 5 s, so the library's own timeout arrives before
  // secure() would give up with 99.
  EXPECT_EQ(secure(id, true, g_pki->path("ca.pem"), "host.test", 10), uint32_t(NET_SSL_REJ_TIMEOUT));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the rejection came from the timer and not from an early failure;
  // the upper one leaves room for polling and a busy machine.
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 7.0);
  close(silent);
}

TEST_F(SocklibTls, ServerModeRequiresAndVerifiesTheClientCertificate) {
  static NetAddr any;
  any = addr("127.0.0.1:0", NET_PROTO_TCP);
  run([](FsmTask* t) { sockhandler_listen_req(t, kLib, 70, &any, nullptr); });
  ASSERT_TRUE(waitFor(NET_Connect_Cnf, 1));
  // The listener was bound to port 0, so the actual port is read from the local address in its
  // confirmation.
  int port = NetAddr_getPort(&received(NET_Connect_Cnf)[0].as<NET_CONNECT_CNF>().local);
  // Installed before the client starts, so that the accept indication cannot arrive without a
  // handler.
  setOnNet([](FsmTask* t) {
    if (t->signal != NET_Accept_Ind) return;
    const NET_ACCEPT_IND* ind = static_cast<const NET_ACCEPT_IND*>(fsm_msgData(t->msg));
    // The accepted socket gets dwLocal 71, apart from the listener's 70, and TLS is requested in
    // the same handler call.
    sockhandler_accept_res(t, kLib, ind->id.dwGlobal, 71, nullptr);
    std::string ca = g_pki->path("ca.pem"), key = g_pki->path("san.key"), cert = g_pki->path("san.pem");
    // The key and certificate are passed here, unlike in secure(), and the peer name is null, so
    // the client is judged by its chain to the test CA.
    sockhandler_ssl_req(t, kLib, ind->id.dwGlobal, true, ca.c_str(), nullptr, key.c_str(), cert.c_str(), nullptr,
                        nullptr);
  });
  testpki::Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cert",
                         g_pki->path("client.pem"), "-key", g_pki->path("client.key"), "-CAfile",
                         g_pki->path("ca.pem"), "-verify_return_error"});
  ASSERT_TRUE(waitFor(NET_Ssl_Cnf, 1)) << received(NET_Ssl_Rej).size();
  const NET_SSL_CNF cnf = received(NET_Ssl_Cnf)[0].as<NET_SSL_CNF>();
  EXPECT_EQ(cnf.verified, 1);
  // 71 ties the confirmation to the accepted connection rather than to the listener.
  EXPECT_EQ(cnf.id.dwLocal, 71u);
  // The client checks too: it verifies the server's chain against the same CA, and
  // -verify_return_error makes it abort on a failure.
  EXPECT_TRUE(client.waitFor("Verify return code: 0 (ok)")) << client.output();
  // s_client ends its session when its standard input reaches the end.
  client.closeInput();
}
