// The service's TLS server with the system verifier, as openssl's client meets
// it: a CA, a good and a revoked client certificate and the CA's CRL, all made
// with the openssl command; the CRL sits in the cache folder, the CA in the
// machine's "Root" store where a case needs it.
#include "qmx/SslSocket.h"
#include "qmx/service/CertificateConfiguration.h"
#include "qmx/service/CertificateVerifier.h"
#include "qmx/service/X509Utils.h"

#include "LogCapture.h"
#include "PkiFixture.h"
#include "win32/CertStore.h"
#include "win32/Revocation.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSslKey>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

namespace {

// Bounds a fault only: each wait ends as soon as its outcome is known.
constexpr int kWaitMs = 120000;

// Made on the first call and never deleted. QCoreApplication keeps references to argc and argv, so
// both are static and stay valid as long as the object does.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "grenfa_tls_revocation_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

// Gives the server its certificate, key and CA from the fixture's files. It keeps only a reference
// to the Pki, so the suite must not delete that while a configuration is in use. A certificate
// file that yields nothing gives a null certificate through value(0), while a key file that can't
// be opened throws.
class FilesConfiguration : public qmx::CertificateConfiguration {
public:
    explicit FilesConfiguration(const qmxtest::Pki& pki) : _pki(pki) {}
    void configure(QSslConfiguration& c) override {
        c.setLocalCertificate(QSslCertificate::fromPath(_pki.path("server.pem")).value(0));
        QFile f(_pki.path("server.key"));
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("no key file");
        c.setPrivateKey(QSslKey(&f, QSsl::Rsa));
        c.setCaCertificates(QSslCertificate::fromPath(_pki.path("ca.pem")));
    }

private:
    const qmxtest::Pki& _pki;
};

class TlsRevocationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The application object has to exist before the tests use sockets and pump events.
        app();
        pki = new qmxtest::Pki;
        // The order matters, and the chain stops at the first step that fails. The CA comes first
        // because it signs the others. The revocation is recorded before -gencrl, so that the list
        // names the revoked certificate, and the cache folder is made before the CRL is written
        // into it. SetUp turns a false result into a failure with the fixture's last error.
        made = pki->cert("ca", "/CN=Revoking CA", "", "ca") && pki->cert("server", "/CN=service.test", "ca", "leaf") &&
               pki->cert("good", "/CN=good client", "ca", "leaf") &&
               pki->cert("revoked", "/CN=revoked client", "ca", "leaf") &&
               pki->run({"ca", "-config", pki->path("ca.cnf"), "-revoke", pki->path("revoked.pem"), "-keyfile",
                         pki->path("ca.key"), "-cert", pki->path("ca.pem"), "-crl_reason", "keyCompromise"}) &&
               QDir().mkpath(pki->path("cache")) &&
               pki->run({"ca", "-config", pki->path("ca.cnf"), "-gencrl", "-crldays", "30", "-keyfile",
                         pki->path("ca.key"), "-cert", pki->path("ca.pem"), "-out", pki->path("cache/ca.crl")});
        for (const char* k : {"server", "good", "revoked"})
            ::chmod(QFile::encodeName(pki->path(QString(k) + ".key")).constData(), 0600);
        // Both folders are set once for the suite. The CRL stays in place for all cases, while the
        // stores folder is emptied by SetUp and filled only by the cases that need it.
        win32::setCrlCacheFolder(pki->path("cache").toStdString());
        win32::certstore::setRootFolder(pki->path("stores").toStdString());
    }
    static void TearDownTestSuite() {
        win32::setCrlCacheFolder(std::string());
        win32::certstore::setRootFolder(std::string());
        delete pki;
    }
    // Also called by the test for each of its cases. Removing the stores keeps a CA that one case
    // put into Root from helping the next, and the log reset keeps old lines out of the outcome.
    void SetUp() override {
        ASSERT_TRUE(made) << qPrintable(pki->lastError());
        qmxtest::resetLogging();
        QDir(pki->path("stores")).removeRecursively();
    }

    // What the server saw of one client: how often encryption was reached, how often the
    // connection ended as closed, and the messages logged meanwhile.
    struct Outcome {
        int encrypted = 0;
        int closed = 0;
        QStringList lines;
    };

    // One client through openssl's s_client against a fresh server; waits until
    // the server has either let it in or closed it.
    Outcome connectClient(const QStringList& clientArgs) {
        Outcome out;
        qmx::SslSocketConfiguration config(new FilesConfiguration(*pki), qmx::createDefaultSystemCertificateVerifier());
        EXPECT_TRUE(config.isValid());
        const qmx::Logger& logger = qmx::LoggerRepository::getLogger("server.ipc");
        std::unique_ptr<QTcpServer> server(config.createServer(logger));
        // Port 0 lets the system pick a free port; serverPort() below tells the client which one
        // it got.
        EXPECT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        bool decided = false;
        QObject::connect(static_cast<qmx::TcpServer*>(server.get()), &qmx::TcpServer::newClient, [&](QTcpSocket* s) {
            auto* socket = static_cast<qmx::CustomSslSocket*>(s);
            QObject::connect(socket, &qmx::CustomSslSocket::connectionEncrypted, [&]() {
                ++out.encrypted;
                decided = true;
            });
            QObject::connect(socket, &QAbstractSocket::errorOccurred, [&, socket](QAbstractSocket::SocketError e) {
                // Only a closed connection that has also reached the unconnected state counts as
                // closed. Another error still ends the wait but leaves the count at 0, so a case
                // that expects a refusal fails instead of passing on an unrelated fault.
                if (e == QAbstractSocket::RemoteHostClosedError && socket->state() == QAbstractSocket::UnconnectedState)
                    ++out.closed;
                decided = true;
            });
        });
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start("openssl", QStringList{"s_client", "-connect", QString("127.0.0.1:%1").arg(server->serverPort()),
                                            "-CAfile", pki->path("ca.pem")} +
                                    clientArgs);
        // The server lives in this thread, so its signals arrive only while events are processed
        // here. A blocking wait for the client would stall the handshake. Each pass takes at most
        // about 20 ms before the deadline is looked at again.
        QDeadlineTimer deadline(kWaitMs);
        while (!decided && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(decided) << "the server never judged the client";
        // s_client reads its standard input and ends the connection at end of file, so an admitted
        // client exits too and the wait below can finish.
        client.closeWriteChannel();
        client.waitForFinished(kWaitMs);
        for (const auto& c : qmxtest::CaptureBackend::take()) out.lines << c.message;
        return out;
    }

    static qmxtest::Pki* pki;
    static bool made;
};
qmxtest::Pki* TlsRevocationTest::pki = nullptr;
bool TlsRevocationTest::made = false;

