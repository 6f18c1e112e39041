// Certificates made by the openssl command at test time.
#include "qmx/service/X509Utils.h"

#include "LogCapture.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

using namespace qmx;

namespace {

// The certificates are made once and shared by all tests, which only read them. What does change
// between tests, the captured log and OpenSSL's error queue, is cleared before each one.
class X509Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        const QString ext = path("ext.cnf");
        // 400 DNS names make a certificate of more than 9000 bytes in DER, and base64 adds a
        // third, so its PEM text passes the 8096 bytes that PemComesBackWhole demands.
        QString bigSan = "subjectAltName = DNS:x0.example.test";
        for (int i = 1; i < 400; ++i) bigSan += QString(",DNS:name-%1.example.test").arg(i);
        // The two numbered entries under [leaf] are extensions of unregistered types, one holding
        // a UTF8String and one an INTEGER, for the getExtField checks.
        write("ext.cnf",
              "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign,cRLSign\n"
              "[leaf]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth,clientAuth\n"
              "1.3.6.1.4.1.99999.1 = ASN1:UTF8String:hello\n1.3.6.1.4.1.99999.2 = ASN1:INTEGER:5\n"
              "[big]\n" + bigSan + "\n");
        // Each command reads files written by earlier ones, so the order is fixed and the first
        // failure stops the chain. The serial numbers are chosen for their printed form: an even
        // count of hex digits (1ABC), an odd count (ABC) and zero. The big certificate reuses the
        // leaf's request and differs in its serial and extensions.
        ok = run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"),
                  "-subj", "/CN=Test CA/O=Norvel", "-days", "30", "-set_serial", "0x1ABC", "-extensions", "ca",
                  "-config", ext}) &&
             run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out", path("leaf.csr"),
                  "-subj", "/CN=leaf.example.test"}) &&
             run({"x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                  "-set_serial", "0xABC", "-days", "10", "-extfile", ext, "-extensions", "leaf", "-out",
                  path("leaf.pem")}) &&
             run({"x509", "-in", path("leaf.pem"), "-outform", "DER", "-out", path("leaf.der")}) &&
             run({"x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                  "-set_serial", "0", "-days", "10", "-extfile", ext, "-extensions", "big", "-out",
                  path("big.pem")}) &&
             run({"pkcs12", "-export", "-in", path("leaf.pem"), "-inkey", path("leaf.key"), "-out", path("open.p12"),
                  "-passout", "pass:"}) &&
             run({"pkcs12", "-export", "-in", path("leaf.pem"), "-inkey", path("leaf.key"), "-out",
                  path("locked.p12"), "-passout", "pass:secret"}) &&
             run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  path("ec.key"), "-out", path("ec.pem"), "-subj", "/CN=ec", "-days", "3"}) &&
             run({"pkcs12", "-export", "-in", path("ec.pem"), "-inkey", path("ec.key"), "-out", path("ec.p12"),
                  "-passout", "pass:"});
    }
    static void TearDownTestSuite() { delete dir; }
    // OpenSSL keeps its errors in a queue per thread until they are read or cleared. An entry left
    // by one test would otherwise show up in the error texts the next one compares.
    void SetUp() override {
        ASSERT_TRUE(ok) << "openssl could not make the fixtures";
        qmxtest::resetLogging();
        ERR_clear_error();
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since the folder object lives just
    // that long.
    static QString path(const QString& name) { return dir->filePath(name); }
    static void write(const QString& name, const QString& text) {
        QFile f(path(name));
        f.open(QIODevice::WriteOnly);
        f.write(text.toUtf8());
    }
    static QByteArray read(const QString& name) {
        QFile f(path(name));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    // False when openssl can't be started, runs over 60 seconds or exits with a code other than 0.
    // The output is filled only on success and holds standard output alone, without error
    // messages.
    static bool run(const QStringList& args, QByteArray* out = nullptr) {
        QProcess p;
        p.start("openssl", args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0) return false;
        if (out) *out = p.readAllStandardOutput();
        return true;
    }
    // Taking the lines also removes them, so each call returns what was logged since the call
    // before. The tests rely on this to tie messages to single steps, and a call left out would
    // shift the counts that follow.
    static QStringList lines() {
        QStringList out;
        for (const auto& c : qmxtest::CaptureBackend::take()) out << c.message;
        return out;
    }
    static QTemporaryDir* dir;
    static bool ok;
};
QTemporaryDir* X509Test::dir = nullptr;
bool X509Test::ok = false;

// The tests own the certificates that loadCert and readCert return; this deleter frees them even
// when an assertion leaves the test early.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The C locale keeps the month name English on any machine. No time zone is converted, since GMT
// is merely appended, so the date passed in must already be in UTC.
QString opensslDate(const QDateTime& d) {
    // "Dec  7 13:00:00 2026 GMT", as openssl -dates writes it
    return QLocale::c().toString(d, "MMM") + " " + QString::number(d.date().day()).rightJustified(2, ' ') + " " +
           d.toString("HH:mm:ss yyyy") + " GMT";
}

TEST_F(X509Test, TextsEqualOpensslOutput) {
    for (const char* name : {"leaf.pem", "ca.pem", "big.pem"}) {
        SCOPED_TRACE(name);
        X509Ptr cert(loadCert(path(name)));
        ASSERT_TRUE(cert);
        QByteArray out;
        ASSERT_TRUE(run({"x509", "-in", path(name), "-noout", "-fingerprint", "-sha1", "-serial", "-dates"}, &out));
        const QStringList l = QString::fromLatin1(out).split('\n', Qt::SkipEmptyParts);
        // One line each for the fingerprint and the serial, and two for -dates, in the order the
        // options were given.
        ASSERT_EQ(l.size(), 4);
        // The openssl command may write the digest's label in capitals or in small letters; the
        // replacement makes both compare equal.
        EXPECT_EQ("sha1 Fingerprint=" + getFingerprint(cert.get()), QString(l[0]).replace("SHA1 ", "sha1 "));
        EXPECT_EQ("serial=" + getSerialNumber(cert.get()), l[1]);
        EXPECT_EQ("notBefore=" + opensslDate(getCreationDate(cert.get())), l[2]);
        EXPECT_EQ("notAfter=" + opensslDate(getExpirationDate(cert.get())), l[3]);
    }
    X509Ptr leaf(loadCert(path("leaf.pem")));
    // Made with 0xABC: the serial is written in whole bytes, so three digits gain a leading zero.
    // 1ABC below already fills two bytes, and a serial of zero gives one byte, 00.
    EXPECT_EQ(getSerialNumber(leaf.get()), "0ABC");
    // A SHA-1 digest has 20 bytes: 40 hex digits and 19 separators make 59.
    EXPECT_EQ(getFingerprint(leaf.get()).size(), 59);
    const QSslCertificate qt(read("leaf.pem"), QSsl::Pem);
    EXPECT_EQ(getFingerprint(qt), getFingerprint(leaf.get()));
    X509Ptr ca(loadCert(path("ca.pem")));
    EXPECT_EQ(getSerialNumber(ca.get()), "1ABC");
    X509Ptr big(loadCert(path("big.pem")));
    EXPECT_EQ(getSerialNumber(big.get()), "00");
    EXPECT_EQ(getNameDigest(X509_get_subject_name(ca.get())).size(), 40);
    // The leaf's issuer name is the CA's subject name, so equal digests let an issuer be matched
    // by name.
    EXPECT_EQ(getNameDigest(X509_get_subject_name(ca.get())), getNameDigest(X509_get_issuer_name(leaf.get())));
}

TEST_F(X509Test, PemDerAndGarbage) {
    X509Ptr pem(readCert(read("leaf.pem"))), der(readCert(read("leaf.der")));
    ASSERT_TRUE(pem && der);
    EXPECT_EQ(X509_cmp(pem.get(), der.get()), 0);
    // A good certificate in either form must log nothing. The garbage below logs a DER and a PEM
    // failure, so a form that doesn't fit is reported only when the other fails too.
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(readCert("garbage"), nullptr);
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 2);
    EXPECT_TRUE(l[0].startsWith("Error parsing the client certificate (DER): OpenSSL: ")) << l[0].toStdString();
    EXPECT_TRUE(l[1].startsWith("Error parsing the client certificate (PEM): OpenSSL: ")) << l[1].toStdString();
    EXPECT_EQ(loadCert(path("missing.pem")), nullptr);
    ASSERT_EQ(lines().size(), 1);
    // The bare prefix means that the failures above left nothing in OpenSSL's queue.
    EXPECT_EQ(sslErrors(), "OpenSSL: ");
}

