/*
 * Supplies the certificate, private key and CA certificate used for TLS, taken from files, from
 * the Windows store by fingerprint, or from the store by way of a domain CA. IdentityFactory reads
 * the Identity section in its constructor, settles on one source and builds the matching identity
 * on the first request, with an empty one as fallback. The configuration class at the end draws
 * the pieces from such factories, puts them into a QSslConfiguration and throws when one is
 * missing. Certificates returned as X509 pointers belong to the caller, who releases them with
 * X509_free.
 */
#include "qmx/service/Identity.h"

#include "qmx/DynConf.h"
#include "qmx/EventLog.h"
#include "qmx/Logger.h"
#include "qmx/service/Platform.h"
#include "qmx/service/TrustStore.h"
#include "qmx/service/X509Utils.h"
#include "win32/EventLog.h"

#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>

#include <stdexcept>

namespace qmx {

namespace {
const QString kSection = QStringLiteral("Identity");
const QString kCertificate = QStringLiteral("certificate");
const QString kPrivateKey = QStringLiteral("private_key");
const QString kDomainLookup = QStringLiteral("active_directory_domain");

// Converts by way of PEM text and does not release cert, which stays the caller's. An empty PEM
// gives a null certificate.
QSslCertificate toQt(X509* cert) {
    const QByteArray pem = convertCertToPEM(cert);
    return pem.isEmpty() ? QSslCertificate() : QSslCertificate(pem, QSsl::Pem);
}

// Hexadecimal digit pairs counted from the end, one separator skipped between pairs.
QByteArray decodeHash(const QString& text) {
    const QByteArray local = text.toLocal8Bit();
    QByteArray out;
    // Steps back three characters at a time: for "AB CD EF", i is 8, 5 and 2 and picks EF, CD and
    // AB, each put in front of the last. The separator may be any character, but there must be
    // exactly one between pairs.
    for (int i = local.size(); i >= 2; i -= 3) out.prepend(QByteArray::fromHex(local.mid(i - 2, 2)));
    return out;
}
}  // namespace

CertificateConfiguration::~CertificateConfiguration() = default;

// ---- QmxIdentity

QmxIdentity::QmxIdentity() = default;
QmxIdentity::~QmxIdentity() = default;

// The empty identity returns a newly allocated blank certificate, not null, and the caller has to
// free it like any other.
X509* QmxIdentity::getCertificate() const { return X509_new(); }
QByteArray QmxIdentity::getCertHash() const { return QByteArray(); }
QSslKey QmxIdentity::getPrivateKey() const { return QSslKey(); }

X509* QmxIdentity::getCACertificate() const {
    // The entry is looked up once and kept. If no entry has the alias, nothing is kept and the
    // next call searches the configuration again.
    if (!_ca) {
        for (const CAInfo& ca : CAInfo::getFromConf()) {
            if (ca.getAlias() == QLatin1String("MY_CA")) {
                _ca.reset(new CAInfo(ca));
                break;
            }
        }
    }
    // Hands out a duplicate, so the caller can free it without touching the one held in _ca.
    return _ca && _ca->getCert() ? X509_dup(_ca->getCert()) : nullptr;
}

// ---- files

QmxIdentityFile::QmxIdentityFile(const QString& certificatePath, const QString& privateKeyPath)
    : _certificate(certificatePath), _privateKey(privateKeyPath) {}

X509* QmxIdentityFile::getCertificate() const {
    const QString path = _certificate.fileName();
    // The permission check comes before loading, so a file that fails it is not read here.
    if (!check_certificate_file_permission(path)) {
        log_error("Cannot get certificate from the file " + path + ". Permission check failed.");
        return nullptr;
    }
    return loadCert(path);
}

QByteArray QmxIdentityFile::getCertHash() const {
    X509* cert = getCertificate();
    if (!cert) return QByteArray();
    const QByteArray hash = getFingerprint(cert).toLatin1();
    X509_free(cert);
    return hash;
}

QSslKey QmxIdentityFile::getPrivateKey() const {
    const QString path = _privateKey.fileName();
    // QSslKey must be told the algorithm and comes back null when it does not fit, so RSA is tried
    // first and then DSA. The file is opened again for each attempt so that the second one reads
    // from the start. A key of another kind ends as a null key.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Dsa}) {
        if (!check_key_file_permission(path)) {
            log_error("Cannot read private key from file " + path + ". Permission check failed");
            continue;
        }
        if (!_privateKey.open(QIODevice::ReadOnly)) {
            log_error("Cannot open private key file " + path);
            continue;
        }
        QSslKey key(&_privateKey, algorithm, QSsl::Pem, QSsl::PrivateKey);
        _privateKey.close();
        if (!key.isNull()) return key;
    }
    return QSslKey();
}

