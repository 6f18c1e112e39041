/*
 * Opens a Windows certificate store and selects two certificates from it: the CA certificate whose
 * subject carries the computer's DNS domain, and the machine certificate issued under that CA. The
 * expected order is open(), getCACert(), then getCert() with the CA just found. Both searches keep
 * the candidate with the latest start of validity and check it before handing it out. The free
 * functions wrap single CryptoAPI queries, and the class combines them. Failure comes back as
 * false or an empty value, but a search that finds nothing returns true and leaves its result
 * untouched, so callers must look at the result as well.
 */
#include "qmx/service/CertStore.h"

#include "qmx/EventLog.h"
#include "qmx/Logger.h"
#include "qmx/service/X509Utils.h"
#include "win32/EventLog.h"

#include <QSet>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qmx {

// The service's own extended key usage; checkRequiredOIDs() demands it next to the two standard
// TLS ones.
const char* const CertStore::serviceUsageOid = "1.3.6.1.4.1.59811.1.1";

namespace {

// Windows keeps one last error per thread, so this must run before another API call can overwrite
// the code.
QString lastErrorText() { return qmxStrerror(static_cast<int>(win32::GetLastError())); }

bool getCertNameString(const TCertContext& cert, uint32_t flags, QString& name) {
    // With no buffer the call only reports the length, terminating zero included. A certificate
    // without such a name still reports 1, so it gives an empty name and success, not an error.
    const uint32_t size =
        win32::CertGetNameStringA(cert.get(), win32::CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    if (size == 0) {
        log_error(QStringLiteral("Error in getting name string from certificate."));
        return false;
    }
    std::vector<char> buffer(size);
    if (win32::CertGetNameStringA(cert.get(), win32::CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, buffer.data(),
                                  size) == 0) {
        log_error("Error in getting name string from certificate. Error " + lastErrorText());
        return false;
    }
    name = QString::fromLocal8Bit(buffer.data());
    return true;
}

// Returns the extension as the decoded Windows structure laid out in a byte array; callers check
// the size and then read it as that structure. A null certificate and a missing extension both end
// in the same empty result.
QByteArray decodeCertExtension(const TCertContext& cert, const char* oid) {
    const win32::CERT_INFO* info = cert.get() ? cert.get()->pCertInfo : nullptr;
    win32::CERT_EXTENSION* ext =
        info ? win32::CertFindExtension(oid, info->cExtension, info->rgExtension) : nullptr;
    if (!ext) {
        log_error(QStringLiteral("Cannot get the certificate extension for OID ") + oid);
        return QByteArray();
    }
    const uint32_t enc = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
    uint32_t size = 0;
    QByteArray out;
    // First of two calls: this one asks for the size, the next one decodes. The no-copy flag lets
    // pointers in the result refer to the encoded bytes inside the certificate, so the array may
    // be used only while the certificate context lives.
    bool ok = win32::CryptDecodeObjectEx(enc, ext->pszObjId, ext->Value.pbData, ext->Value.cbData,
                                         win32::CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &size);
    if (ok) {
        out.resize(static_cast<int>(size));
        ok = win32::CryptDecodeObjectEx(enc, ext->pszObjId, ext->Value.pbData, ext->Value.cbData,
                                        win32::CRYPT_DECODE_NOCOPY_FLAG, nullptr, out.data(), &size);
    }
    if (!ok) {
        log_error(QStringLiteral("Cannot decode the certificate extension data for OID ") + oid + ".Error " +
                  lastErrorText());
        return QByteArray();
    }
    return out;
}

// Reads a property in two steps, size and then content. The array is cut to the size finally
// reported, or emptied on failure. A property that exists but is empty also returns false, without
// a log line.
bool getCertProperty(const TCertContext& cert, uint32_t id, QByteArray& out) {
    out.clear();
    uint32_t size = 0;
    bool ok = win32::CertGetCertificateContextProperty(cert.get(), id, nullptr, &size);
    if (ok) {
        out.resize(static_cast<int>(size));
        ok = win32::CertGetCertificateContextProperty(cert.get(), id, out.data(), &size);
        out.resize(ok ? static_cast<int>(size) : 0);
    }
    if (!ok) log_error("Failed to get certificate property. Property id " + QString::number(id));
    return !out.isEmpty();
}

}  // namespace

// Returns a null string on failure, which is what findCACert() tests for.
QString getComputerDnsDomain() {
    uint32_t size = 0;
    // This call is expected to fail; it is made for the required size, terminator included. The
    // buffer below gets one zero byte more, so the text is terminated in any case.
    win32::GetComputerNameExA(win32::ComputerNameDnsDomain, nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (size == 0 || !win32::GetComputerNameExA(win32::ComputerNameDnsDomain, buffer.data(), &size)) {
        log_error("Cannot get domain name. Error " + lastErrorText());
        return QString();
    }
    return QString::fromLocal8Bit(buffer.data());
}

bool getSubjectName(const TCertContext& cert, QString& name) { return getCertNameString(cert, 0, name); }

bool getIssuerName(const TCertContext& cert, QString& name) {
    return getCertNameString(cert, win32::CERT_NAME_ISSUER_FLAG, name);
}

// A certificate without the basic constraints extension counts as not being a CA, as does one
// whose extension cannot be decoded.
bool checkSubjectTypeCA(const TCertContext& cert) {
    const QByteArray d = decodeCertExtension(cert, win32::szOID_BASIC_CONSTRAINTS2);
    if (d.size() < static_cast<int>(sizeof(win32::CERT_BASIC_CONSTRAINTS2_INFO))) {
        log_error(QStringLiteral("Cannot determine if the certificate has subject type CA"));
        return false;
    }
    win32::CERT_BASIC_CONSTRAINTS2_INFO info{};
    // Copies the structure out, because a byte array does not promise the alignment the structure
    // needs.
    std::memcpy(&info, d.constData(), sizeof info);
    return info.fCA != 0;
}

bool getFingerprintAsBytes(const TCertContext& cert, QByteArray& out) {
    if (getCertProperty(cert, win32::CERT_SHA1_HASH_PROP_ID, out)) return true;
    log_error(QStringLiteral("Failed to get certificate fingerprint."));
    return false;
}

QString getFingerprint(const TCertContext& cert) {
    QByteArray bytes;
    return getFingerprintAsBytes(cert, bytes) ? formatFingerprint(bytes) : QString();
}

// Asks for the property and not for the extension, since Windows can derive an identifier from the
// public key when the certificate carries none.
bool getSubjectKeyId(const TCertContext& cert, QByteArray& out) {
    if (getCertProperty(cert, win32::CERT_KEY_IDENTIFIER_PROP_ID, out)) return true;
    log_error(QStringLiteral("Failed to get subject key identifier"));
    return false;
}

bool getAuthorityKeyId(const TCertContext& cert, QByteArray& out) {
    out.clear();
    const QByteArray d = decodeCertExtension(cert, win32::szOID_AUTHORITY_KEY_IDENTIFIER2);
    // Without this check an empty result of the decoder would be read as a structure.
    if (d.size() < static_cast<int>(sizeof(win32::CERT_AUTHORITY_KEY_ID2_INFO))) return false;
    const auto* info = reinterpret_cast<const win32::CERT_AUTHORITY_KEY_ID2_INFO*>(d.constData());
    // The key identifier is optional in this extension, which may name the issuer by other means;
    // `out` then stays empty and the result is false. The bytes are copied because the structure
    // points to memory owned by the certificate or by `d`.
    if (info->KeyId.cbData) out = QByteArray(reinterpret_cast<const char*>(info->KeyId.pbData),
                                             static_cast<int>(info->KeyId.cbData));
    return !out.isEmpty();
}

// Two things must hold: Windows builds a chain without any trust error, and the given CA is one of
// the certificates in it. A chain ending in some other trusted root is therefore refused, and so
// is an empty `ca`.
bool verifyCertificate(const TCertContext& cert, const TCertContext& ca) {
    win32::CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    win32::PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!win32::CertGetCertificateChain(nullptr, cert.get(), nullptr, nullptr, &para,
                                        win32::CERT_CHAIN_CACHE_END_CERT, nullptr, &chain)) {
        log_error(QStringLiteral("Certificate chain for verifying the trust cannot be built."));
        return false;
    }
    bool found = false;
    if (chain->TrustStatus.dwErrorStatus != win32::CERT_TRUST_NO_ERROR) {
        log_error("Certificate chain trust error. Chain trust status = " +
                  QString::number(chain->TrustStatus.dwErrorStatus));
    } else if (ca.get()) {
        // Searches every element of every simple chain and stops both loops at the first match.
        for (uint32_t i = 0; i < chain->cChain && !found; ++i)
            for (uint32_t j = 0; j < chain->rgpChain[i]->cElement && !found; ++j)
                found = win32::CertCompareCertificate(win32::X509_ASN_ENCODING,
                                                      chain->rgpChain[i]->rgpElement[j]->pCertContext->pCertInfo,
                                                      ca.get()->pCertInfo);
    }
    // The chain is released here for all outcomes; an early return added above would leak it.
    win32::CertFreeCertificateChain(chain);
    return found;
}

// ---- CertStore

CertStore::CertStore(const QString& name, ProviderType type)
    : _logger(LoggerRepository::getLogger("server.services")), _name(name), _type(type) {}

// Duplicating the handle adds a reference to the same store, so the copy and the original can each
// close their own.
CertStore::CertStore(const CertStore& other)
    : _logger(other._logger),
      _open(other._open),
      _name(other._name),
      _type(other._type),
      _store(other._store ? win32::CertDuplicateStore(other._store) : nullptr) {}

CertStore::~CertStore() {
    if (_open) close();
}

// Calling it again on an open store does nothing and succeeds.
bool CertStore::open() {
    if (_open) return true;
    if (_type == System) {
        // The system provider used here takes the store name as UTF-16. The flag selects the
        // stores of the local machine, not those of the current user.
        const std::u16string name = _name.toStdU16String();
        _store = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_W, 0, 0, win32::CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                      name.c_str());
    } else if (_type == Memory) {
        _store = win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    } else {
        // Sets an error code by hand so that the shared failure branch below has a reason to
        // report for an unknown type.
        win32::SetLastError(win32::ERROR_INVALID_PARAMETER_CODE);
    }
    if (!_store) {
        log_error("Cannot open Windows Certificate Store " + _name + ". Error " + lastErrorText());
        return false;
    }
    _open = true;
    return true;
}

