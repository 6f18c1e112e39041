// The machine's certificate stores, the trust store section and the service
// identity, over certificates made by the openssl command.
#include "qmx/DynConf.h"
#include "qmx/service/CertStore.h"
#include "qmx/service/Identity.h"
#include "qmx/service/TrustStore.h"
#include "qmx/service/X509Utils.h"

#include "LogCapture.h"
#include "PkiFixture.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

using namespace qmx;

namespace {

// Test fixture over two kinds of state. The generated certificates are costly and read by every
// test, so they are made once for the suite, while the store folder belongs to the fixture object
// and so starts empty in each test. The store root, the domain variable and DynConf are
// process-wide, so SetUp and TearDown set and clear them around each test.
class IdentityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new qmxtest::Pki;
        const QString dc = "/DC=test/DC=example/DC=corp";
        // The && chain stops at the first command that fails, so later certificates may not exist;
        // the result is kept and reported by SetUp. The two Corp CA certificates share one subject
        // and differ in start date, 2025 against 2026, which is what the newest-CA test selects
        // on. machine and noclient are issued by ca_new, server by ca, so server never chains to
        // ca_new.
        made = pki->cert("ca", dc + "/CN=Corp CA", "", "ca", "20250101000000Z", "20400101000000Z") &&
               pki->cert("ca_new", dc + "/CN=Corp CA", "", "ca", "20260101000000Z", "20400101000000Z") &&
               pki->cert("other_ca", "/DC=elsewhere/CN=Other CA", "", "ca") &&
               pki->cert("machine", "/CN=host.corp.example.test", "ca_new", "machine") &&
               pki->cert("noclient", "/CN=noclient.corp.example.test", "ca_new", "noclient") &&
               pki->cert("server", "/CN=qmx.example.test", "ca", "leaf") &&
               pki->cert("expired_ca", "/CN=Expired CA", "", "ca", "20200101000000Z", "20210101000000Z") &&
               pki->key("dsa", "dsa") && pki->cert("dsa", "/CN=dsa.example.test", "ca", "leaf") &&
               pki->write("junk.pem", "not a certificate\n");
        ::chmod(QFile::encodeName(pki->path("server.key")).constData(), 0600);
        ::chmod(QFile::encodeName(pki->path("dsa.key")).constData(), 0600);
    }
    static void TearDownTestSuite() { delete pki; }

    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs on a half-made set
        // of certificates.
        ASSERT_TRUE(made) << qPrintable(pki->lastError());
        qmxtest::resetLogging();
        ASSERT_TRUE(stores.isValid());
        // From here a system store named CA, My or Root is the subfolder of that name under the
        // temporary directory, which is where install() puts its files.
        win32::certstore::setRootFolder(stores.path().toStdString());
        ::setenv("TOLQ_DNS_DOMAIN", "corp.example.test", 1);
    }
    void TearDown() override {
        // Configuration is global, so it is dropped here lest the next test see this one's
        // sections. conf() also shuts down before it loads, so a test may call it several times.
        DynConf::shutdown();
        win32::certstore::setRootFolder(std::string());
        ::unsetenv("TOLQ_DNS_DOMAIN");
    }

    // Puts NAME.pem (and its key when `withKey`) into a system store.
    void install(const QString& store, const QString& name, bool withKey = false, bool exportable = true) {
        // QFile::copy does not overwrite, so installing the same name twice into one store within
        // a test fails the assertion below. That assertion returns from this helper only; the
        // calling test goes on.
        QDir(stores.path()).mkpath(store);
        const QString dir = stores.path() + "/" + store + "/";
        ASSERT_TRUE(QFile::copy(pki->path(name + ".pem"), dir + name + ".pem"));
        if (withKey) {
            ASSERT_TRUE(QFile::copy(pki->path(name + ".key"), dir + name + ".key"));
        }
        // An empty marker file beside the certificate flags its key as not exportable. Opening for
        // writing is enough to create it, and the temporary QFile closes it at once.
        if (!exportable) QFile(dir + name + ".noexport").open(QIODevice::WriteOnly);
    }

    // The configuration file beside the fixtures, with the given text.
    void conf(const QString& text) {
        // The file sits in the same folder as the generated certificates, so an entry such as
        // file:ca.pem can name them without a path. The old file is removed first, and the
        // shutdown makes init() load the new text rather than keep the earlier configuration.
        const QString file = pki->path("qmx.ini");
        QFile::remove(file);
        ASSERT_TRUE(pki->write("qmx.ini", text));
        DynConf::shutdown();
        ASSERT_EQ(DynConf::init(file, LoggerRepository::getLogger("server.services")), 0);
    }

    // Matches part of a message, so callers may give only its stable beginning. Messages pile up
    // through a test; call CaptureBackend::take() first when a line must come from one particular
    // step.
    static bool logged(const QString& text) {
        for (const QString& m : qmxtest::CaptureBackend::messages())
            if (m.contains(text)) return true;
        return false;
    }
    // Counts messages that contain the text, not occurrences within one message.
    static int countLogged(const QString& text) {
        int n = 0;
        for (const QString& m : qmxtest::CaptureBackend::messages()) n += m.contains(text) ? 1 : 0;
        return n;
    }
    // A missing or unreadable file gives an empty list, and value(0) then yields a null
    // certificate instead of reading out of range.
    static QString fingerprintOf(const QString& name) {
        return getFingerprint(QSslCertificate::fromPath(pki->path(name + ".pem")).value(0));
    }

    // Static because SetUpTestSuite runs without a fixture object; stores below is an ordinary
    // member and is built anew for each test.
    static qmxtest::Pki* pki;
    static bool made;
    QTemporaryDir stores;
};
qmxtest::Pki* IdentityTest::pki = nullptr;
bool IdentityTest::made = false;

