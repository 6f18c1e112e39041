// Whether a TLS peer may stay: refused only when a certificate of its chain is
// known to be revoked from the cached revocation data.
#pragma once

#include <QList>
#include <QSslCertificate>

namespace qmx {

class CertificateVerifier {
public:
    virtual ~CertificateVerifier();
    virtual bool verify(const QSslCertificate& peer, const QList<QSslCertificate>& chain) = 0;
};

CertificateVerifier* createDefaultSystemCertificateVerifier();

}  // namespace qmx