void CertStore::close() {
    if (!_open) return;
    // The handle is forgotten only once closing has succeeded; after a failure the store still
    // counts as open and close() can be tried again. With flags 0, certificate contexts already
    // handed out remain valid.
    if (win32::CertCloseStore(_store, 0)) {
        _store = nullptr;
        _open = false;
    } else {
        log_error("Unable to close the cert store. Error " + lastErrorText());
    }
}

// A matching certificate already in the store is replaced, so adding the same one twice leaves a
// single entry.
bool CertStore::addCertContextToStore(const TCertContext& context) {
    if (!win32::CertAddCertificateContextToStore(_store, context.get(), win32::CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr)) {
        log_error("Failed to add a certificate to the store " + _name + ". Error " + lastErrorText());
        return false;
    }
    return true;
}

QByteArray CertStore::PKCSExport() const {
    // With the two report flags the export fails when a private key is missing or not exportable,
    // where it would otherwise succeed without that key.
    const uint32_t flags = win32::EXPORT_PRIVATE_KEYS | win32::REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY |
                           win32::REPORT_NO_PRIVATE_KEY;
    win32::CRYPT_DATA_BLOB blob{0, nullptr};
    // As pbData is null, this call only fills in cbData, the number of bytes to allocate.
    if (!win32::PFXExportCertStoreEx(_store, &blob, u"", nullptr, flags)) {
        log_error("Error trying to export certificate with private key. " + lastErrorText());
        return QByteArray();
    }
    // Asks for at least one byte, because malloc(0) may return null and would look like running
    // out of memory.
    blob.pbData = static_cast<uint8_t*>(std::malloc(blob.cbData ? blob.cbData : 1));
    if (!blob.pbData) {
        log_error(QStringLiteral("Malloc failed when trying to export certificate with private key."));
        return QByteArray();
    }
    QByteArray out;
    if (win32::PFXExportCertStoreEx(_store, &blob, u"", nullptr, flags))
        out = QByteArray(reinterpret_cast<const char*>(blob.pbData), static_cast<int>(blob.cbData));
    else
        log_error("Error trying to export certificate with private key. " + lastErrorText());
    std::free(blob.pbData);
    return out;
}