// ---- stores

TEST_F(IdentityTest, StoreOpensOnceAndRefusesSearchesWhenClosed) {
    // No folder has been installed for CA in this test. The first search fails because the store
    // is closed, not because it is empty.
    CertStore store("CA", CertStore::System);
    TCertContext out;
    EXPECT_FALSE(store.getCACert(out));
    EXPECT_TRUE(logged("Cannot get CA certificate, as cannot access CertStore. Was it opened?"));
    // Opening an open store again succeeds, and so does not need a guard at the call site.
    EXPECT_TRUE(store.open());
    EXPECT_TRUE(store.open());
    {
        // A copy shares the open store; closing it leaves the original usable.
        CertStore copy(store);
        EXPECT_TRUE(copy.isOpen());
    }
    TCertContext none;
    // Nothing is installed, so true means only that the search ran. Callers must look at isEmpty()
    // on the result to learn whether a certificate was found.
    EXPECT_TRUE(store.getCACert(none));
    // The second close must do no harm, as the store has already let go of its handle.
    store.close();
    store.close();
    EXPECT_FALSE(store.isOpen());
    // A store name is a plain name, not a path: one that would climb out of the root folder is
    // refused as a bad parameter.
    CertStore bad("../up", CertStore::System);
    EXPECT_FALSE(bad.open());
    EXPECT_TRUE(logged("Cannot open Windows Certificate Store ../up. Error The parameter is incorrect."));
}

