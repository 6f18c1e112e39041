// TLS of the link against the openssl command's own client and server, in a
// network namespace of the test's own.
#include "qmx/DynConf.h"
#include "qmx/MainEventLoop.h"
#include "qmx/Rpc.h"
#include "qmx/SslSocket.h"
#include "qmx/service/CertificateConfiguration.h"
#include "qmx/service/CertificateVerifier.h"

#include "LinkTestApp.h"
#include "PkiFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>

using namespace qmx;

namespace {

// Every logger at debug into the capture, so the socket's own lines show.
void captureAll(Logger& logger) { logger.configure("stdout;debug", qmxtest::captureFactory()); }

// A certificate, its key and the CA list from files.
class FilesConfiguration : public CertificateConfiguration {
public:
    FilesConfiguration(const QString& cert, const QString& key, const QString& ca) : _cert(cert), _key(key), _ca(ca) {}
    // A certificate file that yields nothing gives a null certificate here through value(0),
    // without an error. A key file that cannot be opened throws instead, and the exception is left
    // to whoever called configure.
    void configure(QSslConfiguration& c) override {
        c.setLocalCertificate(QSslCertificate::fromPath(_cert).value(0));
        QFile f(_key);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("no key file");
        c.setPrivateKey(QSslKey(&f, QSsl::Rsa));
        c.setCaCertificates(QSslCertificate::fromPath(_ca));
    }

private:
    QString _cert, _key, _ca;
};

// Fails while the identity is being set up; the text of the exception is looked for in the log by
// ConfigurationValidity.
class Throwing : public CertificateConfiguration {
public:
    void configure(QSslConfiguration&) override { throw std::runtime_error("identity gone"); }
};

// Gives a fixed answer in place of a real trust decision. The optional counter belongs to the test
// and is atomic, as the test thread reads it while the sockets work on the event-loop thread; with
// a null pointer nothing is counted.
class Verdict : public CertificateVerifier {
public:
    explicit Verdict(bool ok, std::atomic<int>* calls = nullptr) : _ok(ok), _calls(calls) {}
    bool verify(const QSslCertificate&, const QList<QSslCertificate>&) override {
        if (_calls) ++*_calls;
        return _ok;
    }

private:
    bool _ok;
    std::atomic<int>* _calls;
};

// openssl's server, stopped when the test is done with it.
struct ServerProcess : QProcess {
    // Waiting after the kill matters: the next server listens on the same port and can bind it
    // only once this process is gone.
    ~ServerProcess() override {
        kill();
        waitForFinished();
    }
};

// The certificates and the event-loop thread are made once per suite, and again for the derived
// suite, which inherits these static functions. The configuration file is written anew for each
// test, so a test that changes the setting does not affect the next one.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        linktest::app();
        pki = new qmxtest::Pki;
        // The chain stops at the first certificate that fails, and SetUp reports it. The leaves
        // are signed by "ca", so it has to come first. "expired" and "future" carry the server's
        // name and differ from it in their validity period, so a refusal of them is about time.
        made = pki->cert("ca", "/CN=Test CA", "", "ca", "20250101000000Z", "20400101000000Z") &&
               pki->cert("server", "/CN=qmx.example.test", "ca", "leaf") &&
               pki->cert("client", "/CN=client.example.test", "ca", "leaf") &&
               pki->cert("expired", "/CN=qmx.example.test", "ca", "leaf", "20200101000000Z", "20210101000000Z") &&
               pki->cert("future", "/CN=qmx.example.test", "ca", "leaf", "20390101000000Z", "20391231000000Z");
        for (const char* k : {"server", "client", "expired", "future"})
            ::chmod(QFile::encodeName(pki->path(QString(k) + ".key")).constData(), 0600);
        MainEventLoop::startThread();
    }
    static void TearDownTestSuite() {
        // The thread is stopped first, so nothing runs on it any more when the certificates' owner
        // is deleted.
        MainEventLoop::stopThread();
        delete pki;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with missing
        // certificates.
        ASSERT_TRUE(made) << qPrintable(pki->lastError());
        qmxtest::resetLogging();
        // Set after the reset and before setAllow, which already asks the repository for a logger.
        LoggerRepository::setConfigurator(captureAll);
        setAllow(false);
    }
    void TearDown() override { DynConf::shutdown(); }

    // Rewrites the configuration with the given setting and loads it again. The old one is shut
    // down first because DynConf is global to the process. The ASSERT at the end leaves just this
    // function: a caller goes on after a failed load, with the failure recorded.
    static void setAllow(bool allow) {
        DynConf::shutdown();
        pki->write("qmx.ini", QString("[Security]\nallow_not_yet_valid_certificates = %1\n"
                                      "[Identity]\ncertificate = file:server.pem\nprivate_key = file:server.key\n"
                                      "[Trust Store]\nMY_CA/certificate = file:ca.pem\n")
                                  .arg(allow ? "true" : "false"));
        ASSERT_EQ(DynConf::init(pki->path("qmx.ini"), LoggerRepository::getLogger("server.services")), 0);
    }

    // The name picks the certificate and its key, for example "client" gives client.pem and
    // client.key; the CA is the same for each name. The caller owns the returned configuration.
    static SslSocketConfiguration* files(const QString& name, CertificateVerifier* v) {
        return new SslSocketConfiguration(
            new FilesConfiguration(pki->path(name + ".pem"), pki->path(name + ".key"), pki->path("ca.pem")), v);
    }

    // `openssl s_server` with NAME's certificate, until the test ends.
    std::unique_ptr<ServerProcess> startServer(const QString& name, const QStringList& extra = {}) {
        // With "-naccept 1" the server ends after one connection, so a server is needed for each
        // dial. Its two output channels are merged so that error text shows up in the failure
        // message too.
        auto p = std::make_unique<ServerProcess>();
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start("openssl", QStringList{"s_server", "-accept", QString::number(kPort), "-cert",
                                        pki->path(name + ".pem"), "-key", pki->path(name + ".key"), "-CAfile",
                                        pki->path("ca.pem"), "-naccept", "1"} +
                                extra);
        // The output can arrive in pieces, so it is collected and searched as a whole. The server
        // prints ACCEPT once it listens, and dialling before that could be refused. The loop also
        // ends when the process exits or stays silent for ten seconds, which the check below then
        // reports.
        QByteArray seen;
        while (!seen.contains("ACCEPT") && p->waitForReadyRead(10000)) seen += p->readAll();
        EXPECT_TRUE(seen.contains("ACCEPT")) << seen.constData();
        return p;
    }

    // Connects a client IPC of `config` to the local s_server; true when ready.
    bool dial(const BaseSocketConfiguration& config) {
        auto* ipc = new ClientTcpIpc(config);
        ipc->connect(QHostAddress(QStringLiteral("127.0.0.1")), kPort);
        // The result of the wait is not used: a refused link and a time-out both show as not ready
        // in the next line. The state has to be read before deleteNow, as the IPC is gone
        // afterwards.
        ipc->waitReady(10000);
        const bool ready = ipc->isReady();
        EXPECT_TRUE(ipc->deleteNow());
        return ready;
    }

    static bool logged(const QString& text) { return linktest::logged(text); }

    // Waits for a line the server side writes once the client is gone.
    static bool waitLogged(const QString& text) {
        QElapsedTimer t;
        t.start();
        while (!logged(text) && t.elapsed() < 10000) QThread::msleep(20);
        // Asked once more, so that a line written during the last sleep still counts.
        return logged(text);
    }

    // Shared by openssl's server and the listener of TlsServerTest, so the two cannot run
    // together. EndPointsAskTheVerifier takes the next port because that listener is up at the
    // same time.
    static constexpr int kPort = 4433;
    static qmxtest::Pki* pki;
    static bool made;
};
qmxtest::Pki* TlsTest::pki = nullptr;
bool TlsTest::made = false;