TEST_F(X509Test, PemComesBackWhole) {
    X509Ptr big(loadCert(path("big.pem")));
    const QByteArray file = read("big.pem");
    ASSERT_GT(file.size(), 8096);
    // Compared byte for byte with openssl's own file, so the header and footer, the line breaks
    // and the final newline count too.
    EXPECT_EQ(convertCertToPEM(big.get()), file);
}

TEST_F(X509Test, FieldsAndExtensions) {
    X509Ptr leaf(loadCert(path("leaf.pem"))), ca(loadCert(path("ca.pem")));
    // getObj takes a short name as well as a dotted number. The objects it returns belong to the
    // caller and are freed further down.
    ASN1_OBJECT* cn = getObj("CN");
    ASN1_OBJECT* org = getObj("2.5.4.10");
    ASN1_OBJECT* utf8 = getObj("1.3.6.1.4.1.99999.1");
    ASN1_OBJECT* integer = getObj("1.3.6.1.4.1.99999.2");
    ASSERT_TRUE(cn && org && utf8 && integer);
    EXPECT_EQ(getOid(cn), "2.5.4.3");
    EXPECT_EQ(getField(X509_get_subject_name(leaf.get()), cn), "leaf.example.test");
    EXPECT_EQ(getField(X509_get_subject_name(ca.get()), org), "Norvel");
    // The leaf's subject has only a CN. A field that is absent gives a null string, which isNull
    // tells apart from one that is present but empty.
    EXPECT_TRUE(getField(X509_get_subject_name(leaf.get()), org).isNull());
    EXPECT_EQ(getExtField(leaf.get(), utf8), "hello");
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_TRUE(getExtField(leaf.get(), integer).isNull());
    // An extension's value comes wrapped in an OCTET STRING, which is type 4. Its content is the
    // encoded INTEGER: tag 02, length 01, value 05. It isn't text, so the result is null and the
    // bytes are logged in hex.
    EXPECT_EQ(lines(), QStringList{"Don't know how to convert an ASN1_STRING (type=4): 020105"});
    EXPECT_EQ(getObj("no.such.thing"), nullptr);
    EXPECT_EQ(lines(), QStringList{"Unknown OID: no.such.thing"});
    for (ASN1_OBJECT* o : {cn, org, utf8, integer}) ASN1_OBJECT_free(o);

    EXPECT_TRUE(extKeyUsageContains(leaf.get(), "1.3.6.1.5.5.7.3.1"));
    EXPECT_TRUE(extKeyUsageContains(leaf.get(), "1.3.6.1.5.5.7.3.2"));
    // The leaf allows the usages ending in 3.1 and 3.2. This one merely begins with the text of
    // 3.1, and the next is the common beginning of both, so a plain substring search would wrongly
    // find them. The CA has no extended key usage at all, which also gives false.
    EXPECT_FALSE(extKeyUsageContains(leaf.get(), "1.3.6.1.5.5.7.3.11"));
    EXPECT_FALSE(extKeyUsageContains(leaf.get(), "1.3.6.1.5.5.7.3"));
    EXPECT_FALSE(extKeyUsageContains(ca.get(), "1.3.6.1.5.5.7.3.1"));
    EXPECT_FALSE(extKeyUsageContains(leaf.get(), QString()));
    EXPECT_TRUE(isaCA(ca.get()));
    EXPECT_FALSE(isaCA(leaf.get()));
}