// The domain corp.example.test is compared with the subject's DC parts test, example and corp,
// which stand in the reverse order. other_ca has only DC=elsewhere and drops out; ca and ca_new
// both match, and the later start date decides.
TEST_F(IdentityTest, DomainCaIsTheNewestMatchingSelfIssuedCa) {
    install("CA", "other_ca");
    install("CA", "ca");
    install("CA", "ca_new");
    CertStore store("CA", CertStore::System);
    ASSERT_TRUE(store.open());
    TCertContext found;
    ASSERT_TRUE(store.getCACert(found));
    ASSERT_FALSE(found.isEmpty());
    EXPECT_EQ(getFingerprint(found), fingerprintOf("ca_new"));

    // A doubled dot adds no empty component; another domain finds nothing, without error.
    ::setenv("TOLQ_DNS_DOMAIN", "corp..example.test", 1);
    TCertContext again;
    EXPECT_TRUE(store.getCACert(again));
    EXPECT_EQ(getFingerprint(again), fingerprintOf("ca_new"));
    ::setenv("TOLQ_DNS_DOMAIN", "lab.example.test", 1);
    TCertContext none;
    EXPECT_TRUE(store.getCACert(none));
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(IdentityTest, DomainCaMustBeSelfIssuedCa) {
    // "machine" carries the domain's components only through its issuer: not found.
    // A leaf issued under the domain name is found but is neither self-issued nor a CA.
    ASSERT_TRUE(pki->cert("dc_leaf", "/DC=test/DC=example/DC=corp/CN=Leaf", "ca", "leaf"));
    // The only match is a leaf, so getCACert returns false. This differs from no match at all,
    // which returns true with an empty result as in the test above.
    install("CA", "dc_leaf");
    CertStore store("CA", CertStore::System);
    ASSERT_TRUE(store.open());
    TCertContext out;
    EXPECT_FALSE(store.getCACert(out));
    EXPECT_TRUE(logged("Certificate Subject does not match Issuer"));
    EXPECT_TRUE(logged("CA certifiate found, but fails to match required checks"));
}

TEST_F(IdentityTest, MachineCertificateNeedsAllUsagesAndATrustedChain) {
    install("CA", "ca_new");
    install("Root", "ca_new");
    // noclient is issued by ca_new and so passes the key match, but it lacks one of the required
    // usages. Each of the two installed certificates thus fails at a different check.
    install("My", "noclient", true);
    install("My", "server", true);  // no authority key match with ca_new
    CertStore ca("CA", CertStore::System), my("My", CertStore::System);
    ASSERT_TRUE(ca.open());
    ASSERT_TRUE(my.open());
    TCertContext caCert, machine;
    ASSERT_TRUE(ca.getCACert(caCert));
    // Finding no suitable certificate is not an error: the call returns true and leaves the result
    // empty, with the reason in the log.
    EXPECT_TRUE(my.getCert(caCert, machine));
    EXPECT_TRUE(machine.isEmpty());
    EXPECT_TRUE(logged("Not all required OIDs were found in the certificate."));
    EXPECT_TRUE(logged("Problem to check enhanced key usage (EKU) of the certificate"));
    EXPECT_TRUE(logged("Cannot find the machine certificate in the store"));

    install("My", "machine", true);
    // A second store object is opened after the install, so the search does not depend on an
    // already open store noticing the new file.
    CertStore my2("My", CertStore::System);
    ASSERT_TRUE(my2.open());
    EXPECT_TRUE(my2.getCert(caCert, machine));
    EXPECT_EQ(getFingerprint(machine), fingerprintOf("machine"));
    EXPECT_TRUE(verifyCertificate(machine, caCert));

    // Without the CA among the trust anchors the chain has a trust error.
    QFile::remove(stores.path() + "/Root/ca_new.pem");
    TCertContext untrusted;
    // A candidate whose chain is not trusted makes the call fail, unlike the true with an empty
    // result when there is no candidate. my2 was opened before the Root file was removed, so the
    // anchors are looked up at the time of the check.
    EXPECT_FALSE(my2.getCert(caCert, untrusted));
    EXPECT_TRUE(logged("Certificate chain trust error. Chain trust status = "));
}

TEST_F(IdentityTest, ExportCarriesThePrivateKeyOnlyWhenExportable) {
    install("My", "server", true);
    install("My", "dsa", true, false);
    CertStore my("My", CertStore::System);
    ASSERT_TRUE(my.open());
    // Both certificates have a key in the store; only the marker file written for dsa differs, so
    // the export result must follow that flag.
    for (const auto& [name, exportable] : {std::pair<QString, bool>{"server", true}, {"dsa", false}}) {
        TCertContext c;
        win32::PCCERT_CONTEXT p = nullptr;
        CertStore walk("My", CertStore::System);
        win32::HCERTSTORE h =
            win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_W, 0, 0, 0, QString("My").toStdU16String().c_str());
        // Each call releases the context passed in and returns the next one, so p must not be
        // freed here and a match has to be kept as a duplicate. The loop ends on null, which
        // leaves nothing to release.
        while ((p = win32::CertEnumCertificatesInStore(h, p)))
            if (getFingerprint(TCertContext(win32::CertDuplicateCertificateContext(p))) == fingerprintOf(name))
                c.reset(win32::CertDuplicateCertificateContext(p));
        // c holds its own reference, so it outlives the store it was found in.
        win32::CertCloseStore(h, 0);
        ASSERT_FALSE(c.isEmpty()) << qPrintable(name);
        CertStore memory("MemStore", CertStore::Memory);
        ASSERT_TRUE(memory.open());
        ASSERT_TRUE(memory.addCertContextToStore(c));
        // The export covers the whole memory store, which holds just the one certificate added
        // above. A key that may not be exported gives an empty array, not a bundle without the
        // key.
        const QByteArray pfx = memory.PKCSExport();
        EXPECT_EQ(!pfx.isEmpty(), exportable) << qPrintable(name);
        if (exportable) {
            QFile keyFile(pki->path("server.key"));
            ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
            // Reads the key back out of the bundle and compares it with the key file, so a bundle
            // holding a wrong key would fail too.
            EXPECT_EQ(privateKeyFromPKCS12(pfx), QSslKey(&keyFile, QSsl::Rsa));
        } else {
            EXPECT_TRUE(logged("Error trying to export certificate with private key. Key not valid for use in "
                               "specified state."));
        }
    }
}