TEST_F(TlsRevocationTest, RevokedClientsAreClosedGoodOnesLetIn) {
    // The two flags say how the verifier can come by the issuer: from the client's handshake or
    // from the machine's Root store. Each row sets just one of them, so each source is tested
    // alone.
    struct Case {
        const char* what;
        const char* cert;
        bool sendsCa;
        bool caInRootStore;
        bool admitted;
    };
    const Case cases[] = {
        {"good client sending its CA", "good", true, false, true},
        {"good client alone, the CA in Root", "good", false, true, true},
        {"revoked client sending its CA", "revoked", true, false, false},
        {"revoked client alone, the CA in Root", "revoked", false, true, false},
    };
    // Code 1 is keyCompromise, the reason given to -revoke in the suite's setup. The line is
    // compared whole, so the fingerprint must be that of the revoked client.
    const QString revokedLine =
        "Certificate (Fingerprint=" + qmx::getFingerprint(QSslCertificate::fromPath(pki->path("revoked.pem")).value(0)) +
        ") revoked. Reason code: 1";
    for (const Case& c : cases) {
        // The framework calls SetUp once per test, not once per row, so each row asks for its own
        // clean start.
        SetUp();
        if (c.caInRootStore) {
            QDir().mkpath(pki->path("stores/Root"));
            QFile::copy(pki->path("ca.pem"), pki->path("stores/Root/ca.pem"));
        }
        QStringList args{"-cert", pki->path(QString(c.cert) + ".pem"), "-key", pki->path(QString(c.cert) + ".key")};
        if (c.sendsCa) args << "-cert_chain" << pki->path("ca.pem");
        const Outcome o = connectClient(args);
        // An admitted client must give encrypted 1, closed 0 and neither log line; a refused one
        // gives 0, 1 and both lines. Checking the revocation line as well shows that the refusal
        // came from the CRL and not from some other trust failure.
        EXPECT_EQ(o.encrypted, c.admitted ? 1 : 0) << c.what;
        EXPECT_EQ(o.closed, c.admitted ? 0 : 1) << c.what;
        EXPECT_EQ(o.lines.contains("The peer certificate is not trusted"), !c.admitted)
            << c.what << ": " << o.lines.join(" | ").toStdString();
        EXPECT_EQ(o.lines.contains(revokedLine), !c.admitted) << c.what;
    }
}

}  // namespace