TEST_F(X509Test, OctetStringTextIsBounded) {
    struct Case {
        QByteArray bytes;
        const char* text;
    };
    // The bytes follow the DER form: tag 0c for UTF8String, one length byte, then the text. In the
    // first row the length 05 covers the five letters exactly. In the second, 7f declares 127
    // bytes but two are left, so the text ends after those two. A null text stands for a null
    // result.
    const Case cases[] = {
        {QByteArray::fromHex("0c0568656c6c6f"), "hello"},
        {QByteArray::fromHex("0c7f6869"), "hi"},              // declares more than there is
        {QByteArray::fromHex("0c02686900ff"), "hi"},          // stops at the declared length
        {QByteArray::fromHex("0c05680069"), "h"},             // and at a zero byte
        {QByteArray::fromHex("0c"), nullptr},                 // too short: not the UTF8String form
    };
    for (const Case& c : cases) {
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(c.bytes.constData()), c.bytes.size());
        const QString got = ASN1_STRING2QString(s);
        if (c.text)
            EXPECT_EQ(got, c.text) << c.bytes.toHex().constData();
        else
            EXPECT_TRUE(got.isNull());
        ASN1_OCTET_STRING_free(s);
    }
}

TEST_F(X509Test, ValidityTimes) {
    struct Case {
        const char* text;
        QDateTime expected;
    };
    // A UTCTime has a two-digit year: 50 to 99 mean 19xx and 00 to 49 mean 20xx, so 99 gives 1999
    // and 49 gives 2049. From 2050 on a time needs the four-digit GeneralizedTime form, as in the
    // last row.
    const Case cases[] = {
        {"991231235959Z", QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59), Qt::UTC)},
        {"490101000000Z", QDateTime(QDate(2049, 1, 1), QTime(0, 0), Qt::UTC)},
        {"20500101000000Z", QDateTime(QDate(2050, 1, 1), QTime(0, 0), Qt::UTC)},
    };
    for (const Case& c : cases) {
        ASN1_TIME* t = ASN1_TIME_new();
        ASSERT_TRUE(ASN1_TIME_set_string(t, c.text)) << c.text;
        EXPECT_EQ(asn1TimeToDateTime(t), c.expected) << c.text;
        ASN1_TIME_free(t);
    }
    // Short and odd times read past nothing and give an invalid date.
    for (const char* bad : {"9912", "99123", "zzzzzzzzzzzzZ", ""}) {
        ASN1_TIME* t = ASN1_TIME_new();
        // ASN1_TIME_set_string would refuse these texts, so the bytes and the type are set by
        // hand. "9912" ends after the month, "99123" in the middle of the day, and the row of z
        // has the full length but no digits.
        ASN1_STRING_set(t, bad, static_cast<int>(strlen(bad)));
        t->type = V_ASN1_UTCTIME;
        EXPECT_FALSE(asn1TimeToDateTime(t).isValid()) << bad;
        ASN1_TIME_free(t);
    }
    EXPECT_FALSE(getCreationDate(nullptr).isValid());
}