TEST_F(IdentityTest, StorePropertiesMatchTheCertificate) {
    install("My", "machine");
    install("CA", "ca_new");
    CertStore my("My", CertStore::System), ca("CA", CertStore::System);
    ASSERT_TRUE(my.open());
    ASSERT_TRUE(ca.open());
    TCertContext caCert;
    ASSERT_TRUE(ca.getCACert(caCert));
    win32::HCERTSTORE h = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_W, 0, 0, 0, u"My");
    // My holds a single certificate, so the first one enumerated is machine. It stays usable after
    // the store is closed in the next line.
    TCertContext m(win32::CertEnumCertificatesInStore(h, nullptr));
    win32::CertCloseStore(h, 0);
    QString subject, issuer;
    ASSERT_TRUE(getSubjectName(m, subject));
    ASSERT_TRUE(getIssuerName(m, issuer));
    // Only the common name is returned: the issuer's full subject also has three DC parts, yet the
    // result is just Corp CA.
    EXPECT_EQ(subject, "host.corp.example.test");
    EXPECT_EQ(issuer, "Corp CA");
    QByteArray aki, ski, fp;
    ASSERT_TRUE(getAuthorityKeyId(m, aki));
    ASSERT_TRUE(getSubjectKeyId(caCert, ski));
    // The issued certificate's authority key identifier equals the CA's subject key identifier.
    // This is how two CAs with the same name, like ca and ca_new, can be told apart.
    EXPECT_EQ(aki, ski);
    ASSERT_TRUE(getFingerprintAsBytes(m, fp));
    // The raw form is 20 bytes; the text form of the same fingerprint is 59 characters long.
    EXPECT_EQ(fp.size(), 20);
    EXPECT_FALSE(checkSubjectTypeCA(m));
    EXPECT_TRUE(checkSubjectTypeCA(caCert));
    // A copy holds its own reference: the original can go first.
    TCertContext copy = m;
    m.reset();
    EXPECT_EQ(getFingerprint(copy), fingerprintOf("machine"));
    // No authority key identifier: not a candidate, and said so.
    ASSERT_TRUE(pki->cert("bare", "/CN=bare", "ca", "plain"));
    // The DER arrays are temporaries that live until the end of this statement, so the pointer is
    // valid for the call but must not be kept for later.
    TCertContext bare(win32::CertCreateCertificateContext(
        win32::X509_ASN_ENCODING, reinterpret_cast<const uint8_t*>(QSslCertificate::fromPath(pki->path("bare.pem")).value(0).toDer().constData()),
        static_cast<uint32_t>(QSslCertificate::fromPath(pki->path("bare.pem")).value(0).toDer().size())));
    EXPECT_FALSE(getAuthorityKeyId(bare, aki));
    EXPECT_TRUE(logged("Cannot get the certificate extension for OID 2.5.29.35"));
}