// True means only that the search ran without error; `out` is set just when a certificate was
// found.
bool CertStore::getCACert(TCertContext& out) const {
    if (!_store) {
        log_error(QStringLiteral("Cannot get CA certificate, as cannot access CertStore. Was it opened?"));
        return false;
    }
    return findCACert(out);
}

// Builds one attribute of type domain component per label of the domain: corp.example.com gives
// the three values corp, example and com. The arrays come from new[] and must go back through
// deallocateCertRDNAttr().
void CertStore::allocateCertRDNAttr(win32::CERT_RDN& rdn, const QList<QByteArray>& parts) const {
    rdn.cRDNAttr = static_cast<uint32_t>(parts.size());
    rdn.rgRDNAttr = parts.isEmpty() ? nullptr : new win32::CERT_RDN_ATTR[parts.size()];
    for (int i = 0; i < parts.size(); ++i) {
        win32::CERT_RDN_ATTR& a = rdn.rgRDNAttr[i];
        a.pszObjId = win32::szOID_DOMAIN_COMPONENT;
        a.dwValueType = win32::CERT_RDN_IA5_STRING;
        a.Value.cbData = static_cast<uint32_t>(parts[i].size());
        // The value is counted, not terminated; cbData leaves out the extra byte.
        a.Value.pbData = new uint8_t[parts[i].size() + 1];
        std::memcpy(a.Value.pbData, parts[i].constData(), static_cast<size_t>(parts[i].size()));
    }
}

