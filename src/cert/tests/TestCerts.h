// Certificates made on the fly for the verifier's tests, and the judgement a
// hosted side makes of them with OpenSSL against its CA.
#pragma once

#include "CertDataMessage.pb.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace cert_test {

// Deleters without state, so that unique_ptr can own OpenSSL objects and free them with the
// matching call.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

inline KeyPtr MakeKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// The context names issuer and subject for extensions whose value is derived from them.
// X509_add_ext stores a copy, so the local extension is freed here; position -1 appends it.
inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Signed by issuerKey; self-signed when issuer is null.
inline X509Ptr MakeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                        long serial = 1) {
    X509Ptr cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour ago, so a small clock difference does not make the certificate not
    // yet valid, and ends 3600 * 24 * 30 = 2592000 seconds, or 30 days, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // The subject name was filled in place above, so a self-signed certificate can reuse it here
    // as its issuer; the call copies the name.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    AddExtension(cert.get(), issuer ? issuer : cert.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it. Without an issuer, issuerKey is ignored and the certificate's own key
    // signs.
    X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256());
    return cert;
}

// A CA, an intermediate under it, a server certificate under the intermediate,
// and a stranger that signed itself.
struct TestPki {
    TestPki()
        : caKey(MakeKey()),
          ca(MakeCert("Test Root CA", caKey.get(), nullptr, nullptr, true, 1)),
          midKey(MakeKey()),
          mid(MakeCert("Test Intermediate", midKey.get(), ca.get(), caKey.get(), true, 2)),
          serverKey(MakeKey()),
          server(MakeCert("server.test", serverKey.get(), mid.get(), midKey.get(), false, 3)),
          directKey(MakeKey()),
          direct(MakeCert("direct.test", directKey.get(), ca.get(), caKey.get(), false, 4)),
          strangerKey(MakeKey()),
          stranger(MakeCert("stranger.test", strangerKey.get(), nullptr, nullptr, false, 5)) {}

    // Members are initialized in the order declared here, so each issuer and its key must stay
    // above the certificates they sign: ca before mid and direct, mid before server.
    KeyPtr caKey;
    X509Ptr ca;
    KeyPtr midKey;
    X509Ptr mid;
    KeyPtr serverKey;
    X509Ptr server;
    KeyPtr directKey;
    X509Ptr direct;
    KeyPtr strangerKey;
    X509Ptr stranger;
};

inline std::string Pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

// The hosted side's judgement: the first PEM chained to the CA through the rest.
inline bool Judge(const std::vector<std::string>& pems, X509* ca) {
    // Also guards certs[0] below, which needs at least one entry.
    if (pems.empty()) return false;
    std::vector<X509Ptr> certs;
    for (const std::string& pem : pems) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        // One unreadable PEM refuses the whole request. This includes the empty first entry the
        // verifier sends for a context without a certificate.
        if (!cert) return false;
        certs.emplace_back(cert);
    }
    X509_STORE* store = X509_STORE_new();
    // Only this CA is trusted. The other PEMs go into the untrusted chain, where they can link to
    // the CA but cannot vouch for anything themselves: server passes through mid to ca, while
    // stranger finds no path.
    X509_STORE_add_cert(store, ca);
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The stack borrows its pointers from certs, which is why sk_X509_free releases just the stack
    // and certs must outlive the check.
    for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(chain, certs[i].get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, certs[0].get(), chain);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    sk_X509_free(chain);
    X509_STORE_free(store);
    return ok;
}

// The PEM texts a request carries, whichever of the two kinds it is.
inline std::vector<std::string> RequestedPems(const std::string& bytes) {
    CertificateVC::CertMessage message;
    // The parse result is ignored because bad input still ends in a refusal: an unset type reads
    // as the single request and yields one empty PEM, and a result message yields an empty list.
    // Judge returns false for both.
    message.ParseFromString(bytes);
    std::vector<std::string> pems;
    if (message.type() == CertificateVC::eCertX509VerifyRequest) {
        CertificateVC::CertX509Data data;
        data.ParseFromString(message.data());
        pems.push_back(data.certificate());
    } else if (message.type() == CertificateVC::eCertX509StoreVerifyRequest) {
        CertificateVC::CertX509StoreData data;
        data.ParseFromString(message.data());
        pems.assign(data.certificates().begin(), data.certificates().end());
    }
    return pems;
}

inline std::string Verdict(bool valid) {
    CertificateVC::CertX509VerifiedResult result;
    result.set_isvalid(valid);
    CertificateVC::CertMessage message;
    message.set_type(CertificateVC::eCertX509VerifyResult);
    // The inner message is serialized into the bytes field of the envelope. A false is written
    // too, as 08 00, because the field was set explicitly.
    message.set_data(result.SerializeAsString());
    return message.SerializeAsString();
}

}  // namespace cert_test