// ---- the trust store section

TEST_F(IdentityTest, TrustStoreEntries) {
    // Needed by the ca4 case, whose domain look-up searches the CA store instead of reading a
    // file.
    install("CA", "ca");
    struct Case {
        const char* ini;
        QStringList aliases;  // the ok entries
        QStringList lines;    // logged, in any order
        QStringList absent;   // never logged
    };
    // Key names ignore case (Certificate, REVOCATION), but the scheme before the colon does not:
    // FILE: is refused. A bad revocation value is logged and the CA is kept, while a bad
    // certificate source excludes it. An entry with no slash, like ca3, is ignored before the ok
    // check, hence no "not ok" line.
    const Case cases[] = {
        {"[Trust Store]\nca1/certificate = file:ca.pem\n", {"ca1"}, {}, {"not ok"}},
        {"[Trust Store]\nca1/Certificate = file:ca.pem\nca1/REVOCATION = crl:http://crl.example.test/ca.crl\n"
         "ca1/comment = x\n",
         {"ca1"},
         {"Unknown key ca1\\comment"},
         {}},
        {"[Trust Store]\nca1/certificate = file:ca.pem\nca1/revocation = http://crl.example.test/ca.crl\n",
         {"ca1"},
         {"Error in resolving certificate revocation for the CA ca1 in Trust Store. Input "
          "'http://crl.example.test/ca.crl'"},
         {}},
        {"[Trust Store]\nca2/certificate = FILE:ca.pem\n",
         {},
         {"Error in resolving certificate source for the CA ca2 in Trust Store. Input 'FILE:ca.pem'",
          "CA (alias=ca2) is wrongly configured, the certificate file  does not exist",
          "CA (alias=ca2) is not ok, it is excluded from the CA list"},
         {}},
        {"[Trust Store]\nca3 = file:ca.pem\n",
         {},
         {"Syntax: \"ca3=file:ca.pem\" is DEPRECATED AND IGNORED. See the integrator's guide for the correct syntax."},
         {"not ok"}},
        {"[Trust Store]\nca4/certificate = lookup:active_directory_domain\n",
         {"ca4"},
         {},
         {"does not exist"}},
        {"[Trust Store]\nca5/certificate = lookup:dns\n",
         {},
         {"The CA ca5 in Trust Store is configured with unknown lookup type dns",
          "CA (alias=ca5) is wrongly configured, the certificate file  does not exist"},
         {}},
        {"[Trust Store]\nca6/certificate = file:junk.pem\n", {}, {"CA (alias=ca6) is not ok"}, {}},
        {"[Trust Store]\nca7/certificate = file:missing.pem\n",
         {},
         {"Cannot get certificate from file missing.pem", "CA (alias=ca7) is not ok"},
         {}},
        {"[Trust Store]\n", {}, {}, {}},
        {"[Other]\nx = 1\n", {}, {}, {}},
    };
    for (const Case& c : cases) {
        // Empties the captured messages so that the absent lines are checked against this case
        // alone.
        qmxtest::CaptureBackend::take();
        conf(c.ini);
        const QList<CAInfo> got = CAInfo::getFromConf();
        QStringList aliases;
        for (const CAInfo& ca : got) aliases << ca.getAlias();
        EXPECT_EQ(aliases, c.aliases) << c.ini;
        for (const QString& line : c.lines) EXPECT_TRUE(logged(line)) << c.ini << " missing: " << qPrintable(line);
        for (const QString& line : c.absent) EXPECT_FALSE(logged(line)) << c.ini << " unexpected: " << qPrintable(line);
        for (const CAInfo& ca : got) EXPECT_NE(ca.getCert(), nullptr);
    }
    // A well-formed entry read field by field: the relative name is resolved to the folder of the
    // configuration file, and the crl: prefix is taken off the address.
    conf("[Trust Store]\nca1/certificate = file:ca.pem\nca1/revocation = crl:http://crl.example.test/ca.crl\n");
    const QList<CAInfo> one = CAInfo::getFromConf();
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].getCertFilename(), pki->path("ca.pem"));
    EXPECT_EQ(one[0].getCrlUrl(), QUrl("http://crl.example.test/ca.crl"));
    EXPECT_FALSE(one[0].isActiveDirectoryCA());
    CAInfo copy;
    // Assignment to a default-built object must carry the certificate along, not just the alias
    // and names.
    copy = one[0];
    EXPECT_EQ(getFingerprint(copy.getCert()), fingerprintOf("ca"));

    // The domain look-up with no CA in the store.
    QFile::remove(stores.path() + "/CA/ca.pem");
    qmxtest::CaptureBackend::take();
    conf("[Trust Store]\nca4/certificate = lookup:active_directory_domain\n");
    EXPECT_TRUE(CAInfo::getFromConf().isEmpty());
    EXPECT_TRUE(logged("No CA certificate found in the Windows certificate store"));
    EXPECT_TRUE(logged("No CA certificate found in the system certificate store"));
    // A failed domain look-up has its own messages. The file message seen for the unknown look-up
    // type dns must not appear here.
    EXPECT_FALSE(logged("does not exist"));
}