// Relies on cRDNAttr still being the count that was allocated. Resetting both fields makes a
// second call harmless.
void CertStore::deallocateCertRDNAttr(win32::CERT_RDN& rdn) const {
    for (uint32_t i = 0; i < rdn.cRDNAttr; ++i) delete[] rdn.rgRDNAttr[i].Value.pbData;
    delete[] rdn.rgRDNAttr;
    rdn.rgRDNAttr = nullptr;
    rdn.cRDNAttr = 0;
}

bool CertStore::findCACert(TCertContext& out) const {
    const QString domain = getComputerDnsDomain();
    if (domain.isNull()) return false;
    if (!_store) {
        log_error(QStringLiteral("Cannot search for CA certificate, no CertStore is open"));
        return false;
    }
    QList<QByteArray> parts;
    for (const QString& p : domain.split('.', Qt::SkipEmptyParts)) parts << p.toUtf8();
    win32::CERT_RDN rdn{0, nullptr};
    allocateCertRDNAttr(rdn, parts);
    win32::FILETIME latest{0, 0};
    TCertContext best;
    win32::PCCERT_CONTEXT c = nullptr;
    const uint32_t enc = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
    // Each call frees the context passed in as the previous one, so the loop has nothing to
    // release, and it ends when null comes back.
    while ((c = win32::CertFindCertificateInStore(_store, enc, 0, win32::CERT_FIND_SUBJECT_ATTR, &rdn, c))) {
        // The duplicate gives the candidate a reference of its own, which survives the next find
        // call freeing `c`.
        TCertContext candidate(win32::CertDuplicateCertificateContext(c));
        if (isLatestCert(candidate, latest)) best = candidate;
    }
    deallocateCertRDNAttr(rdn);
    // No match is not an error here: the caller gets true and an unchanged `out`.
    if (best.isEmpty()) return true;
    // Only the latest candidate is checked. If it is not self-issued or not marked as a CA, the
    // search fails and does not fall back to an older one.
    if (matchSubjectToIssuer(best) && isSubjectTypeCA(best)) {
        logCertInfo(best);
        out = best;
        return true;
    }
    log_error(QStringLiteral("CA certifiate found, but fails to match required checks"));
    return false;
}

bool CertStore::getCert(const TCertContext& ca, TCertContext& out) const {
    if (!_store) {
        log_error(QStringLiteral("Cannot get certificate, as cannot access CertStore. Was it opened?"));
        return false;
    }
    return findCert(ca, out);
}

// Links the two certificates by key identifier: the authority key identifier of the machine
// certificate has to equal the subject key identifier of the CA. Of those that also carry the
// required usages, the latest is taken and its chain verified.
bool CertStore::findCert(const TCertContext& ca, TCertContext& out) const {
    QByteArray caKeyId;
    if (!getSubjectKeyId(ca, caKeyId)) {
        log_error(QStringLiteral("Cannot get Subject Key Identifier from the CA certificate."));
        return false;
    }
    win32::FILETIME latest{0, 0};
    TCertContext best;
    win32::PCCERT_CONTEXT c = nullptr;
    // As in findCACert(), the enumeration frees the previous context itself, so `continue` leaks
    // nothing.
    while ((c = win32::CertEnumCertificatesInStore(_store, c))) {
        TCertContext candidate(win32::CertDuplicateCertificateContext(c));
        QByteArray aki;
        if (!getAuthorityKeyId(candidate, aki) || aki != caKeyId) continue;
        // Has to come before isLatestCert(), which moves `latest` forward: a certificate rejected
        // afterwards would already have shut out older, suitable ones.
        if (!checkRequiredOIDs(candidate)) continue;
        if (isLatestCert(candidate, latest)) best = candidate;
    }
    if (best.isEmpty()) {
        log_error(QStringLiteral("Cannot find the machine certificate in the store"));
        return true;
    }
    // Only the selected certificate is verified; when that fails, no older candidate is tried.
    if (!verifyCertificate(best, ca)) return false;
    logCertInfo(best);
    out = best;
    return true;
}