// The two exceptions are independent: loopback excuses the wrong host name (22), the setting
// excuses a certificate that is not valid yet (5). An expired certificate (6) is excused by
// neither and is logged in each of the four cases. The result keeps the order of the input, which
// the list comparison relies on.
TEST_F(TlsTest, OverlookedErrorsTable) {
    const QList<QSslError> errors{QSslError(QSslError::HostNameMismatch), QSslError(QSslError::CertificateExpired),
                                  QSslError(QSslError::CertificateNotYetValid)};
    struct Case {
        bool loopback, allow;
        QList<QSslError::SslError> ignored;
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false, {QSslError::HostNameMismatch}},
        {false, true, {QSslError::CertificateNotYetValid}},
        {true, true, {QSslError::HostNameMismatch, QSslError::CertificateNotYetValid}},
    };
    const Logger& logger = LoggerRepository::getLogger("client.ipc");
    for (const Case& c : cases) {
        setAllow(c.allow);
        // Empties the capture after the setting was loaded, so the lines checked below come from
        // this case.
        qmxtest::CaptureBackend::take();
        QList<QSslError::SslError> got;
        for (const QSslError& e : getIgnoredSslErrors(errors, logger, c.loopback)) got << e.error();
        EXPECT_EQ(got, c.ignored) << c.loopback << c.allow;
        EXPECT_TRUE(logged("SSL error 6 (" + QSslError(QSslError::CertificateExpired).errorString() + ")"));
        EXPECT_EQ(logged("Ignoring SSL error 22 ("), c.loopback);
    }
}

