// A CA, an intermediate and a leaf made by the openssl command; CRLs in a
// temporary cache folder; the machine's "Root" and "CA" stores in another.
#include "qmx/service/CertificateVerifier.h"

#include "LogCapture.h"
#include "qmx/service/X509Utils.h"
#include "win32/CertStore.h"
#include "win32/Revocation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/x509.h>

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
             // The intermediate's CRLs: an old clean one, a clean one (number 2), then
             // one with the leaf revoked (number 3, made in the same second or later).
             run({"ca", "-config", path("inter.cnf"), "-gencrl", "-keyfile", path("inter.key"), "-cert",
                  path("inter.pem"), "-crl_lastupdate", stamp(-5400), "-out", path("inter-old.crl")}) &&
             run({"ca", "-config", path("inter.cnf"), "-gencrl", "-keyfile", path("inter.key"), "-cert",
                  path("inter.pem"), "-out", path("inter.crl")}) &&
             run({"ca", "-config", path("inter.cnf"), "-revoke", path("leaf.pem"), "-keyfile", path("inter.key"),
                  "-cert", path("inter.pem"), "-crl_reason", "keyCompromise"}) &&
             run({"ca", "-config", path("inter.cnf"), "-gencrl", "-keyfile", path("inter.key"), "-cert",
                  path("inter.pem"), "-out", path("inter-revoked.crl")}) &&
             // One listing the leaf that was due an hour ago.
             run({"ca", "-config", path("inter.cnf"), "-gencrl", "-keyfile", path("inter.key"), "-cert",
                  path("inter.pem"), "-crl_lastupdate", stamp(-7200), "-crl_nextupdate", stamp(-3600), "-out",
                  path("inter-expired.crl")}) &&
             // Another key calling itself "Inter" revokes the leaf.
             run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("fake.key"), "-out",
                  path("fake.pem"), "-subj", "/CN=Inter", "-days", "30"}) &&
             run({"ca", "-config", path("fake.cnf"), "-revoke", path("leaf.pem"), "-keyfile", path("fake.key"),
                  "-cert", path("fake.pem"), "-crl_reason", "keyCompromise"}) &&
             run({"ca", "-config", path("fake.cnf"), "-gencrl", "-keyfile", path("fake.key"), "-cert",
                  path("fake.pem"), "-out", path("fake.crl")});
        win32::setCrlCacheFolder(path("cache").toStdString());
        win32::certstore::setRootFolder(path("stores").toStdString());
    }
    static void TearDownTestSuite() {
        win32::setCrlCacheFolder(std::string());
        win32::certstore::setRootFolder(std::string());
        delete dir;
    }
    void SetUp() override {
        ASSERT_TRUE(ok) << "openssl could not make the fixtures";
        qmxtest::resetLogging();
        for (const QString& f : QDir(path("cache")).entryList(QDir::Files)) QFile::remove(path("cache/" + f));
        QDir(path("stores")).removeRecursively();
    }
    // A UTC time that many seconds from now, as openssl takes it.
    static QString stamp(int seconds) {
        return QDateTime::currentDateTimeUtc().addSecs(seconds).toString("yyyyMMddHHmmss") + "Z";
    }
    // Puts a certificate into one of the machine's stores ("Root", "CA").
    static void store(const char* storeName, const char* certFile) {
        QDir().mkpath(path(QString("stores/") + storeName));
        QFile::copy(path(certFile), path(QString("stores/") + storeName + "/" + certFile));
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

// Peers seldom send their root, and some send no chain at all: the issuer is
// found in the machine's stores as the chain engine finds it.
TEST_F(VerifierTest, IssuersComeFromTheMachinesStoresToo) {
    struct Case {
        const char* what;
        QList<QSslCertificate> chain;
        QStringList stores;  // "Root:root.pem", "CA:inter.pem"
        QStringList crls;
        bool accepted;
        QString lastLine;  // empty: no line at all
    };
    const QString leafFp = qmx::getFingerprint(cert("leaf.pem"));
    const QString interFp = qmx::getFingerprint(cert("inter.pem"));
    const QString revokedLeaf = "Certificate (Fingerprint=" + leafFp + ") revoked. Reason code: 1";
    const Case cases[] = {
        {"revoked leaf alone, its issuer in CA", {}, {"CA:inter.pem"}, {"inter-revoked.crl"}, false, revokedLeaf},
        {"revoked leaf alone, its issuer in the trust list", {}, {"Trust:inter.pem"}, {"inter-revoked.crl"}, false,
         revokedLeaf},
        {"revoked leaf alone, no store knows its issuer", {}, {}, {"inter-revoked.crl"}, true,
         "Cannot check status of the certificate 1 in the chain. Fingerprint " + leafFp},
        {"clean leaf alone, its issuer in CA", {}, {"CA:inter.pem"}, {"inter.crl"}, true, QString()},
        {"revoked intermediate, the root in Root only", {cert("inter.pem")}, {"Root:root.pem"},
         {"inter.crl", "root-revoked.crl"}, false,
         "Certificate (Fingerprint=" + interFp + ") revoked. Reason code: 1"},
        {"clean intermediate, the root in Root only", {cert("inter.pem")}, {"Root:root.pem"},
         {"inter.crl", "root-clean.crl"}, true, QString()},
        {"revoked intermediate, its issuer in CA only", {cert("inter.pem")}, {"CA:root.pem"},
         {"inter.crl", "root-revoked.crl"}, false,
         "Certificate (Fingerprint=" + interFp + ") revoked. Reason code: 1"},
        // A store certificate with the issuer's name but another key signs nothing it is shown.
        {"forged issuer in CA", {}, {"CA:fake.pem"}, {"fake.crl"}, true,
         "Cannot check status of the certificate 1 in the chain. Fingerprint " + leafFp},
    };
    // The system's trust list is a hashed folder, named as the TLS library names it.
    QDir(path("trust")).removeRecursively();
    QDir().mkpath(path("trust"));
    const QByteArray trustEnv = X509_get_default_cert_dir_env();
    const QByteArray trustBefore = qgetenv(trustEnv.constData());
    qputenv(trustEnv.constData(), QFile::encodeName(path("trust")));
    for (const Case& c : cases) {
        SetUp();
        for (const QString& s : c.stores) {
            if (s.startsWith("Trust:")) {
                QFile::copy(path(s.mid(6)), path("trust/" + s.mid(6)));
                ASSERT_TRUE(run({"rehash", path("trust")}));
            } else {
                store(s.section(':', 0, 0).toLatin1(), s.section(':', 1).toLatin1());
            }
        }
        for (const QString& crl : c.crls) cache(crl.toLatin1());
        EXPECT_EQ(verify(c.chain), c.accepted) << c.what;
        for (const QString& f : QDir(path("trust")).entryList(QDir::Files | QDir::System)) QFile::remove(path("trust/" + f));
        const QStringList l = lines();
        if (c.lastLine.isEmpty())
            EXPECT_TRUE(l.isEmpty()) << c.what << ": " << l.join('|').toStdString();
        else
            EXPECT_EQ(l.value(l.size() - 1), c.lastLine) << c.what;
    }
    if (trustBefore.isNull())
        qunsetenv(trustEnv.constData());
    else
        qputenv(trustEnv.constData(), trustBefore);
}

// Of two current CRLs of one issuer, the newest answers, whatever their names.
TEST_F(VerifierTest, TheNewestCrlOfAnIssuerDecides) {
    struct Case {
        const char* what;
        const char* first;   // named "a-...", read first
        const char* second;  // named "z-...", read last
        bool accepted;
    };
    const Case cases[] = {
        {"newer first", "inter-revoked.crl", "inter-old.crl", false},
        {"newer last", "inter-old.crl", "inter-revoked.crl", false},
        // The clean CRL was made just before, perhaps in the same second: its number is lower.
        {"clean one read last", "inter-revoked.crl", "inter.crl", false},
        {"clean one read first", "inter.crl", "inter-revoked.crl", false},
    };
    for (const Case& c : cases) {
        SetUp();
        QFile::copy(path(c.first), path("cache/a-crl.pem"));
        QFile::copy(path(c.second), path("cache/z-crl.pem"));
        EXPECT_EQ(verify({cert("inter.pem"), cert("root.pem")}), c.accepted) << c.what;
    }
}

// A CRL past its next update says nothing, even when it lists the certificate.
TEST_F(VerifierTest, AnExpiredCrlCountsForNothing) {
    cache("inter-expired.crl");
    EXPECT_TRUE(verify({cert("inter.pem"), cert("root.pem")}));
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 1) << l.join('|').toStdString();
    EXPECT_TRUE(l[0].startsWith("Client certificate verification. ")) << l[0].toStdString();
    // Beside a current one, the current one answers.
    cache("inter-revoked.crl");
    EXPECT_FALSE(verify({cert("inter.pem"), cert("root.pem")}));
}

}  // namespace
