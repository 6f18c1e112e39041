/*
 * Turns OpenSSL certificate data into Qt values such as fingerprints, serial numbers, dates and
 * name or extension fields. It also reads certificates from PEM or DER, writes them as PEM and
 * takes a private key out of PKCS12. Certificates come in through readCert() or loadCert(); the
 * getters then borrow the raw pointer, which the caller keeps owning. Failed lookups give a null
 * or false result, and many OpenSSL failures are logged with the text from sslErrors(), which
 * empties OpenSSL's error queue as it reads.
 */
#include "qmx/service/X509Utils.h"

#include "qmx/Logger.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace qmx {

namespace {

QString shortName(const ASN1_OBJECT* obj) {
    const int nid = OBJ_obj2nid(obj);
    const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return sn ? QString::fromLatin1(sn) : getOid(obj);
}

// The BIO reads the array's memory without copying it, so bytes must outlive the BIO.
BIO* memBio(const QByteArray& bytes) { return BIO_new_mem_buf(bytes.constData(), bytes.size()); }

}  // namespace

QString sslErrors() {
    QString out = QStringLiteral("OpenSSL: ");
    const char* data = nullptr;
    int flags = 0;
    // Each round removes one entry, so a second call right after returns just the prefix. Callers
    // fetch the text once, straight after the failing call.
    while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const char* lib = ERR_lib_error_string(e);
        const char* reason = ERR_reason_error_string(e);
        out += QString::fromLatin1(lib ? lib : "unknown library") + QLatin1String(": ") +
               QString::fromLatin1(reason ? reason : "unknown reason");
        if ((flags & ERR_TXT_STRING) && data) out += QLatin1String(" [") + QString::fromLocal8Bit(data) + QLatin1Char(']');
        out += QLatin1String("; ");
    }
    return out;
}

QString formatFingerprint(const QByteArray& digest) {
    if (digest.isNull()) return QString();
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

QString getFingerprint(const QSslCertificate& cert) { return formatFingerprint(cert.digest(QCryptographicHash::Sha1)); }

QString getFingerprint(X509* cert) { return formatFingerprint(getFingerprintAsBytes(cert)); }

QByteArray getFingerprintAsBytes(const X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || !X509_digest(cert, EVP_sha1(), md, &n)) {
        log_error(QLatin1String("Cannot compute the digest of a certificate: ") + sslErrors());
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char*>(md), static_cast<int>(n));
}

QString getNameDigest(X509_NAME* name) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!name || !X509_NAME_digest(name, EVP_sha1(), md, &n)) {
        log_error(QLatin1String("Cannot compute the digest of the certificate's name: ") + sslErrors());
        return QString();
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), static_cast<int>(n)).toHex().toUpper());
}

QString serial2QString(ASN1_INTEGER* serial) {
    BIGNUM* bn = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
    if (!bn) {
        log_error(QLatin1String("Error calling ASN1_INTEGER_to_BN: ") + sslErrors());
        return QString();
    }
    char* hex = BN_bn2hex(bn);
    BN_free(bn);
    if (!hex) return QString();
    QString text = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    // Keeps two digits per byte: serial 0 comes back from BN_bn2hex() as "0" and leaves as "00".
    if (text.size() % 2) text.prepend(QLatin1Char('0'));
    return text;
}

QString getSerialNumber(X509* cert) {
    ASN1_INTEGER* serial = cert ? X509_get_serialNumber(cert) : nullptr;
    if (!serial) {
        log_error(QLatin1String("Error calling X509_get_serialNumber: ") + sslErrors());
        return QString();
    }
    return serial2QString(serial);
}

