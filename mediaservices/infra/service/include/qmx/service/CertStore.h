// The local machine's certificate stores: the domain's CA in "CA", the machine
// certificate it issued in "My", private keys carried over through an
// in-memory PKCS#12 export. Every failure is one error line; nothing throws.
#pragma once

#include <QByteArray>
#include <QString>

#include "win32/CertStore.h"

namespace qmx {

class Logger;

template <typename Context>
class BasicCertContext {
public:
    BasicCertContext() = default;
    // Takes over a context the caller holds.
    explicit BasicCertContext(Context c) : _c(c) {}
    BasicCertContext(const BasicCertContext& o) : _c(o._c ? win32::CertDuplicateCertificateContext(o._c) : nullptr) {}
    BasicCertContext& operator=(const BasicCertContext& o) {
        if (this != &o && _c != o._c) {
            reset();
            _c = o._c ? win32::CertDuplicateCertificateContext(o._c) : nullptr;
        }
        return *this;
    }
    ~BasicCertContext() { reset(); }
    void reset(Context c = nullptr) {
        if (_c) win32::CertFreeCertificateContext(_c);
        _c = c;
    }
    Context get() const { return _c; }
    bool isEmpty() const { return _c == nullptr; }
    // The certificate's DER bytes; null when empty.
    QByteArray der() const {
        return _c ? QByteArray(reinterpret_cast<const char*>(_c->pbCertEncoded), static_cast<int>(_c->cbCertEncoded))
                  : QByteArray();
    }

private:
    Context _c = nullptr;
};
using TCertContext = BasicCertContext<win32::PCCERT_CONTEXT>;

class CertStore {
public:
    enum ProviderType { System = 0, Memory = 1 };
    // The product's own usage, required of a machine certificate beside TLS
    // server and client authentication.
    static const char* const serviceUsageOid;

    CertStore(const QString& name, ProviderType type);
    // Copies every member; an open handle is shared by reference, so that each
    // copy closes its own.
    CertStore(const CertStore& other);
    CertStore& operator=(const CertStore&) = delete;
    ~CertStore();

    bool open();
    void close();
    bool isOpen() const { return _open; }
    bool addCertContextToStore(const TCertContext& context);
    QByteArray PKCSExport() const;
    bool getCACert(TCertContext& out) const;
    bool getCert(const TCertContext& ca, TCertContext& out) const;

private:
    bool findCACert(TCertContext& out) const;
    bool findCert(const TCertContext& ca, TCertContext& out) const;
    bool checkRequiredOIDs(const TCertContext& cert) const;
    bool isSubjectTypeCA(const TCertContext& cert) const;
    bool matchSubjectToIssuer(const TCertContext& cert) const;
    bool isLatestCert(const TCertContext& cert, win32::FILETIME& latest) const;
    void logCertInfo(const TCertContext& cert) const;
    void allocateCertRDNAttr(win32::CERT_RDN& rdn, const QList<QByteArray>& parts) const;
    void deallocateCertRDNAttr(win32::CERT_RDN& rdn) const;

    const Logger& _logger;
    bool _open = false;
    QString _name;
    ProviderType _type;
    win32::HCERTSTORE _store = nullptr;
};

bool getSubjectName(const TCertContext& cert, QString& name);
bool getIssuerName(const TCertContext& cert, QString& name);
bool checkSubjectTypeCA(const TCertContext& cert);
bool getFingerprintAsBytes(const TCertContext& cert, QByteArray& out);
QString getFingerprint(const TCertContext& cert);
bool getSubjectKeyId(const TCertContext& cert, QByteArray& out);
bool getAuthorityKeyId(const TCertContext& cert, QByteArray& out);
bool verifyCertificate(const TCertContext& cert, const TCertContext& ca);
// The machine's DNS domain; null (after a log line) when it cannot be read.
QString getComputerDnsDomain();

}  // namespace qmx