// ---- the identity section

TEST_F(IdentityTest, IdentitySectionTable) {
    struct Case {
        const char* ini;
        IdentityFactory::IdentitySource source;
        QStringList lines;
    };
    // A value is accepted only as scheme:rest with a known scheme and a non-empty rest. Every
    // other form, and an unknown key, leaves the source Undefined with one line that names the
    // problem.
    const Case cases[] = {
        {"[Identity]\ncertificate = file:server.pem\nprivate_key = file:server.key\n", IdentityFactory::File, {}},
        {"[Identity]\ncertificate = lookup:active_directory_domain\n", IdentityFactory::DirectoryLookup, {}},
        {"[Identity]\ncertificate = lookup:ldap\n",
         IdentityFactory::Undefined,
         {"Identity section has unknown value 'ldap' defined for lookup"}},
        {"[Identity]\nthumbprint = hash:AA\n", IdentityFactory::Undefined,
         {"Identity section contains unknown key thumbprint"}},
        {"[Identity]\ncertificate = server.pem\n", IdentityFactory::Undefined,
         {"Unexpected value in Identity section for certificate. Value = server.pem"}},
        {"[Identity]\ncertificate = hash:\n", IdentityFactory::Undefined, {"The certificate fingerprint/hash is empty"}},
        {"[Identity]\ncertificate =\n", IdentityFactory::Undefined, {"Identity section has no value for certificate"}},
        {"[Identity]\ncertificate = pkcs11:x\n", IdentityFactory::Undefined,
         {"Unknown schema 'pkcs11' in Identity section"}},
    };
    for (const Case& c : cases) {
        qmxtest::CaptureBackend::take();
        conf(c.ini);
        // Built after conf(), once per case, so that each factory sees that case's text.
        IdentityFactory f;
        EXPECT_EQ(f.source(), c.source) << c.ini;
        for (const QString& line : c.lines) EXPECT_TRUE(logged(line)) << c.ini << " missing: " << qPrintable(line);
    }
    // Undefined leads to the default identity, said in two lines.
    qmxtest::CaptureBackend::take();
    conf("[Identity]\ncertificate = lookup:ldap\n");
    IdentityFactory f;
    const QmxIdentity& id = f.getQmxIdentity();
    EXPECT_TRUE(logged("The identity source is undefined (Id source = 0)."));
    EXPECT_TRUE(logged("The identity source is neither supported nor defined. Returning default empty Identity."));
    // The default identity returns a certificate object that is empty but not null, whereas its
    // hash and key are null. The caller owns the returned pointer and must free it, as the tests
    // do after each call.
    X509* empty = id.getCertificate();
    ASSERT_NE(empty, nullptr);
    X509_free(empty);
    EXPECT_TRUE(id.getCertHash().isNull());
    EXPECT_TRUE(id.getPrivateKey().isNull());
    std::unique_ptr<CertificateConfiguration> cc(createQmxIdentityCertificateConfiguration());
    QSslConfiguration ssl;
    try {
        cc->configure(ssl);
        ADD_FAILURE() << "configure did not throw";
    } catch (const std::runtime_error& e) {
        // This configuration has no Trust Store section either, so the message also shows that the
        // private key is checked before the CA.
        EXPECT_STREQ(e.what(),
                     "cannot get private key for SSL configuration.  Check Identity section in QMX configuration for "
                     "private_key.");
    }
}