bool CertStore::checkRequiredOIDs(const TCertContext& cert) const {
    // The two literal entries are the standard usages for TLS server and TLS client
    // authentication. Usages outside this set are ignored.
    static const QSet<QByteArray> required{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2", serviceUsageOid};
    const win32::CERT_INFO* info = cert.get()->pCertInfo;
    win32::CERT_EXTENSION* ext = win32::CertFindExtension(win32::szOID_ENHANCED_KEY_USAGE, info->cExtension,
                                                          info->rgExtension);
    uint32_t size = 0;
    const uint32_t enc = win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING;
    // A certificate without the extension stops here and is refused, although by the X.509 rules
    // such a certificate is not restricted in its use.
    bool ok = ext && win32::CryptDecodeObjectEx(enc, win32::szOID_ENHANCED_KEY_USAGE, ext->Value.pbData,
                                                ext->Value.cbData, 0, nullptr, nullptr, &size);
    // The decoded structure holds pointers to strings inside this same buffer, so the buffer must
    // stay alive and unchanged until the loop below is done.
    std::vector<uint8_t> buffer;
    if (ok) {
        buffer.resize(size);
        ok = win32::CryptDecodeObjectEx(enc, win32::szOID_ENHANCED_KEY_USAGE, ext->Value.pbData, ext->Value.cbData,
                                        0, nullptr, buffer.data(), &size);
    }
    if (!ok) {
        log_error(QStringLiteral("Problem to check enhanced key usage (EKU) of the certificate"));
        return false;
    }
    const auto* usage = reinterpret_cast<const win32::CERT_ENHKEY_USAGE*>(buffer.data());
    int count = 0;
    for (uint32_t i = 0; i < usage->cUsageIdentifier; ++i)
        if (required.contains(QByteArray(usage->rgpszUsageIdentifier[i]))) ++count;
    if (count == required.size()) return true;
    log_error(QStringLiteral("Not all required OIDs were found in the certificate."));
    log_error(QStringLiteral("Problem to check enhanced key usage (EKU) of the certificate"));
    return false;
}

bool CertStore::isSubjectTypeCA(const TCertContext& cert) const {
    if (checkSubjectTypeCA(cert)) return true;
    log_error(QStringLiteral("The Subject type of the CA certificate is not CA"));
    return false;
}

// Tests for a self-issued certificate by comparing the two display names; a name that cannot be
// read counts as a mismatch.
bool CertStore::matchSubjectToIssuer(const TCertContext& cert) const {
    QString subject, issuer;
    if (!getSubjectName(cert, subject)) {
        log_error(QStringLiteral("Cannot get the subject of the certificate"));
        return false;
    }
    if (!getIssuerName(cert, issuer)) {
        log_error(QStringLiteral("Cannot get the issuer of the certificate"));
        return false;
    }
    if (subject != issuer) {
        log_error(QStringLiteral("Certificate Subject does not match Issuer"));
        return false;
    }
    return true;
}

// Does more than compare: on true it also stores the new start date, so it should be called once
// per acceptable candidate. The searches start from a zero time, which any real date exceeds. With
// start dates in 2021, 2023 and 2022 the results are true, true and false, and the 2023
// certificate stays. On equal dates the one seen first is kept.
bool CertStore::isLatestCert(const TCertContext& cert, win32::FILETIME& latest) const {
    const win32::FILETIME& notBefore = cert.get()->pCertInfo->NotBefore;
    if (win32::CompareFileTime(&notBefore, &latest) <= 0) return false;
    latest = notBefore;
    return true;
}

void CertStore::logCertInfo(const TCertContext& cert) const {
    // Leaves early because the text below needs several certificate queries that would be wasted
    // when the level is off.
    if (!_logger.isEnabled(Logger::Info)) return;
    QString subject;
    getSubjectName(cert, subject);
    _logger.log(QStringLiteral("The") + (checkSubjectTypeCA(cert) ? " CA " : " ") + "certificate with subject '" +
                    subject + "' having fingerprint " + getFingerprint(cert) + " selected",
                Logger::Info);
}

}  // namespace qmx