QDateTime asn1TimeToDateTime(const ASN1_TIME* time) {
    // Parsed and checked by OpenSSL: a short or malformed time gives an invalid date.
    std::tm tm{};
    // The null test matters: given a null time, ASN1_TIME_to_tm() would convert the current time
    // instead of failing.
    if (!time || !ASN1_TIME_to_tm(time, &tm)) return QDateTime();
    const QDate date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    const QTime t(tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (!date.isValid() || !t.isValid()) return QDateTime();
    return QDateTime(date, t, Qt::UTC);
}

QDateTime getCreationDate(X509* cert) { return cert ? asn1TimeToDateTime(X509_get0_notBefore(cert)) : QDateTime(); }

QDateTime getExpirationDate(X509* cert) { return cert ? asn1TimeToDateTime(X509_get0_notAfter(cert)) : QDateTime(); }

QString ASN1_STRING2QString(ASN1_STRING* s) {
    if (!s) return QString();
    const unsigned char* data = ASN1_STRING_get0_data(s);
    const int size = ASN1_STRING_length(s);
    // Extension values arrive as an octet string wrapping another encoded value. With bytes 0C 05
    // and then "hello", size is 7 and length is min(5, 5) = 5; a declared 9 would also be cut to
    // 5. The text ends early at a zero byte.
    if (ASN1_STRING_type(s) == V_ASN1_OCTET_STRING && size >= 2 && data[0] == 0x0C) {
        // A short UTF8String inside: its declared length, within what is there.
        const int length = qMin<int>(data[1], size - 2);
        int end = 0;
        while (end < length && data[2 + end] != 0) ++end;
        return QString::fromUtf8(reinterpret_cast<const char*>(data + 2), end);
    }
    unsigned char* utf8 = nullptr;
    // Allocates utf8 on success, so QString copies the text before OPENSSL_free() releases it. A
    // type that OpenSSL cannot convert gives a negative result and is logged with its raw bytes in
    // hex.
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) {
        log_error(QStringLiteral("Don't know how to convert an ASN1_STRING (type=%1): %2")
                      .arg(ASN1_STRING_type(s))
                      .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(data), size).toHex())));
        return QString();
    }
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
    OPENSSL_free(utf8);
    return text;
}

// Accepts names as well as dotted numbers, as the last argument 0 allows. The caller owns the
// result and frees it with ASN1_OBJECT_free(); unknown text gives null.
ASN1_OBJECT* getObj(const QString& text) {
    ASN1_OBJECT* obj = OBJ_txt2obj(text.toLocal8Bit().constData(), 0);
    if (!obj) {
        // Drops the queued error, which would otherwise turn up in the next sslErrors() text about
        // something else.
        ERR_clear_error();
        log_error(QLatin1String("Unknown OID: ") + text);
    }
    return obj;
}

QString getOid(const ASN1_OBJECT* obj) {
    char buffer[256];
    // The final 1 asks for the dotted form even when a name is known, which the comparison in
    // extKeyUsageContains() relies on.
    const int n = obj ? OBJ_obj2txt(buffer, sizeof buffer, obj, 1) : 0;
    if (n <= 0) {
        log_error(QStringLiteral("Cannot convert the OID to numerical form"));
        return QString();
    }
    // OBJ_obj2txt() returns the full length needed, even when the text was cut to fit, so n is
    // held to the 255 characters that buffer can contain.
    return QString::fromLatin1(buffer, qMin<int>(n, static_cast<int>(sizeof buffer) - 1));
}

QString getField(X509_NAME* name, ASN1_OBJECT* obj) {
    if (!name || !obj) return QString();
    // Searching from -1 includes entry 0, and only the first match is used when a field occurs
    // twice. An absent field gives a null string without a log line.
    const int i = X509_NAME_get_index_by_OBJ(name, obj, -1);
    if (i < 0) return QString();
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (!data) {
        log_error(QLatin1String("Cannot get the SSL field value for ") + shortName(obj) + QLatin1String(": ") +
                  sslErrors());
        return QString();
    }
    return ASN1_STRING2QString(data);
}

QString getExtField(X509* cert, ASN1_OBJECT* obj) {
    if (!cert || !obj) return QString();
    const int i = X509_get_ext_by_OBJ(cert, obj, -1);
    if (i < 0) return QString();
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, i));
    if (!data) {
        log_error(QLatin1String("Cannot find the data for ") + shortName(obj) + QLatin1String(" in the X509 extensions: ") +
                  sslErrors());
        return QString();
    }
    return ASN1_STRING2QString(data);
}

// The oid must be in dotted form: "1.3.6.1.5.5.7.3.2" can match, "clientAuth" cannot. A
// certificate without the extension, or with one that cannot be decoded, gives false rather than
// counting as allowed for everything.
bool extKeyUsageContains(const X509* cert, const QString& oid) {
    if (oid.isNull() || !cert) return false;
    auto* usages =
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (!usages) return false;
    bool found = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
        const ASN1_OBJECT* o = sk_ASN1_OBJECT_value(usages, i);
        if (!o) break;
        found = getOid(o) == oid;
    }
    // X509_get_ext_d2i() returned a decoded copy, so both the stack and its objects are freed
    // here.
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    return found;
}