// ---- the "My" store by fingerprint

QSslKey privateKeyFromStore(const TCertContext& cert) {
    CertStore memory(QStringLiteral("MemStore"), CertStore::Memory);
    if (!memory.open() || !memory.addCertContextToStore(cert)) return QSslKey();
    const QByteArray pfx = memory.PKCSExport();
    return pfx.isEmpty() ? QSslKey() : privateKeyFromPKCS12(pfx);
}

// Does the whole search at construction; the getters only hand out what it found. On failure it
// logs and returns without throwing: the certificate and key stay empty while _hash keeps the
// configured bytes.
QmxIdentityHash::QmxIdentityHash(const QString& hash) : _hash(decodeHash(hash)) {
    CertStore store(QStringLiteral("My"), CertStore::System);
    if (!store.open()) {
        log_error("Cannot open SYSTEM Store for getting certificate hash: " + hash + "  Error: " +
                  qmxStrerror(static_cast<int>(win32::GetLastError())));
        return;
    }
    QString wanted = hash;
    // Brings the configured text into the form getFingerprint is compared in: "ab cd" becomes
    // "AB:CD", so spaces or colons may separate the pairs.
    wanted.replace(' ', ':');
    wanted = wanted.toUpper();
    // Walk a store of our own: the wrapper keeps its handle to itself.
    const std::u16string name = u"My";
    win32::HCERTSTORE handle =
        win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_W, 0, 0, win32::CERT_SYSTEM_STORE_LOCAL_MACHINE, name.c_str());
    win32::PCCERT_CONTEXT c = nullptr;
    // Each call releases the context passed in and returns the next one, so the loop must not free
    // c itself. The candidate gets a duplicate of its own for the same reason. A store that did
    // not open skips the loop and ends in the "not found" message.
    while (handle && (c = win32::CertEnumCertificatesInStore(handle, c))) {
        TCertContext candidate(win32::CertDuplicateCertificateContext(c));
        if (getFingerprint(candidate) == wanted) {
            _cert = candidate;
            // Leaving early means no further enumeration call will release c, so it is freed here,
            // before the store is closed.
            win32::CertFreeCertificateContext(c);
            break;
        }
    }
    if (handle) win32::CertCloseStore(handle, 0);
    if (_cert.isEmpty()) {
        log_error("Certificate not found in the SYSTEM store. Hash: " + hash);
        return;
    }
    _key = privateKeyFromStore(_cert);
}

// Parses a new certificate from the stored DER on each call; null when the constructor found none.
X509* QmxIdentityHash::getCertificate() const { return _cert.isEmpty() ? nullptr : readCert(_cert.der()); }

// Returns the configured bytes whether or not a matching certificate was found in the store.
QByteArray QmxIdentityHash::getCertHash() const {
    if (_hash.isEmpty()) log_error(QStringLiteral("Manually configured hash for the certificate is empty."));
    return _hash;
}

QSslKey QmxIdentityHash::getPrivateKey() const { return _key; }

// ---- the domain CA's machine certificate

QmxIdentityAD::CertLookupResult QmxIdentityAD::lookupCA() {
    CertLookupResult r;
    CertStore store(QStringLiteral("CA"), CertStore::System);
    if (!store.open() || !store.getCACert(r.context)) {
        log_error(QStringLiteral("Error when retrieveing certificate from Active Domain."));
        r.status = SearchError;
        return r;
    }
    r.status = r.context.isEmpty() ? NotFound : Found;
    return r;
}

// Needs the context of a CA that lookupCA reported as Found; the callers check that first. The
// status has the same meaning as there.
QmxIdentityAD::CertLookupResult QmxIdentityAD::lookupMachine(const TCertContext& ca) {
    CertLookupResult r;
    CertStore store(QStringLiteral("My"), CertStore::System);
    if (!store.open() || !store.getCert(ca, r.context)) {
        log_error(QStringLiteral("Error when retrieveing certificate from Active Domain."));
        r.status = SearchError;
        return r;
    }
    r.status = r.context.isEmpty() ? NotFound : Found;
    return r;
}

