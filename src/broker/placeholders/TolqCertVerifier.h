// Placeholder for the certificate verifier, to be replaced by the real class:
// without the hosted side's trust data it accepts no certificate.
#pragma once

#include "morrow/Interfaces.h"

namespace tolq {
namespace qzc {

class TolqCertVerifier : public mrw::CertificateVerifier {
public:
    TolqCertVerifier() {}
    ~TolqCertVerifier() override {}
    bool verify(X509*, const std::string&) override { return false; }
    bool verify(X509_STORE_CTX*, const std::vector<std::string>&, const std::string&) override { return false; }
};

}  // namespace qzc
}  // namespace tolq