bool isaCA(X509* cert) {
    static ASN1_OBJECT* const basicConstraints = OBJ_txt2obj("2.5.29.19", 1);
    if (!cert) return false;
    const int i = X509_get_ext_by_OBJ(cert, basicConstraints, -1);
    if (i < 0) return false;
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, i));
    if (!data) {
        log_error(QLatin1String("Cannot find the data for ") + shortName(basicConstraints) +
                  QLatin1String(" in the X509 extensions: ") + sslErrors());
        return false;
    }
    // The decoder moves p forward, so it gets a separate pointer and the string's own stays
    // untouched.
    const unsigned char* p = ASN1_STRING_get0_data(data);
    BASIC_CONSTRAINTS* bc = d2i_BASIC_CONSTRAINTS(nullptr, &p, ASN1_STRING_length(data));
    if (!bc) {
        ERR_clear_error();
        return false;
    }
    const bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    return ca;
}

// Tries PEM first, then DER on a new BIO, because the first attempt consumed the old one. The
// caller frees the result with X509_free().
X509* readCert(const QByteArray& bytes) {
    BIO* bio = memBio(bytes);
    if (!bio) {
        log_error(QLatin1String("Error allocating BIO: ") + sslErrors());
        return nullptr;
    }
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert) return cert;
    // Taken before the DER attempt: this empties the queue, so the two sets of errors stay apart.
    // If DER succeeds the text is simply dropped.
    const QString pemError = QLatin1String("Error parsing the client certificate (PEM): ") + sslErrors();
    bio = memBio(bytes);
    if (!bio) {
        log_error(QLatin1String("Error allocating BIO: ") + sslErrors());
        return nullptr;
    }
    cert = d2i_X509_bio(bio, nullptr);
    BIO_free(bio);
    if (cert) return cert;
    log_error(QLatin1String("Error parsing the client certificate (DER): ") + sslErrors());
    log_error(pemError);
    return nullptr;
}

X509* loadCert(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        log_error(QLatin1String("Cannot open certificate file ") + path + QLatin1String(": ") + f.errorString());
        return nullptr;
    }
    const QByteArray bytes = f.readAll();
    f.close();
    return readCert(bytes);
}

QByteArray convertCertToPEM(const X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !cert || !PEM_write_bio_X509(bio, const_cast<X509*>(cert))) {
        log_error(QLatin1String("Failed to convert the X509 certificate into PEM. ") + sslErrors());
        BIO_free(bio);
        return QByteArray();
    }
    // The whole text, however long.
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, with no ending zero, so the bytes are copied by
    // length before BIO_free().
    const long n = BIO_get_mem_data(bio, &data);
    const QByteArray pem(data, static_cast<int>(n));
    BIO_free(bio);
    return pem;
}

QSslKey privateKeyFromPKCS12(const QByteArray& der) {
    if (der.isEmpty()) {
        log_error(QStringLiteral("Cannot get the private key from PKCS12, no data"));
        return QSslKey();
    }
    BIO* bio = memBio(der);
    PKCS12* p12 = bio ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    if (!p12) {
        log_error(sslErrors());
        return QSslKey();
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const int ok = PKCS12_parse(p12, "", &key, &cert, nullptr);
    PKCS12_free(p12);
    X509_free(cert);
    if (!ok) {
        log_error(sslErrors());
        EVP_PKEY_free(key);
        return QSslKey();
    }
    if (!key) {
        log_error(QStringLiteral("Cannot get private key from the PKCS12."));
        return QSslKey();
    }
    BIO* out = BIO_new(BIO_s_mem());
    QByteArray pem;
    // PEM serves as the bridge from EVP_PKEY to QSslKey; no cipher is given, so reading it back
    // needs no passphrase. If writing fails, pem stays empty and the returned key is null.
    if (out && PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr)) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        pem = QByteArray(data, static_cast<int>(n));
    }
    BIO_free(out);
    EVP_PKEY_free(key);
    return QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
}

}  // namespace qmx
