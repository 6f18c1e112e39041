// A CA, an intermediate and a leaf made by the openssl command; CRLs in a
// temporary cache folder.
#include "qmx/service/CertificateVerifier.h"

#include "LogCapture.h"
#include "qmx/service/X509Utils.h"
#include "win32/Revocation.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

class VerifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        QDir().mkpath(path("cache"));
        for (const char* ca : {"root", "inter", "fake"}) {
            QDir().mkpath(path(QString(ca) + "db"));
            write(QString(ca) + "db/index.txt", QByteArray());
            write(QString(ca) + "db/crlnumber", QByteArray("01\n"));
            write(QString(ca) + ".cnf",
                  QString("[ca]\ndefault_ca = d\n[d]\ndatabase = %1/index.txt\ncrlnumber = %1/crlnumber\n"
                          "default_md = sha256\ndefault_crl_days = 30\n[v3_ca]\nbasicConstraints = critical,CA:TRUE\n"
                          "keyUsage = keyCertSign,cRLSign\n")
                      .arg(path(QString(ca) + "db")));
        }
        ok = run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("root.key"), "-out",
                  path("root.pem"), "-subj", "/CN=Root", "-days", "30", "-config", path("root.cnf"), "-extensions",
                  "v3_ca"}) &&
             run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("inter.key"), "-out", path("inter.csr"),
                  "-subj", "/CN=Inter"}) &&
             run({"x509", "-req", "-in", path("inter.csr"), "-CA", path("root.pem"), "-CAkey", path("root.key"),
                  "-set_serial", "0x1001", "-days", "20", "-extfile", path("root.cnf"), "-extensions", "v3_ca",
                  "-out", path("inter.pem")}) &&
             run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out", path("leaf.csr"),
                  "-subj", "/CN=leaf"}) &&
             run({"x509", "-req", "-in", path("leaf.csr"), "-CA", path("inter.pem"), "-CAkey", path("inter.key"),
                  "-set_serial", "0x2002", "-days", "10", "-out", path("leaf.pem")}) &&
             // The root's CRL before and after revoking the intermediate; the intermediate's, empty.
             run({"ca", "-config", path("root.cnf"), "-gencrl", "-keyfile", path("root.key"), "-cert",
                  path("root.pem"), "-out", path("root-clean.crl")}) &&
             run({"ca", "-config", path("root.cnf"), "-revoke", path("inter.pem"), "-keyfile", path("root.key"),
                  "-cert", path("root.pem"), "-crl_reason", "keyCompromise"}) &&
             run({"ca", "-config", path("root.cnf"), "-gencrl", "-keyfile", path("root.key"), "-cert",
                  path("root.pem"), "-out", path("root-revoked.crl")}) &&
             run({"ca", "-config", path("inter.cnf"), "-gencrl", "-keyfile", path("inter.key"), "-cert",
                  path("inter.pem"), "-out", path("inter.crl")}) &&
             // Another key calling itself "Inter" revokes the leaf.
             run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("fake.key"), "-out",
                  path("fake.pem"), "-subj", "/CN=Inter", "-days", "30"}) &&
             run({"ca", "-config", path("fake.cnf"), "-revoke", path("leaf.pem"), "-keyfile", path("fake.key"),
                  "-cert", path("fake.pem"), "-crl_reason", "keyCompromise"}) &&
             run({"ca", "-config", path("fake.cnf"), "-gencrl", "-keyfile", path("fake.key"), "-cert",
                  path("fake.pem"), "-out", path("fake.crl")});
        win32::setCrlCacheFolder(path("cache").toStdString());
    }
    static void TearDownTestSuite() {
        win32::setCrlCacheFolder(std::string());
        delete dir;
    }
    void SetUp() override {
        ASSERT_TRUE(ok) << "openssl could not make the fixtures";
        qmxtest::resetLogging();
        for (const QString& f : QDir(path("cache")).entryList(QDir::Files)) QFile::remove(path("cache/" + f));
    }
    static QString path(const QString& n) { return dir->filePath(n); }
    static void write(const QString& n, const QByteArray& data) {
        QFile f(path(n));
        f.open(QIODevice::WriteOnly);
        f.write(data);
    }
    static void write(const QString& n, const QString& text) { write(n, text.toUtf8()); }
    static void cache(const char* crl) { QFile::copy(path(crl), path(QString("cache/") + crl)); }
    static QSslCertificate cert(const char* n) { return QSslCertificate::fromPath(path(n)).value(0); }
    static bool run(const QStringList& args) {
        QProcess p;
        p.start("openssl", args);
        return p.waitForFinished(60000) && p.exitCode() == 0;
    }
    static QStringList lines() {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    }
    bool verify(const QList<QSslCertificate>& chain) {
        std::unique_ptr<qmx::CertificateVerifier> v(qmx::createDefaultSystemCertificateVerifier());
        return v->verify(cert("leaf.pem"), chain);
    }
    static QTemporaryDir* dir;
    static bool ok;
};
QTemporaryDir* VerifierTest::dir = nullptr;
bool VerifierTest::ok = false;