TEST_F(TlsTest, ClientAgainstOpensslServer) {
    struct Case {
        const char* server;
        bool allowNotYetValid;
        bool ready;
        const char* line;
    };
    // "future" is dialled twice: it fails with error 5 while the setting is off and is let through
    // with the same error logged as ignored when it is on. The host name mismatch occurs in each
    // row, so a row that fails does so because of the validity period.
    const Case cases[] = {
        // The certificate names qmx.example.test, we dial 127.0.0.1: overlooked on loopback only.
        {"server", false, true, "Ignoring SSL error 22"},
        {"expired", false, false, "SSL error 6 ("},
        {"future", false, false, "SSL error 5 ("},
        {"future", true, true, "Ignoring SSL error 5"},
    };
    for (const Case& c : cases) {
        setAllow(c.allowNotYetValid);
        qmxtest::CaptureBackend::take();
        auto server = startServer(c.server);
        std::unique_ptr<SslSocketConfiguration> config(files("client", new Verdict(true)));
        // The client's own certificate must be in order, or a failed dial would say nothing about
        // the server's.
        ASSERT_TRUE(config->isValid());
        EXPECT_EQ(dial(*config), c.ready) << c.server;
        EXPECT_TRUE(logged(c.line)) << c.server << " missing: " << c.line;
    }
}

TEST_F(TlsTest, VerifierRefusalClosesTheClient) {
    auto server = startServer("server");
    std::atomic<int> calls{0};
    std::unique_ptr<SslSocketConfiguration> config(files("client", new Verdict(false, &calls)));
    EXPECT_FALSE(dial(*config));
    // dial has deleted the IPC by now, so the count is final. One call shows that the handshake
    // got as far as the verifier and that the refusal came from its verdict.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(logged("The peer certificate is not trusted"));
    EXPECT_FALSE(logged("SSL connection established"));
}

