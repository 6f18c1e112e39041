#include "win32/Revocation.h"

#include "win32/Environment.h"

#include <dirent.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace win32 {

namespace {

std::mutex g_lock;
std::string g_folder;

struct Crls {
    std::vector<X509_CRL*> list;
    ~Crls() {
        for (X509_CRL* c : list) X509_CRL_free(c);
    }
};

// Every CRL of a file: PEM blocks one after another, or one DER CRL.
bool readCrls(const std::string& path, std::vector<X509_CRL*>& out) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) return false;
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    size_t before = out.size();
    while (X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) out.push_back(c);
    BIO_free(bio);
    ERR_clear_error();
    if (out.size() > before) return true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    X509_CRL* der = d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size()));
    ERR_clear_error();
    if (!der) return false;
    out.push_back(der);
    return true;
}

int reasonOf(X509_REVOKED* revoked) {
    ASN1_ENUMERATED* e = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(revoked, NID_crl_reason, nullptr, nullptr));
    if (!e) return 0;
    const long r = ASN1_ENUMERATED_get(e);
    ASN1_ENUMERATED_free(e);
    return r < 0 ? 0 : static_cast<int>(r);
}

}  // namespace

std::string crlCacheFolder() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_folder.empty()) return g_folder;
    if (const char* e = std::getenv("TOLQ_CRL_CACHE"); e && *e) return e;
    return roamingAppDataFolder() + "/Norvel/crl-cache";
}

void setCrlCacheFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_folder = folder;
}

bool CertVerifyRevocation(const std::vector<std::vector<uint8_t>>& certificates, CertRevocationStatus* status,
                          std::vector<std::string>* unreadable) {
    if (!status || status->cbSize < sizeof(CertRevocationStatus)) return false;
    std::vector<X509*> certs;
    auto freeCerts = [&certs] {
        for (X509* c : certs) X509_free(c);
    };
    for (const auto& der : certificates) {
        const unsigned char* p = der.data();
        X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ERR_clear_error();
        if (!c) {
            freeCerts();
            status->dwIndex = static_cast<uint32_t>(certs.size());
            status->dwError = CRYPT_E_NO_REVOCATION_CHECK;
            return false;
        }
        certs.push_back(c);
    }
    Crls crls;
    const std::string folder = crlCacheFolder();
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = folder + "/" + e->d_name;
            if (!readCrls(path, crls.list) && unreadable) unreadable->push_back(path);
        }
        ::closedir(dir);
    }
    bool ok = true;
    for (size_t i = 0; i < certs.size() && ok; ++i) {
        X509* cert = certs[i];
        if (X509_check_issued(cert, cert) == X509_V_OK) continue;  // a root answers for itself
        X509* issuer = nullptr;
        for (X509* candidate : certs)
            if (candidate != cert && X509_check_issued(candidate, cert) == X509_V_OK) issuer = candidate;
        // Only a CRL signed by the certificate's issuer counts.
        X509_CRL* crl = nullptr;
        EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer) : nullptr;
        for (X509_CRL* c : crls.list)
            if (key && X509_NAME_cmp(X509_CRL_get_issuer(c), X509_get_issuer_name(cert)) == 0 &&
                X509_CRL_verify(c, key) == 1)
                crl = c;
        ERR_clear_error();
        status->dwIndex = static_cast<uint32_t>(i);
        if (!crl) {
            status->dwError = CRYPT_E_NO_REVOCATION_CHECK;
            ok = false;
            break;
        }
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        if (next && X509_cmp_current_time(next) < 0) {
            status->dwError = CRYPT_E_REVOCATION_OFFLINE;
            ok = false;
            break;
        }
        X509_REVOKED* revoked = nullptr;
        if (X509_CRL_get0_by_cert(crl, &revoked, cert) == 1) {
            status->dwError = CRYPT_E_REVOKED;
            status->dwReason = static_cast<uint32_t>(reasonOf(revoked));
            ok = false;
        }
    }
    freeCerts();
    if (ok) status->dwIndex = 0;
    return ok;
}

}  // namespace win32