TEST_F(IdentityTest, FileIdentityReadsRelativeFilesAndTriesDsaSecond) {
    // The key does not belong to this certificate. The identity reads the two files independently
    // and does not compare them, which lets the test pair an RSA-signed setup with a DSA key.
    conf("[Identity]\ncertificate = file:server.pem\nprivate_key = file:dsa.key\n");
    IdentityFactory f;
    const QmxIdentity& id = f.getQmxIdentity();
    X509* cert = id.getCertificate();
    ASSERT_NE(cert, nullptr);
    X509_free(cert);
    const QByteArray hash = id.getCertHash();
    // 20 bytes as two hex digits each, with 19 separators between them, make 40 + 19 = 59
    // characters. For a file identity the hash is this text; hash and domain identities return the
    // raw bytes.
    EXPECT_EQ(hash.size(), 59);
    EXPECT_EQ(QString::fromLatin1(hash), fingerprintOf("server"));
    const QSslKey key = id.getPrivateKey();
    EXPECT_EQ(key.algorithm(), QSsl::Dsa);

    qmxtest::CaptureBackend::take();
    conf("[Identity]\ncertificate = file:server.pem\nprivate_key = file:absent.key\n");
    IdentityFactory g;
    EXPECT_TRUE(g.getQmxIdentity().getPrivateKey().isNull());
    // The permission check comes first and refuses a file that is not there, once per algorithm.
    EXPECT_EQ(countLogged("Cannot read private key from file " + pki->path("absent.key") + ". Permission check failed"), 2);
}

TEST_F(IdentityTest, HashIdentityMatchesSeparatedDigitsOnly) {
    install("My", "server", true);
    // Spaces in place of colons, and lower case below, must still find the certificate: what
    // counts is that the byte pairs are separated.
    QString spaced = fingerprintOf("server");
    spaced.replace(':', ' ');
    conf("[Identity]\ncertificate = hash:" + spaced.toLower() + "\n");
    {
        IdentityFactory f;
        const QmxIdentity& id = f.getQmxIdentity();
        X509* cert = id.getCertificate();
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(getFingerprint(cert), fingerprintOf("server"));
        X509_free(cert);
        // fromHex skips the spaces, so the expected value is the raw 20 bytes and not the
        // 59-character text of a file identity.
        EXPECT_EQ(id.getCertHash(), QByteArray::fromHex(spaced.toLatin1()));
        QFile keyFile(pki->path("server.key"));
        ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
        // Only certificate is configured, so the key comes from the same store entry as the
        // certificate.
        EXPECT_EQ(id.getPrivateKey(), QSslKey(&keyFile, QSsl::Rsa));
    }
    // The certificate is still installed, but its digits without separators do not find it. The
    // result is a null certificate, unlike the default identity's empty one, and the configured
    // hash is still returned.
    QString bare = fingerprintOf("server");
    bare.remove(':');
    conf("[Identity]\nprivate_key = hash:" + bare + "\n");
    IdentityFactory f;
    const QmxIdentity& id = f.getQmxIdentity();
    EXPECT_EQ(id.getCertificate(), nullptr);
    EXPECT_TRUE(logged("Certificate not found in the SYSTEM store. Hash: " + bare));
    EXPECT_FALSE(id.getCertHash().isEmpty());
}