TEST_F(TlsTest, TlsOneOneIsRefused) {
    // The security level is lowered because current OpenSSL does not complete TLS 1.1 at its
    // default level. Without it the server could fail by itself and the test would pass without
    // trying the client's own limit.
    auto server = startServer("server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    std::unique_ptr<SslSocketConfiguration> config(files("client", new Verdict(true)));
    EXPECT_FALSE(dial(*config));
}

TEST_F(TlsTest, ConfigurationValidity) {
    std::unique_ptr<SslSocketConfiguration> broken(new SslSocketConfiguration(new Throwing, new Verdict(true)));
    // The exception thrown by configure does not leave the constructor: it is logged, and the
    // object stays usable but invalid.
    EXPECT_FALSE(broken->isValid());
    EXPECT_TRUE(logged("Cannot setup SSL configuration: identity gone"));
    EXPECT_FALSE(logged("Cannot open local certificate file."));  // the flag is checked first

    // Here the period of the local certificate is checked, before there is a peer at all. Such a
    // configuration can be built, and isValid says no and logs the reason.
    std::unique_ptr<SslSocketConfiguration> expired(files("expired", new Verdict(true)));
    EXPECT_FALSE(expired->isValid());
    EXPECT_TRUE(logged("Local certificate has expired (since "));

    std::unique_ptr<SslSocketConfiguration> future(files("future", new Verdict(true)));
    EXPECT_FALSE(future->isValid());
    EXPECT_TRUE(logged("Local certificate is not valid yet (valid from "));
    // The same object turns valid without being built again, so isValid reads the setting at the
    // time of the call.
    setAllow(true);
    EXPECT_TRUE(future->isValid());

    // Built without files from the test: the certificate, key and CA come from the Identity and
    // Trust Store sections that setAllow wrote.
    std::unique_ptr<BaseSocketConfiguration> fromIdentity(BaseSocketConfiguration::create());
    EXPECT_TRUE(fromIdentity->isValid());
}

// The server set up from the service's identity, as openssl's client sees it.
class TlsServerTest : public TlsTest {
protected:
    void SetUp() override {
        // Has to run first: it loads the configuration from which the default constructor below
        // takes the server's identity.
        TlsTest::SetUp();
        ::setenv("TOLQ_CRL_CACHE", pki->path("crl-cache").toLocal8Bit().constData(), 1);
        config.reset(new SslSocketConfiguration());
        ASSERT_TRUE(config->isValid());
        // Made and set listening on the event-loop thread, because a QTcpServer is served by the
        // event loop of the thread it lives in.
        server = Runner::call<QTcpServer*>([this]() -> QTcpServer* {
            QTcpServer* s = config->createServer(LoggerRepository::getLogger("server.ipc"));
            s->listen(QHostAddress(QStringLiteral("127.0.0.1")), kPort);
            return s;
        });
        ASSERT_TRUE(server->isListening());
    }
    void TearDown() override {
        // The server must be deleted on the thread it lives in, and before the base class shuts
        // the configuration down. If SetUp stopped early the pointer is still null and the delete
        // does nothing. The returned 0 merely gives the call a value to wait for.
        Runner::call<int>([this]() {
            delete server;
            return 0;
        });
        TlsTest::TearDown();
    }
    // Runs openssl's client to the end; its exit code and output.
    static std::pair<int, QByteArray> sClient(const QStringList& extra) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("openssl", QStringList{"s_client", "-connect", QString("127.0.0.1:%1").arg(kPort),
                                       "-verify_return_error", "-CAfile", pki->path("ca.pem")} +
                               extra);
        // Closing its input makes s_client leave after the handshake instead of waiting for text
        // to send, which would use up the whole time-out.
        p.closeWriteChannel();
        p.waitForFinished(20000);
        // A crash is turned into -1, so it cannot be taken for a successful exit code.
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
    }

    std::unique_ptr<SslSocketConfiguration> config;
    QTcpServer* server = nullptr;
};

TEST_F(TlsServerTest, OpensslClientAcceptsTheIdentity) {
    const auto [code, out] = sClient({"-cert", pki->path("client.pem"), "-key", pki->path("client.key")});
    EXPECT_EQ(code, 0) << out.constData();
    EXPECT_TRUE(out.contains("Verify return code: 0 (ok)")) << out.constData();
    EXPECT_TRUE(out.contains("subject=CN = qmx.example.test")) << out.constData();
    // openssl may finish before the event-loop thread has written its line, hence the wait.
    EXPECT_TRUE(waitLogged("SSL connection established"));
}

TEST_F(TlsServerTest, RefusedClients) {
    // Without a certificate of its own (under TLS 1.3 the client learns it only
    // after its side finished), and speaking TLS 1.1 only: no link.
    sClient({});
    EXPECT_NE(sClient({"-cert", pki->path("client.pem"), "-key", pki->path("client.key"), "-tls1_1", "-cipher",
                       "DEFAULT@SECLEVEL=0"})
                  .first,
              0);
    // The server's own certificate: the handshake passes, then the link is closed.
    sClient({"-cert", pki->path("server.pem"), "-key", pki->path("server.key")});
    EXPECT_TRUE(waitLogged("A client cannot connect using the same SSL certificate as the server"));
    // Asked last, after the wait for the third client's line, so it covers the three attempts
    // together.
    EXPECT_FALSE(logged("SSL connection established"));
}

