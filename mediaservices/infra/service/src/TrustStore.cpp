/*
 * Builds the list of trusted certificate authorities from the configuration, where each alias
 * names a certificate source and optionally a revocation source. Constructing an entry resolves
 * the certificate from a file or the Windows store, then the revocation address, and finally
 * checks that the outcome is consistent. Problems are logged and kept in an ok flag rather than
 * thrown, and entries that are not ok are left out of the list. Each entry owns its X509 object,
 * so copies duplicate it.
 */
#include "qmx/service/TrustStore.h"

#include "qmx/DynConf.h"
#include "qmx/Logger.h"
#include "qmx/service/CertStore.h"
#include "qmx/service/Platform.h"
#include "qmx/service/X509Utils.h"

#include <QDir>
#include <QFileInfo>

namespace qmx {

namespace {
const QString kSection = QStringLiteral("Trust Store");
const QString kFile = QStringLiteral("file:");
const QString kLookup = QStringLiteral("lookup:");
const QString kCrl = QStringLiteral("crl:");
const QString kDomainLookup = QStringLiteral("active_directory_domain");

// The text after the first `scheme`, up to a second one if any.
QString afterScheme(const QString& source, const QString& scheme) {
    const int start = source.indexOf(scheme) + scheme.size();
    const int next = source.indexOf(scheme, start);
    return next < 0 ? source.mid(start) : source.mid(start, next - start);
}
}  // namespace

// Returns an empty list while the configuration is not initialized. One bad alias does not stop
// the others from being loaded.
QList<CAInfo> CAInfo::getFromConf() {
    QList<CAInfo> out;
    if (!DynConf::initialized()) return out;
    const DynConf& conf = DynConf::instance();
    for (const QString& alias : conf.getKeys(kSection, QString())) {
        const QStringList sub = conf.getKeys(kSection, alias);
        // An alias without subkeys is written in the old single-line form, which is reported and
        // skipped.
        if (sub.isEmpty()) {
            log_error("Syntax: \"" + alias + "=" + conf.getString(kSection, alias, QString()) +
                      "\" is DEPRECATED AND IGNORED. See the integrator's guide for the correct syntax.");
            continue;
        }
        // An unknown subkey is only reported; the alias is still built from its known ones.
        for (const QString& key : sub)
            if (key.compare("revocation", Qt::CaseInsensitive) != 0 && key.compare("certificate", Qt::CaseInsensitive) != 0)
                log_error("Unknown key " + alias + "\\" + key);
        CAInfo ca(alias, conf.getString(kSection, alias + "/certificate", QString()),
                  conf.getString(kSection, alias + "/revocation", QString()));
        if (ca.isOk())
            out.append(ca);
        else
            log_error("CA (alias=" + alias + ") is not ok, it is excluded from the CA list");
    }
    return out;
}

CAInfo::CAInfo() : _cert(X509_new()) {}

// The order matters: sanityCheck judges the file name and lookup flag that resolveCACertInfo sets,
// and it can only withdraw the ok state, never grant it.
CAInfo::CAInfo(const QString& alias, const QString& certificateSource, const QString& revocationSource)
    : _alias(alias), _cert(X509_new()) {
    resolveCACertInfo(certificateSource);
    resolveCARevocationInfo(revocationSource);
    sanityCheck();
}

// The duplicate gives both objects a certificate of their own to free. A source without one yields
// a fresh empty X509, as in the default constructor.
CAInfo::CAInfo(const CAInfo& other)
    : _alias(other._alias),
      _certFile(other._certFile),
      _crlUrl(other._crlUrl),
      _activeDirectory(other._activeDirectory),
      _ok(other._ok),
      _cert(other._cert ? X509_dup(other._cert) : X509_new()) {}

CAInfo& CAInfo::operator=(const CAInfo& other) {
    // Without this test, self-assignment would free the certificate and then try to duplicate it.
    if (this == &other) return *this;
    _alias = other._alias;
    _certFile = other._certFile;
    _crlUrl = other._crlUrl;
    _activeDirectory = other._activeDirectory;
    _ok = other._ok;
    if (other._cert) {
        freeCACert();
        _cert = X509_dup(other._cert);
    }
    return *this;
}

CAInfo::~CAInfo() { freeCACert(); }

// X509_free accepts null, and resetting the pointer prevents a second free when the destructor or
// another source follows.
void CAInfo::freeCACert() {
    X509_free(_cert);
    _cert = nullptr;
}

void CAInfo::resolveCACertInfo(const QString& source) {
    if (source.startsWith(kFile))
        usesFileScheme(source);
    else if (source.startsWith(kLookup))
        usesLookupScheme(source);
    else
        log_error("Error in resolving certificate source for the CA " + _alias + " in Trust Store. Input '" + source +
                  "'");
}

// The permission check comes before loading, so a refused file is never parsed. On refusal
// _certFile is left unset, while a file that passes but cannot be loaded leaves _cert null and the
// entry not ok.
void CAInfo::usesFileScheme(const QString& source) {
    const QString file = afterScheme(source, kFile);
    const QString path = QFileInfo(getFileName(file)).absoluteFilePath();
    if (!check_certificate_file_permission(path)) {
        log_error("Cannot get certificate from file " + file);
        _ok = false;
        return;
    }
    _certFile = path;
    freeCACert();
    _cert = loadCert(path);
    _ok = _cert != nullptr;
}

// Relative names are resolved through the configuration's getFile; without a configuration the
// name is returned unchanged and an error is logged.
QString CAInfo::getFileName(const QString& file) const {
    if (QDir::isAbsolutePath(file)) return file;
    if (DynConf::initialized()) return DynConf::instance().getFile(file).absoluteFilePath();
    log_error("Cannot resolve the correct file name for the certificate '" + file + "'");
    return file;
}

void CAInfo::usesLookupScheme(const QString& source) {
    // Stays false through all the early returns below and turns true only once a certificate from
    // the store has been parsed.
    _ok = false;
    if (!supportLookupScheme()) {
        log_error(QStringLiteral("The current platform does not support automatic lookup of certificates with Active "
                                 "Directory"));
        return;
    }
    const QString type = source.mid(source.indexOf(kLookup) + kLookup.size());
    if (type != kDomainLookup) {
        log_error("The CA " + _alias + " in Trust Store is configured with unknown lookup type " + type);
        return;
    }
    // Set before the store is read, so that sanityCheck does not ask for a certificate file even
    // when the lookup finds nothing.
    _activeDirectory = true;
    const QByteArray der = getCACertFromStore();
    if (der.isEmpty()) {
        log_error(QStringLiteral("No CA certificate found in the system certificate store"));
        return;
    }
    // The old certificate is freed only after the new one has been parsed, so a parse failure
    // leaves _cert as it was, with _ok false.
    if (X509* cert = readCert(der)) {
        freeCACert();
        _cert = cert;
        _ok = true;
    }
}

// An empty array stands for every kind of failure, and the caller tests for just that.
QByteArray CAInfo::getCACertFromStore() const {
    CertStore store(QStringLiteral("CA"), CertStore::System);
    if (!store.open()) {
        log_error(QStringLiteral("Cannot open Windows certificate store"));
        return QByteArray();
    }
    TCertContext ca;
    if (!store.getCACert(ca) || ca.isEmpty()) {
        log_error(QStringLiteral("No CA certificate found in the Windows certificate store"));
        return QByteArray();
    }
    return ca.der();
}

// Revocation is optional: an empty source is accepted silently, and an unknown scheme is logged
// without making the CA unusable.
void CAInfo::resolveCARevocationInfo(const QString& source) {
    if (source.isEmpty()) return;
    if (source.startsWith(kCrl))
        _crlUrl = QUrl(source.mid(source.indexOf(kCrl) + kCrl.size()));
    else
        log_error("Error in resolving certificate revocation for the CA " + _alias + " in Trust Store. Input '" +
                  source + "'");
}

void CAInfo::sanityCheck() {
    if (_activeDirectory && !_certFile.isEmpty()) {
        _ok = false;
        log_error("CA (alias=" + _alias + ") is wrongly configured, it is not possible to use both certificate file " +
                  _certFile + " and Active Directory lookup");
    } else if (!_activeDirectory && !QFileInfo::exists(_certFile)) {
        _ok = false;
        log_error("CA (alias=" + _alias + ") is wrongly configured, the certificate file " + _certFile +
                  " does not exist");
    }
}

}  // namespace qmx