TEST_F(IdentityTest, DomainIdentityAndConfigure) {
    install("CA", "ca_new");
    install("Root", "ca_new");
    install("My", "machine", true);
    // MY_CA is the alias configure() looks for by name. The three entries cover a valid domain CA,
    // an expired file that must be skipped and an unrelated valid CA.
    conf("[Identity]\ncertificate = lookup:active_directory_domain\n"
         "[Trust Store]\nMY_CA/certificate = lookup:active_directory_domain\nold/certificate = file:expired_ca.pem\n"
         "other/certificate = file:other_ca.pem\n");
    IdentityFactory f;
    const QmxIdentity& id = f.getQmxIdentity();
    EXPECT_EQ(id.getCertHash(), QByteArray::fromHex(fingerprintOf("machine").remove(':').toLatin1()));
    EXPECT_FALSE(id.getPrivateKey().isNull());

    std::unique_ptr<CertificateConfiguration> cc(createQmxIdentityCertificateConfiguration());
    QSslConfiguration ssl;
    ASSERT_NO_THROW(cc->configure(ssl));
    EXPECT_EQ(getFingerprint(ssl.localCertificate()), fingerprintOf("machine"));
    EXPECT_FALSE(ssl.privateKey().isNull());
    EXPECT_TRUE(logged("skipping invalid certificate for trusted CA old"));
    QStringList cas;
    for (const QSslCertificate& c : ssl.caCertificates()) cas << getFingerprint(c);
    // The trusted entries in any order, then MY_CA once more at the end.
    ASSERT_EQ(cas.size(), 3);
    // ca_new and other_ca pass and expired_ca is skipped, which gives two, and MY_CA appended
    // makes three. Only the last position is fixed, so the first two are checked as a set.
    EXPECT_EQ(cas.last(), fingerprintOf("ca_new"));
    EXPECT_TRUE(cas.mid(0, 2).contains(fingerprintOf("other_ca")));
    EXPECT_TRUE(cas.mid(0, 2).contains(fingerprintOf("ca_new")));

    // An expired MY_CA is left out of the trusted list but still appended.
    conf("[Identity]\ncertificate = file:server.pem\nprivate_key = file:server.key\n"
         "[Trust Store]\nMY_CA/certificate = file:expired_ca.pem\n");
    // The same configuration object is used again after conf(), so configure() has to read the
    // current settings on each call. Here no entry is trusted and one is appended, hence a size of
    // 1.
    QSslConfiguration ssl2;
    ASSERT_NO_THROW(cc->configure(ssl2));
    ASSERT_EQ(ssl2.caCertificates().size(), 1);
    EXPECT_EQ(getFingerprint(ssl2.caCertificates().first()), fingerprintOf("expired_ca"));

    // No MY_CA at all.
    conf("[Identity]\ncertificate = file:server.pem\nprivate_key = file:server.key\n");
    // The identity is complete this time, so configure() gets past the private key check and fails
    // on the missing alias.
    QSslConfiguration ssl3;
    try {
        cc->configure(ssl3);
        ADD_FAILURE() << "configure did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "no CA certificate found for SSL configuration. Check Trust Store section in QMX configuration "
                     "for MY_CA (CA alias).");
    }
}

}  // namespace