TEST_F(X509Test, PrivateKeyFromPkcs12) {
    const QSslKey key = privateKeyFromPKCS12(read("open.p12"));
    ASSERT_FALSE(key.isNull());
    EXPECT_EQ(key.algorithm(), QSsl::Rsa);
    EXPECT_EQ(key.length(), 2048);
    EXPECT_TRUE(lines().isEmpty());
    // The function takes no password, so a file locked with one yields a null key and a single
    // line with OpenSSL's reason.
    EXPECT_TRUE(privateKeyFromPKCS12(read("locked.p12")).isNull());
    QStringList l = lines();
    ASSERT_EQ(l.size(), 1);
    EXPECT_TRUE(l[0].startsWith("OpenSSL: ")) << l[0].toStdString();
    // The file opens, but its key is an EC key, and only RSA keys are expected back.
    EXPECT_TRUE(privateKeyFromPKCS12(read("ec.p12")).isNull());
    EXPECT_TRUE(privateKeyFromPKCS12(QByteArray()).isNull());
    // Only the last line is checked, because the EC call before it may have logged something too.
    // Reading the log here also empties it, so the count below covers the final call alone.
    EXPECT_EQ(lines().last(), "Cannot get the private key from PKCS12, no data");
    EXPECT_TRUE(privateKeyFromPKCS12("not pkcs12").isNull());
    EXPECT_EQ(lines().size(), 1);
}

}  // namespace
