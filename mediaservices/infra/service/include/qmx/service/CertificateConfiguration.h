// What a TLS socket configuration takes from the service's identity.
#pragma once

#include <QSslConfiguration>

namespace qmx {

class CertificateConfiguration {
public:
    virtual ~CertificateConfiguration();
    // Sets the local certificate, the private key and the CA certificates;
    // throws std::runtime_error when the identity cannot be loaded.
    virtual void configure(QSslConfiguration& config) = 0;
};

// The configuration of the service's configured identity; the caller owns it.
CertificateConfiguration* createQmxIdentityCertificateConfiguration();

}  // namespace qmx
