/*
 * Checks certificates for revocation against CRL files in a local folder. CertVerifyRevocation
 * decodes the given chain, loads the CRLs, and for each certificate gathers issuers from the chain
 * itself and from MachineIssuers. The newest CRL signed by one of those issuers gives the verdict.
 * The walk stops at the first certificate that is revoked or has no current CRL, and the status
 * names its index and error. The mutex covers only the folder override.
 */
#include "win32/Revocation.h"

#include "win32/CertStore.h"
#include "win32/Environment.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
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

// Owns its CRLs and frees them on every way out of the caller. Copying it would free them twice.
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
    // A file that can't be opened ends up here too, since nothing was read.
    if (data.empty()) return false;
    // The BIO reads straight from data without copying, so data must outlive it.
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    // The vector may already hold CRLs of other files, so success is judged by growth.
    size_t before = out.size();
    while (X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) out.push_back(c);
    BIO_free(bio);
    // The PEM loop ends by failing to find another block, which leaves an error queued even after
    // a good read.
    ERR_clear_error();
    if (out.size() > before) return true;
    // d2i advances the pointer it is given, hence a separate one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    X509_CRL* der = d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size()));
    ERR_clear_error();
    if (!der) return false;
    out.push_back(der);
    return true;
}

// Gives 0, the X.509 code for "unspecified", when the entry carries no reason extension.
int reasonOf(X509_REVOKED* revoked) {
    ASN1_ENUMERATED* e = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(revoked, NID_crl_reason, nullptr, nullptr));
    if (!e) return 0;
    const long r = ASN1_ENUMERATED_get(e);
    ASN1_ENUMERATED_free(e);
    return r < 0 ? 0 : static_cast<int>(r);
}

// Each entry stands for one reference that the destructor gives back; whoever adds a borrowed
// certificate must raise its count first.
struct Certs {
    std::vector<X509*> list;
    ~Certs() {
        for (X509* c : list) X509_free(c);
    }
};

// thisUpdate first, then the CRL number: a later CRL of one issuer supersedes
// an earlier one, whatever the file names.
bool newer(X509_CRL* a, X509_CRL* b) {
    const ASN1_TIME* ta = X509_CRL_get0_lastUpdate(a);
    const ASN1_TIME* tb = X509_CRL_get0_lastUpdate(b);
    if (ta && tb) {
        const int byTime = ASN1_TIME_compare(ta, tb);
        // -2 means the times couldn't be compared and must not pass for "older"; as with equal
        // times, the CRL number then decides.
        if (byTime != 0 && byTime != -2) return byTime > 0;
    }
    ASN1_INTEGER* na = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(a, NID_crl_number, nullptr, nullptr));
    ASN1_INTEGER* nb = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(b, NID_crl_number, nullptr, nullptr));
    // A numbered CRL beats one without a number, and 7 beats 5. If neither has one the result is
    // false, so the CRL already chosen stays.
    const bool result = na && (!nb || ASN1_INTEGER_cmp(na, nb) > 0);
    ASN1_INTEGER_free(na);
    ASN1_INTEGER_free(nb);
    return result;
}

// Names alone prove nothing: the issuer's key must have signed the certificate.
bool issued(X509* issuer, X509* cert) {
    // The cheap comparison of names and extensions comes first and spares most signature checks.
    if (X509_check_issued(issuer, cert) != X509_V_OK) return false;
    // A borrowed pointer that must not be freed.
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const bool ok = key && X509_verify(cert, key) == 1;
    ERR_clear_error();
    return ok;
}

// The certificates the machine itself holds, as the chain engine finds issuers:
// the "Root" and "CA" stores, then the system's trust list (looked up by name).
class MachineIssuers {
public:
    // Reads both stores once, up front. The system's trust list waits until issuersOf() is first
    // called.
    MachineIssuers() {
        for (const char16_t* name : {u"Root", u"CA"}) {
            // Opening a system store makes its folder; a check only reads what is there.
            struct stat st {};
            const std::string folder = certstore::rootFolder() + (name[0] == u'R' ? "/Root" : "/CA");
            if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                             CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
            if (!store) continue;
            for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
                 c = CertEnumCertificatesInStore(store, c)) {
                const unsigned char* p = c->pbCertEncoded;
                // Decoding makes an independent object, so the store can be closed afterwards.
                // Entries that don't decode are skipped.
                if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded))) stores_.list.push_back(x);
            }
            CertCloseStore(store, 0);
        }
        ERR_clear_error();
    }
    ~MachineIssuers() { X509_STORE_free(trust_); }

    // Adds every certificate that issued `cert`, each with its own reference.
    void issuersOf(X509* cert, std::vector<X509*>& out) {
        // Doesn't stop at the first hit: several certificates may carry the issuer's name and key,
        // and the caller tries each of their keys on the CRLs.
        for (X509* x : stores_.list)
            if (issued(x, cert)) {
                X509_up_ref(x);
                out.push_back(x);
            }
        // Built once and kept for later certificates. The directory lookup loads files by name
        // hash on demand, so nothing is read in advance.
        if (!trust_) {
            trust_ = X509_STORE_new();
            X509_LOOKUP* dir = trust_ ? X509_STORE_add_lookup(trust_, X509_LOOKUP_hash_dir()) : nullptr;
            const char* env = std::getenv(X509_get_default_cert_dir_env());
            if (dir) X509_LOOKUP_add_dir(dir, env && *env ? env : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
        }
        X509_STORE_CTX* ctx = trust_ ? X509_STORE_CTX_new() : nullptr;
        X509* found = nullptr;
        if (ctx && X509_STORE_CTX_init(ctx, trust_, cert, nullptr) == 1 &&
            X509_STORE_CTX_get1_issuer(&found, ctx, cert) == 1 && found) {
            // The store hands over its own reference, which is either passed on to out or freed
            // here.
            if (issued(found, cert))
                out.push_back(found);
            else
                X509_free(found);
        }
        X509_STORE_CTX_free(ctx);
        ERR_clear_error();
    }

private:
    Certs stores_;
    X509_STORE* trust_ = nullptr;
};

}  // namespace