// The owner of server end points made by the configuration: it hears the two
// signals the configuration wires to it.
class EndPointOwner : public QObject {
    Q_OBJECT
public:
    // Raised on the event-loop thread and read by the test thread, hence atomic.
    std::atomic<int> encrypted{0}, aborted{0};
signals:
    void connectionEncrypted();
    void connectionAborted();
};

// A plain listener that hands each connection to the configuration's end point.
class EndPointServer : public QTcpServer {
public:
    EndPointServer(const SslSocketConfiguration& c, EndPointOwner& o) : _c(c), _o(o) {}

protected:
    // Replaces the default handling, which would make a plain QTcpSocket. The socket is given its
    // parent before encryption starts, so it already belongs to the listener when the first signal
    // can arrive, and deleting the listener deletes it too.
    void incomingConnection(qintptr descriptor) override {
        QSslSocket* s = _c.createServerEndPointSocket(descriptor, &_o, LoggerRepository::getLogger("server.ipc"));
        s->setParent(this);
        _c.startServerEndPointEncryption(s);
    }

private:
    // Held by reference: the configuration and the owner must both outlive the listener.
    const SslSocketConfiguration& _c;
    EndPointOwner& _o;
};

// Runs the same client twice, once with a verifier that accepts and once with one that refuses. In
// both rounds the verifier is asked exactly once; acceptance shows as one encrypted signal,
// refusal as an abort without one.
TEST_F(TlsServerTest, EndPointsAskTheVerifier) {
    for (bool trusted : {true, false}) {
        qmxtest::CaptureBackend::take();
        std::atomic<int> calls{0};
        std::unique_ptr<SslSocketConfiguration> c(files("server", new Verdict(trusted, &calls)));
        // The owner lives where the sockets live: the event-loop thread.
        EndPointOwner owner;
        // The inner call returns the event-loop thread itself, as it runs there. The move is made
        // from the test thread, where the owner was created: Qt lets an object be pushed to
        // another thread but not pulled from one.
        owner.moveToThread(Runner::call<QThread*>([]() { return QThread::currentThread(); }));
        // Connected without a context object, so the lambda runs directly on the thread that emits
        // the signal and needs no event delivery.
        QObject::connect(&owner, &EndPointOwner::connectionEncrypted, [&owner]() { ++owner.encrypted; });
        QObject::connect(&owner, &EndPointOwner::connectionAborted, [&owner]() { ++owner.aborted; });
        EndPointServer* s = Runner::call<EndPointServer*>([&]() {
            auto* e = new EndPointServer(*c, owner);
            e->listen(QHostAddress(QStringLiteral("127.0.0.1")), kPort + 1);
            return e;
        });
        ASSERT_TRUE(s->isListening());
        QProcess p;
        p.start("openssl", {"s_client", "-connect", QString("127.0.0.1:%1").arg(kPort + 1), "-CAfile",
                            pki->path("ca.pem"), "-cert", pki->path("client.pem"), "-key", pki->path("client.key")});
        p.closeWriteChannel();
        p.waitForFinished(20000);
        QElapsedTimer t;
        t.start();
        // The client's leaving counts as an abort too; a refusal shows as an abort only.
        while ((trusted ? owner.encrypted.load() : owner.aborted.load()) == 0 && t.elapsed() < 10000)
            QThread::msleep(20);
        EXPECT_EQ(owner.encrypted.load(), trusted ? 1 : 0);
        if (!trusted) {
            EXPECT_GE(owner.aborted.load(), 1);
        }
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(logged("The peer certificate is not trusted"), !trusted);
        // Deleting the listener takes its sockets along, and signals sent while they close still
        // find the owner alive. The owner then gives up its thread, which must happen on that
        // thread, so that it may be destroyed on the test thread at the end of the round.
        Runner::call<int>([s, &owner]() {
            delete s;
            owner.moveToThread(nullptr);
            return 0;
        });
    }
}

}  // namespace

#include "TlsTest.moc"