// The CA is looked up first because the search for the machine's certificate starts from it. The
// three getters of this class each repeat both lookups; nothing is kept between calls.
X509* QmxIdentityAD::getCertificate() const {
    const CertLookupResult ca = lookupCA();
    if (ca.status != Found) {
        log_error(QStringLiteral("Error when retrieving CA certificate from Active Directory/CertStore."));
        return nullptr;
    }
    const CertLookupResult machine = lookupMachine(ca.context);
    if (machine.status != Found) {
        log_error(QStringLiteral("Error when retrieving QMX certificate from Active Directory/CertStore."));
        return nullptr;
    }
    return readCert(machine.context.der());
}

// Both failures give an empty array, but "not found" returns one that is not null and a search
// error returns a null one. Callers who need the difference must test isNull, as isEmpty is true
// for both.
QByteArray QmxIdentityAD::getCertHash() const {
    const CertLookupResult ca = lookupCA();
    if (ca.status == NotFound) {
        log_error(QStringLiteral("CA certificate not found when getting the certificate hash"));
        return QByteArray("");
    }
    if (ca.status == SearchError) {
        log_error(QStringLiteral("CA certificate search error when getting the certificate hash"));
        return QByteArray();
    }
    const CertLookupResult machine = lookupMachine(ca.context);
    if (machine.status == NotFound) {
        log_error(QStringLiteral("Certificate not found when getting the certificate hash"));
        return QByteArray("");
    }
    if (machine.status == SearchError) {
        log_error(QStringLiteral("Certificate search error when getting the certificate hash"));
        return QByteArray();
    }
    QByteArray bytes;
    if (!getFingerprintAsBytes(machine.context, bytes)) {
        log_error(QStringLiteral("Cannot determine the certificate's fingerprint"));
        return QByteArray();
    }
    return bytes;
}

// A failed lookup of either certificate ends in the one message below. When both are found, the
// result of privateKeyFromStore is returned as it is, even if null.
QSslKey QmxIdentityAD::getPrivateKey() const {
    const CertLookupResult ca = lookupCA();
    if (ca.status == Found) {
        const CertLookupResult machine = lookupMachine(ca.context);
        if (machine.status == Found) return privateKeyFromStore(machine.context);
    }
    log_error(QStringLiteral("Cannot get private key. No QMX certificate found."));
    return QSslKey();
}

// ---- the factory

IdentityFactory::IdentityFactory() : _keys{kPrivateKey, kCertificate} {
    if (!DynConf::initialized()) return;
    const DynConf& conf = DynConf::instance();
    // Of several accepted entries the last one decides the source. The first rejected entry ends
    // the loop and leaves the source Undefined, whatever the earlier ones had set.
    for (const QString& key : conf.getKeys(kSection, QString()))
        if (!parseIdentityKey(key, conf.getString(kSection, key, QString()))) break;
}

IdentityFactory::~IdentityFactory() = default;

bool IdentityFactory::parseIdentityKey(const QString& key, const QString& value) {
    bool taken = false;
    if (!_keys.contains(key)) {
        log_error("Identity section contains unknown key " + key);
    } else if (value.isEmpty()) {
        log_error("Identity section has no value for " + key);
    } else {
        const QStringList parts = value.split(':');
        if (parts.size() < 2) {
            log_error("Unexpected value in Identity section for " + key + ". Value = " + value);
        } else {
            const QString scheme = parts.first();
            // Only the first colon separates the scheme; the others are put back.
            // "file:C:/x/cert.pem" gives "C:/x/cert.pem", and "hash:AB:CD" gives "AB:CD".
            const QString rest = parts.mid(1).join(':');
            if (scheme == QLatin1String("file"))
                return parseFileEntry(key, rest);
            // Unlike file entries, lookup and hash entries are not told the key: one of them
            // stands for both the certificate and its private key.
            if (scheme == QLatin1String("lookup")) return parseLookupEntry(rest);
            if (scheme == QLatin1String("hash")) return parseHashEntry(rest);
            log_error("Unknown schema '" + scheme + "' in Identity section");
        }
    }
    // Reached by an unknown key, an empty value, a missing colon or an unknown scheme; it also
    // discards a source set by an earlier entry.
    _source = Undefined;
    return taken;
}

// The certificate and the key come from separate entries, each filling its own path, so a complete
// file identity needs both.
bool IdentityFactory::parseFileEntry(const QString& key, const QString& rest) {
    _source = File;
    if (key == kCertificate)
        _certificateFile = rest;
    else if (key == kPrivateKey)
        _privateKeyFile = rest;
    return true;
}

bool IdentityFactory::parseLookupEntry(const QString& rest) {
    if (rest == kDomainLookup) {
        _source = DirectoryLookup;
        return true;
    }
    log_error("Identity section has unknown value '" + rest + "' defined for lookup");
    _source = Undefined;
    return false;
}