TEST_F(VerifierTest, AllCrlsCachedAndClean) {
    cache("root-clean.crl");
    cache("inter.crl");
    EXPECT_TRUE(verify({cert("inter.pem"), cert("root.pem")}));
    EXPECT_TRUE(lines().isEmpty());
}

TEST_F(VerifierTest, RevokedIntermediateIsRefused) {
    cache("root-revoked.crl");
    cache("inter.crl");
    EXPECT_FALSE(verify({cert("inter.pem"), cert("root.pem")}));
    const QString fp = qmx::getFingerprint(cert("inter.pem"));
    EXPECT_EQ(lines(), (QStringList{"Client certificate verification. The certificate is revoked.",
                                    "Certificate (Fingerprint=" + fp + ") revoked. Reason code: 1"}));
}

TEST_F(VerifierTest, NoCachedDataAccepts) {
    EXPECT_TRUE(verify({cert("inter.pem"), cert("root.pem")}));
    EXPECT_EQ(lines(),
              (QStringList{"Client certificate verification. The revocation function was unable to check revocation "
                           "for the certificate.",
                           "Cannot check status of the certificate 1 in the chain. Fingerprint " +
                               qmx::getFingerprint(cert("leaf.pem"))}));
    // The leaf's CRL alone: the intermediate, second in the chain, has none.
    cache("inter.crl");
    EXPECT_TRUE(verify({cert("inter.pem"), cert("root.pem")}));
    EXPECT_TRUE(lines().last().startsWith("Cannot check status of the certificate 2 in the chain."));
}

TEST_F(VerifierTest, ForgedOrUnreadableCrlsCountAsNoData) {
    // A CRL naming the right issuer but signed by another key is not believed.
    cache("fake.crl");
    cache("root-clean.crl");
    write("cache/junk.crl", QByteArray("not a crl"));
    EXPECT_TRUE(verify({cert("inter.pem"), cert("root.pem")}));
    const QStringList l = lines();
    EXPECT_TRUE(l.contains("Unreadable revocation list ignored: " + path("cache/junk.crl")));
    EXPECT_TRUE(l.last().startsWith("Cannot check status of the certificate 1 in the chain.")) << l.last().toStdString();
    // With the real one beside it, the leaf passes.
    cache("inter.crl");
    EXPECT_TRUE(verify({cert("inter.pem"), cert("root.pem")}));
    EXPECT_EQ(lines(), QStringList{"Unreadable revocation list ignored: " + path("cache/junk.crl")});
}

TEST_F(VerifierTest, MissingCertificatesAreNotChecked) {
    EXPECT_TRUE(verify({QSslCertificate(), cert("root.pem")}));
    EXPECT_EQ(lines(), QStringList{"Cannot verify certificate, missing certificate in the certificate chain."});
    std::unique_ptr<qmx::CertificateVerifier> v(qmx::createDefaultSystemCertificateVerifier());
    EXPECT_TRUE(v->verify(QSslCertificate(), {}));
    EXPECT_EQ(lines().size(), 1);
    // An empty chain checks the peer alone.
    EXPECT_TRUE(verify({}));
    EXPECT_TRUE(lines().last().startsWith("Cannot check status of the certificate 1 in the chain."));
}

}  // namespace