// The folder set by setCrlCacheFolder() comes first, then the environment variable, then a folder
// under the roaming application data.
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

// True means that every certificate not issued by itself has a current CRL that doesn't list it as
// revoked; an empty list gives true as well. The caller must fill in cbSize beforehand, otherwise
// the status is left untouched. dwReason is written only for a revoked certificate.
bool CertVerifyRevocation(const std::vector<std::vector<uint8_t>>& certificates, CertRevocationStatus* status,
                          std::vector<std::string>* unreadable) {
    if (!status || status->cbSize < sizeof(CertRevocationStatus)) return false;
    Certs certs;
    for (const auto& der : certificates) {
        const unsigned char* p = der.data();
        X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ERR_clear_error();
        if (!c) {
            // The count decoded so far is the index of the bad one: if the third fails, it is 2.
            status->dwIndex = static_cast<uint32_t>(certs.list.size());
            status->dwError = CRYPT_E_NO_REVOCATION_CHECK;
            return false;
        }
        certs.list.push_back(c);
    }
    Crls crls;
    const std::string folder = crlCacheFolder();
    // A missing folder is no error by itself; certificates that need a CRL then end in
    // CRYPT_E_NO_REVOCATION_CHECK.
    if (DIR* dir = ::opendir(folder.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(dir);
        // readdir has no fixed order. Sorting makes the choice between equally new CRLs, and the
        // order of unreadable, repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            const std::string path = folder + "/" + n;
            // An unreadable file is reported but doesn't fail the check; another file may still
            // hold the CRL needed.
            if (!readCrls(path, crls.list) && unreadable) unreadable->push_back(path);
        }
    }
    MachineIssuers machine;
    bool ok = true;
    for (size_t i = 0; i < certs.list.size() && ok; ++i) {
        X509* cert = certs.list[i];
        if (X509_check_issued(cert, cert) == X509_V_OK) continue;  // a root answers for itself
        // Peers seldom send their root: the issuer is looked for in the presented
        // chain first, then in the machine's stores.
        Certs issuers;
        for (X509* candidate : certs.list)
            if (candidate != cert && issued(candidate, cert)) {
                X509_up_ref(candidate);
                issuers.list.push_back(candidate);
            }
        machine.issuersOf(cert, issuers.list);
        // Only a CRL signed by the certificate's issuer counts; of those, the newest decides.
        X509_CRL* crl = nullptr;
        for (X509_CRL* c : crls.list) {
            // Comparing names first avoids a signature check for CRLs of other issuers.
            if (X509_NAME_cmp(X509_CRL_get_issuer(c), X509_get_issuer_name(cert)) != 0) continue;
            bool signedByIssuer = false;
            for (X509* issuer : issuers.list)
                if (EVP_PKEY* key = X509_get0_pubkey(issuer); key && X509_CRL_verify(c, key) == 1) {
                    signedByIssuer = true;
                    break;
                }
            if (signedByIssuer && (!crl || newer(c, crl))) crl = c;
        }
        ERR_clear_error();
        status->dwIndex = static_cast<uint32_t>(i);
        if (!crl) {
            status->dwError = CRYPT_E_NO_REVOCATION_CHECK;
            ok = false;
            break;
        }
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
        // Tested before the lookup, so an outdated CRL gives the offline error even if it lists
        // the certificate. A CRL without nextUpdate never counts as outdated.
        if (next && X509_cmp_current_time(next) < 0) {
            status->dwError = CRYPT_E_REVOCATION_OFFLINE;
            ok = false;
            break;
        }
        X509_REVOKED* revoked = nullptr;
        // The call returns 2 for an entry marked removeFromCRL, which is no longer revoked, so
        // only 1 counts.
        if (X509_CRL_get0_by_cert(crl, &revoked, cert) == 1) {
            status->dwError = CRYPT_E_REVOKED;
            status->dwReason = static_cast<uint32_t>(reasonOf(revoked));
            ok = false;
        }
    }
    // The loop left the index of the last certificate checked.
    if (ok) status->dwIndex = 0;
    return ok;
}

}  // namespace win32
