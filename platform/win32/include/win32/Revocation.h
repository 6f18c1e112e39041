// Revocation checks from cached data only, in the manner of CertVerifyRevocation:
// the cache is a folder of CRL files (PEM or DER), which nothing here fetches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

constexpr uint32_t CRYPT_E_REVOKED = 0x80092010u;
constexpr uint32_t CRYPT_E_NO_REVOCATION_CHECK = 0x80092012u;
constexpr uint32_t CRYPT_E_REVOCATION_OFFLINE = 0x80092013u;

struct CertRevocationStatus {
    uint32_t cbSize;
    uint32_t dwIndex;
    uint32_t dwError;
    uint32_t dwReason;
    uint32_t fHasFreshnessTime;
    uint32_t dwFreshnessTime;
};

// $TOLQ_CRL_CACHE, else "Norvel/crl-cache" under the roaming application-data folder.
std::string crlCacheFolder();
void setCrlCacheFolder(const std::string& folder);

// Checks each DER certificate in order; a certificate's issuer is looked for
// among the others, then in the machine's "Root" and "CA" stores and its trust
// list. Only a CRL that issuer signed counts, and of several the newest
// (thisUpdate, then CRL number). Stops at the first certificate that is revoked
// or cannot be checked and describes it in `status`. CRL files that do not
// parse are named in `unreadable` and count as no data. A self-issued
// certificate is not checked.
bool CertVerifyRevocation(const std::vector<std::vector<uint8_t>>& certificates, CertRevocationStatus* status,
                          std::vector<std::string>* unreadable = nullptr);

}  // namespace win32