bool IdentityFactory::parseHashEntry(const QString& rest) {
    _source = Hash;
    _hash = rest;
    if (rest.isEmpty()) {
        log_error(QStringLiteral("The certificate fingerprint/hash is empty"));
        _source = Undefined;
        return false;
    }
    return true;
}

// Relative names are resolved through the configuration, so without one they give an empty string;
// absolute names work either way.
QString IdentityFactory::getAbsoluteFilename(const QString& name) const {
    if (QDir::isAbsolutePath(name)) return QFileInfo(name).absoluteFilePath();
    if (DynConf::initialized()) return DynConf::instance().getFile(name).absoluteFilePath();
    log_error("Cannot get the absolute file path for '" + name + "'");
    return QString();
}

QmxIdentityHash* IdentityFactory::createQmxIdentityHash(const QString& hash) const { return new QmxIdentityHash(hash); }

QmxIdentityAD* IdentityFactory::createQmxIdentityAD() const { return new QmxIdentityAD(); }

// Built on the first call and kept. The factory owns the object, so the reference is valid only as
// long as the factory lives.
const QmxIdentity& IdentityFactory::getQmxIdentity() {
    if (_identity) return *_identity;
    switch (_source) {
    case DirectoryLookup: _identity.reset(createQmxIdentityAD()); break;
    case Hash: _identity.reset(createQmxIdentityHash(_hash)); break;
    case File:
        _identity.reset(new QmxIdentityFile(getAbsoluteFilename(_certificateFile), getAbsoluteFilename(_privateKeyFile)));
        break;
    default:
        log_error("The identity source is undefined (Id source = " + QString::number(_source) + ").");
        break;
    }
    if (!_identity) {
        log_error(QStringLiteral("The identity source is neither supported nor defined. Returning default empty "
                                 "Identity."));
        // The empty identity is kept like a real one, so these errors are logged once per factory.
        _identity.reset(new QmxIdentity());
    }
    return *_identity;
}

// ---- the TLS configuration's side

namespace {

class QmxIdentityCertificateConfiguration : public CertificateConfiguration {
public:
    // Sets the local certificate, then the key, then the CA list, so a throw partway leaves the
    // earlier parts already set in config. Each block creates its own factory, which reads the
    // Identity section and builds the identity anew.
    void configure(QSslConfiguration& config) override {
        {
            IdentityFactory factory;
            X509* cert = factory.getQmxIdentity().getCertificate();
            if (!cert)
                throw std::runtime_error(
                    "no certificate found for SSL configuration. Check Identity section in QMX configuration for "
                    "certificate.");
            const QSslCertificate local = toQt(cert);
            // toQt made its own copy through PEM, so the X509 object can go now.
            X509_free(cert);
            config.setLocalCertificate(local);
        }
        {
            IdentityFactory factory;
            const QSslKey key = factory.getQmxIdentity().getPrivateKey();
            if (key.isNull())
                throw std::runtime_error(
                    "cannot get private key for SSL configuration.  Check Identity section in QMX configuration for "
                    "private_key.");
            config.setPrivateKey(key);
        }
        QList<QSslCertificate> cas;
        const QDateTime now = QDateTime::currentDateTime();
        for (const CAInfo& ca : CAInfo::getFromConf()) {
            const QSslCertificate c = toQt(ca.getCert());
            // Both ends of the validity period count as valid. The null test comes first, so the
            // dates of a failed conversion are not looked at. A CA that fails is logged and
            // skipped; the others still go in.
            const bool valid = !c.isNull() && c.effectiveDate() <= now && now <= c.expiryDate() && !c.isBlacklisted();
            if (!valid) {
                log_error("skipping invalid certificate for trusted CA " + ca.getAlias());
                continue;
            }
            cas << c;
        }
        {
            IdentityFactory factory;
            // This CA is required: a missing MY_CA throws, whereas an unusable entry in the loop
            // above is only skipped.
            X509* ca = factory.getQmxIdentity().getCACertificate();
            if (!ca)
                throw std::runtime_error(
                    "no CA certificate found for SSL configuration. Check Trust Store section in QMX configuration for "
                    "MY_CA (CA alias).");
            cas << toQt(ca);
            X509_free(ca);
        }
        config.setCaCertificates(cas);
    }
};

}  // namespace

// Returns a new object that the caller has to delete.
CertificateConfiguration* createQmxIdentityCertificateConfiguration() {
    return new QmxIdentityCertificateConfiguration();
}

}  // namespace qmx
