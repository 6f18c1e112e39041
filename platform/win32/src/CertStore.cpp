/*
 * Keeps certificates in directories and serves them through CryptoAPI-shaped calls, with OpenSSL
 * doing the parsing, PKCS#12 export and chain building. Opening a system store reads a folder
 * under the root folder into a list of reference-counted contexts; enumeration, search and
 * property calls then work on that list, and adding a certificate writes to the folder as well.
 * Each context handed to a caller carries its own reference, which the caller gives back by
 * freeing it or by passing it on as the previous one of an enumeration. Failing calls leave their
 * reason in SetLastError. Chain building reads the folders "Root" and "CA" afresh each time, so it
 * sees what is on disk at that moment.
 */
#include "win32/CertStore.h"

#include "win32/Environment.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace win32 {

namespace {

// Guards g_root, which setRootFolder may change while another thread resolves the folder.
std::mutex g_rootMutex;
std::string g_root;

using Bytes = std::vector<uint8_t>;

// A certificate with everything its public view points to. The pointers in pub and info lead into
// the vectors and strings of the same object, so it lives on the heap, is shared by counting and
// is never copied, and those members must not change once makeCtx has filled them.
struct Ctx {
    CERT_CONTEXT pub{};  // first: a PCCERT_CONTEXT is the address of this
    CERT_INFO info{};
    Bytes der, serial, issuer, subject;
    std::vector<std::string> extOids;
    std::vector<Bytes> extValues;
    std::vector<CERT_EXTENSION> exts;
    // Owned: the one OpenSSL reference that the destructor gives back.
    X509* x509 = nullptr;
    // PEM text of the private key; empty means the certificate has none.
    std::string keyPem;
    bool keyExportable = true;
    std::atomic<int> refs{1};
    ~Ctx() { X509_free(x509); }
};

// Valid only for contexts made by makeCtx, since it relies on pub being the first member. Null
// stays null, which release and retain accept.
Ctx* ctxOf(PCCERT_CONTEXT c) { return reinterpret_cast<Ctx*>(const_cast<CERT_CONTEXT*>(c)); }

// Gives back one reference and deletes the context with the last one. Null is ignored, so callers
// need not test for it.
void release(Ctx* c) {
    if (c && --c->refs == 0) delete c;
}

Ctx* retain(Ctx* c) {
    if (c) ++c->refs;
    return c;
}

// i2d_X509_NAME allocates the buffer itself because p starts as null, hence the OPENSSL_free after
// copying. A name that cannot be encoded gives an empty result.
Bytes i2dName(X509_NAME* n) {
    unsigned char* p = nullptr;
    const int len = i2d_X509_NAME(n, &p);
    Bytes b;
    if (len > 0) b.assign(p, p + len);
    OPENSSL_free(p);
    return b;
}

// Converts to 100-nanosecond units since 1601. A missing or unreadable time gives the zero
// FILETIME.
FILETIME fileTimeOf(const ASN1_TIME* t) {
    FILETIME ft{0, 0};
    struct tm tm {};
    if (!t || !ASN1_TIME_to_tm(t, &tm)) return ft;
    // timegm reads the fields as UTC, so the local time zone has no influence.
    const int64_t unix = static_cast<int64_t>(timegm(&tm));
    // 11644473600 is the number of seconds from 1601 to 1970. The start of 1970 (unix 0) therefore
    // becomes 116444736000000000, which is then split into its low and high 32 bits.
    const uint64_t v = static_cast<uint64_t>(unix + 11644473600LL) * 10000000ULL;
    ft.dwLowDateTime = static_cast<uint32_t>(v);
    ft.dwHighDateTime = static_cast<uint32_t>(v >> 32);
    return ft;
}

// The blob only borrows the bytes: b must outlive it and must not be resized afterwards.
void setBlob(CRYPT_DATA_BLOB& blob, Bytes& b) {
    blob.cbData = static_cast<uint32_t>(b.size());
    blob.pbData = b.empty() ? nullptr : b.data();
}

// Takes ownership of `x`.
Ctx* makeCtx(X509* x) {
    // The new context starts with one reference, which belongs to the caller.
    auto* c = new Ctx;
    c->x509 = x;
    unsigned char* p = nullptr;
    const int len = i2d_X509(x, &p);
    if (len > 0) c->der.assign(p, p + len);
    OPENSSL_free(p);
    // CryptoAPI keeps the serial little-endian.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    c->serial.assign(serial->data, serial->data + serial->length);
    // OpenSSL holds the serial with its highest byte first, so 01 02 03 is stored here as 03 02
    // 01.
    std::reverse(c->serial.begin(), c->serial.end());
    c->issuer = i2dName(X509_get_issuer_name(x));
    c->subject = i2dName(X509_get_subject_name(x));
    const int n = X509_get_ext_count(x);
    for (int i = 0; i < n; ++i) {
        X509_EXTENSION* e = X509_get_ext(x, i);
        char oid[128] = {0};
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(e), 1);
        c->extOids.emplace_back(oid);
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
        c->extValues.emplace_back(v->data, v->data + v->length);
    }
    // A second pass, because the first one still grows extOids and extValues. Growth moves the
    // strings, and a short string keeps its text inside itself, so a c_str() taken earlier could
    // dangle.
    for (int i = 0; i < n; ++i) {
        CERT_EXTENSION e{};
        e.pszObjId = c->extOids[static_cast<size_t>(i)].c_str();
        e.fCritical = X509_EXTENSION_get_critical(X509_get_ext(x, i));
        setBlob(e.Value, c->extValues[static_cast<size_t>(i)]);
        c->exts.push_back(e);
    }
    setBlob(c->info.SerialNumber, c->serial);
    setBlob(c->info.Issuer, c->issuer);
    setBlob(c->info.Subject, c->subject);
    c->info.NotBefore = fileTimeOf(X509_get0_notBefore(x));
    c->info.NotAfter = fileTimeOf(X509_get0_notAfter(x));
    c->info.cExtension = static_cast<uint32_t>(n);
    // Taken only now that exts has its final size; a later push_back could move the array.
    c->info.rgExtension = c->exts.empty() ? nullptr : c->exts.data();
    c->pub.dwCertEncodingType = X509_ASN_ENCODING;
    c->pub.pbCertEncoded = c->der.data();
    c->pub.cbCertEncoded = static_cast<uint32_t>(c->der.size());
    c->pub.pCertInfo = &c->info;
    return c;
}

// Accepts PEM or DER: PEM is tried first, and when that finds no certificate the same bytes are
// read as DER. Null when neither fits; otherwise the caller owns the result.
X509* parseCert(const Bytes& bytes) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!x) {
        const unsigned char* p = bytes.data();
        x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    }
    // A failed PEM attempt leaves entries in OpenSSL's error queue even when DER then succeeds;
    // they must not show up in a later, unrelated call.
    ERR_clear_error();
    return x;
}

// False only when the file cannot be opened; an empty file gives true and no bytes.
bool readFile(const fs::path& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Two lower-case digits for each byte, high half first: 0x0a gives "0a".
std::string hexOf(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

Bytes sha1(const Bytes& b) {
    Bytes d(SHA_DIGEST_LENGTH);
    SHA1(b.data(), b.size(), d.data());
    return d;
}

}  // namespace

// What an HCERTSTORE points to. The list holds one reference to each context, given back in the
// destructor, so a context a caller still holds outlives the store. The list has no lock of its
// own: adding to a store while another thread walks it must be prevented by the callers.
struct CertStoreObject {
    std::atomic<int> refs{1};
    // True for a store without a folder; additions then stay in the list.
    bool memory = false;
    std::string folder;
    std::vector<Ctx*> certs;
    ~CertStoreObject() {
        for (Ctx* c : certs) release(c);
    }
};

namespace {

// Reads each regular file of the folder as a certificate. The private key of "a.der" is looked for
// in "a.key", and a file "a.noexport" beside it marks that key as not exportable.
void loadFolder(CertStoreObject& s) {
    std::error_code ec;
    std::vector<fs::path> files;
    // With an error code given, a missing folder yields an empty range instead of an exception, so
    // the store simply comes out empty.
    for (const auto& e : fs::directory_iterator(s.folder, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path());
    // Directory order is arbitrary; sorting makes enumeration, and the choice of the first
    // certificate with a key on export, the same on each load.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        const std::string ext = f.extension().string();
        if (ext == ".key" || ext == ".noexport") continue;
        Bytes bytes;
        if (!readFile(f, bytes)) continue;
        X509* x = parseCert(bytes);
        if (!x) continue;  // not a certificate: not part of the store
        Ctx* c = makeCtx(x);
        fs::path key = f;
        key.replace_extension(".key");
        Bytes keyBytes;
        if (readFile(key, keyBytes)) {
            c->keyPem.assign(keyBytes.begin(), keyBytes.end());
            fs::path marker = f;
            marker.replace_extension(".noexport");
            c->keyExportable = !fs::exists(marker, ec);
        }
        // A plain pointer without a reference: counting it would form a cycle in which store and
        // context keep each other alive.
        c->pub.hCertStore = &s;
        s.certs.push_back(c);
    }
}

// The caller gets the store with one reference. The folder is not created here, only in
// CertOpenStore.
CertStoreObject* loadStore(const std::string& folder) {
    auto* s = new CertStoreObject;
    s->folder = folder;
    loadFolder(*s);
    return s;
}

// Keeps ASCII and turns each other UTF-16 unit into a question mark, which CertOpenStore then
// refuses in a name. Null gives an empty string.
std::string utf8Of(const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) {
        if (*s < 0x80)
            out += static_cast<char>(*s);
        else
            out += '?';  // store names are plain words
    }
    return out;
}

bool nameHasAttr(X509_NAME* name, const CERT_RDN_ATTR& attr) {
    ASN1_OBJECT* obj = OBJ_txt2obj(attr.pszObjId, 1);
    if (!obj) return false;
    bool found = false;
    for (int i = X509_NAME_get_index_by_OBJ(name, obj, -1); i >= 0 && !found;
         i = X509_NAME_get_index_by_OBJ(name, obj, i)) {
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        found = static_cast<uint32_t>(v->length) == attr.Value.cbData &&
                (attr.Value.cbData == 0 || std::memcmp(v->data, attr.Value.pbData, attr.Value.cbData) == 0);
    }
    ASN1_OBJECT_free(obj);
    return found;
}

// Takes the first kind of attribute that is present, in the order common name, unit, organisation,
// e-mail. A name with O=Acme and no CN or OU gives "Acme"; one with none of the four gives an
// empty string.
std::string simpleDisplayName(X509_NAME* name) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const int i = X509_NAME_get_index_by_NID(name, nid, -1);
        if (i < 0) continue;
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
        std::string s = len > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)) : std::string();
        OPENSSL_free(utf8);
        return s;
    }
    return std::string();
}

// The certificates of one store folder, each with a reference the caller must free.
std::vector<X509*> folderCerts(const std::string& store) {
    std::vector<X509*> out;
    std::unique_ptr<CertStoreObject> s(loadStore(certstore::rootFolder() + "/" + store));
    for (Ctx* c : s->certs) {
        // The temporary store frees its contexts on return, and with them their X509 references,
        // so each certificate needs one more to survive.
        X509_up_ref(c->x509);
        out.push_back(c->x509);
    }
    return out;
}

// Maps an OpenSSL verification error to a trust status bit. The results are ORed together during
// chain building, so an expired certificate under an unknown self-signed root ends up with both
// the time bit and the untrusted-root bit.
uint32_t trustBitsOf(int err) {
    switch (err) {
    case X509_V_OK: return CERT_TRUST_NO_ERROR;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED: return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED: return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE: return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return CERT_TRUST_IS_PARTIAL_CHAIN;
    default: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
}

// Everything behind one returned chain in a single allocation. The caller sees only the address of
// chain, and CertFreeCertificateChain casts it back, so chain has to stay the first member.
struct ChainHolder {
    CERT_CHAIN_CONTEXT chain{};
    CERT_SIMPLE_CHAIN simple{};
    CERT_SIMPLE_CHAIN* simplePtr = &simple;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<CERT_CHAIN_ELEMENT*> elementPtrs;
};

}  // namespace

namespace certstore {
// The folder set by setRootFolder wins, then a non-empty TOLQ_CERTSTORE_ROOT, then the default
// below the local application data folder. It is worked out on each call, so a change affects
// stores opened later, not those already loaded.
std::string rootFolder() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    if (!g_root.empty()) return g_root;
    const char* env = std::getenv("TOLQ_CERTSTORE_ROOT");
    if (env && *env) return env;
    return localAppDataFolder() + "/tolq/certstores";
}
// An empty string removes the override.
void setRootFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_root = folder;
}
}  // namespace certstore

// Joins the halves into 64 bits before comparing, so the high part decides first: high 1, low 0 is
// later than high 0, low 0xFFFFFFFF.
long CompareFileTime(const FILETIME* a, const FILETIME* b) {
    const uint64_t x = (static_cast<uint64_t>(a->dwHighDateTime) << 32) | a->dwLowDateTime;
    const uint64_t y = (static_cast<uint64_t>(b->dwHighDateTime) << 32) | b->dwLowDateTime;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Opens an empty memory store or the named system store, with one reference for the caller to
// close. Each opening of a system store loads its own list, so two handles to one name do not see
// each other's later additions.
HCERTSTORE CertOpenStore(uintptr_t provider, uint32_t, uintptr_t, uint32_t, const char16_t* para) {
    if (provider == CERT_STORE_PROV_MEMORY) {
        auto* s = new CertStoreObject;
        s->memory = true;
        return s;
    }
    if (provider != CERT_STORE_PROV_SYSTEM_W) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return nullptr;
    }
    const std::string name = utf8Of(para);
    // The name becomes a single folder below the root: a slash or a leading dot could lead
    // elsewhere. The question mark stands for a character utf8Of could not keep, so two different
    // names cannot fall together in one folder.
    if (name.empty() || name.find('/') != std::string::npos || name.find('?') != std::string::npos || name[0] == '.') {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return nullptr;
    }
    const std::string folder = certstore::rootFolder() + "/" + name;
    std::error_code ec;
    // Opening a system store creates it, as the system does.
    fs::create_directories(folder, ec);
    // Tested instead of the result of create_directories, which is also false when the folder
    // already exists.
    if (!fs::is_directory(folder, ec)) {
        SetLastError(ERROR_ACCESS_DENIED_CODE);
        return nullptr;
    }
    return loadStore(folder);
}

HCERTSTORE CertDuplicateStore(HCERTSTORE store) {
    if (store) ++store->refs;
    return store;
}

// Gives back one reference; the store goes with the last, while contexts still held by callers
// stay valid.
bool CertCloseStore(HCERTSTORE store, uint32_t) {
    if (!store) {
        SetLastError(ERROR_INVALID_HANDLE_CODE);
        return false;
    }
    if (--store->refs == 0) delete store;
    return true;
}

// Type 0 in the search matches each certificate, so this walks the whole list. Start with null and
// pass in the last result each time; the call frees it, so the caller must not.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, 0, nullptr, previous);
}

// Continues after previous, or from the start when it is null, and consumes the reference to
// previous on each path, including the failing ones. The result carries a new reference; the end
// of the list is reported as CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t, uint32_t, uint32_t type, const void* para,
                                          PCCERT_CONTEXT previous) {
    Ctx* prev = ctxOf(previous);
    if (!store) {
        release(prev);
        SetLastError(ERROR_INVALID_HANDLE_CODE);
        return nullptr;
    }
    size_t i = 0;
    if (prev) {
        auto it = std::find(store->certs.begin(), store->certs.end(), prev);
        // The position is found by pointer, and before the release that may delete prev. A context
        // that is not in the list, for example because it was replaced meanwhile, ends the walk.
        i = it == store->certs.end() ? store->certs.size() : static_cast<size_t>(it - store->certs.begin()) + 1;
        release(prev);
    }
    for (; i < store->certs.size(); ++i) {
        Ctx* c = store->certs[i];
        if (type == CERT_FIND_SUBJECT_ATTR) {
            const auto* rdn = static_cast<const CERT_RDN*>(para);
            bool all = true;
            // All the given attributes must be in the subject; an empty or null list matches each
            // certificate.
            for (uint32_t a = 0; rdn && a < rdn->cRDNAttr && all; ++a)
                all = nameHasAttr(X509_get_subject_name(c->x509), rdn->rgRDNAttr[a]);
            if (!all) continue;
        } else if (type != 0) {
            SetLastError(ERROR_INVALID_PARAMETER_CODE);
            return nullptr;
        }
        return &retain(c)->pub;
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

// Adds the certificate, or replaces the entry with the same DER bytes. The store takes its own
// reference, so the caller keeps and still frees the one it passed in.
bool CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, uint32_t disposition,
                                      PCCERT_CONTEXT* added) {
    Ctx* c = ctxOf(context);
    if (!store || !c) {
        SetLastError(store ? ERROR_INVALID_PARAMETER_CODE : ERROR_INVALID_HANDLE_CODE);
        return false;
    }
    if (disposition != CERT_STORE_ADD_REPLACE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    const Bytes thumb = sha1(c->der);
    if (!store->memory) {
        // The SHA-1 of the certificate names the file, so adding the same one again overwrites its
        // file instead of making a second.
        const fs::path file = fs::path(store->folder) / (hexOf(thumb) + ".der");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(c->der.data()), static_cast<std::streamsize>(c->der.size()));
        if (!out) {
            SetLastError(ERROR_ACCESS_DENIED_CODE);
            return false;
        }
        if (!c->keyPem.empty()) {
            fs::path key = file;
            key.replace_extension(".key");
            std::ofstream k(key, std::ios::binary | std::ios::trunc);
            k << c->keyPem;
            ::chmod(key.c_str(), 0600);
        }
    }
    // Retained before the old entry is released: when c is itself that entry, the order keeps its
    // count from touching zero in between.
    Ctx* copy = retain(c);
    auto same = std::find_if(store->certs.begin(), store->certs.end(), [&](Ctx* o) { return o->der == c->der; });
    if (same != store->certs.end()) {
        release(*same);
        *same = copy;
    } else {
        store->certs.push_back(copy);
    }
    // A further reference for the caller, apart from the one the store holds.
    if (added) *added = &retain(c)->pub;
    return true;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    return context ? &retain(ctxOf(context))->pub : nullptr;
}

// Null is accepted and also gives true.
bool CertFreeCertificateContext(PCCERT_CONTEXT context) {
    release(ctxOf(context));
    return true;
}

// The bytes must be DER, as PEM is not tried here. The context belongs to no store and starts with
// one reference for the caller.
PCCERT_CONTEXT CertCreateCertificateContext(uint32_t, const uint8_t* der, uint32_t size) {
    const unsigned char* p = der;
    X509* x = der ? d2i_X509(nullptr, &p, static_cast<long>(size)) : nullptr;
    if (!x) {
        ERR_clear_error();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    return &makeCtx(x)->pub;
}

// Follows the usual two-call pattern: with null data only the size is reported; too small a buffer
// gives ERROR_MORE_DATA and the size needed.
bool CertGetCertificateContextProperty(PCCERT_CONTEXT context, uint32_t propId, void* data, uint32_t* size) {
    Ctx* c = ctxOf(context);
    if (!c || !size) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    Bytes value;
    if (propId == CERT_SHA1_HASH_PROP_ID) {
        value = sha1(c->der);
    } else if (propId == CERT_KEY_IDENTIFIER_PROP_ID) {
        const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(c->x509);
        if (ski) {
            value.assign(ski->data, ski->data + ski->length);
        } else {
            // Without the extension the system hashes the public key.
            value.resize(SHA_DIGEST_LENGTH);
            unsigned int len = 0;
            X509_pubkey_digest(c->x509, EVP_sha1(), value.data(), &len);
            value.resize(len);
        }
    } else {
        SetLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    if (!data) {
        *size = static_cast<uint32_t>(value.size());
        return true;
    }
    if (*size < value.size()) {
        *size = static_cast<uint32_t>(value.size());
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    std::memcpy(data, value.data(), value.size());
    *size = static_cast<uint32_t>(value.size());
    return true;
}

// Returns lengths with the terminating zero counted. "Server" needs 7: without a buffer the result
// is 7, and with size 4 the buffer gets "Ser" and the result is 4. A null context or another name
// type counts as an empty name, giving 1.
uint32_t CertGetNameStringA(PCCERT_CONTEXT context, uint32_t type, uint32_t flags, const void*, char* name,
                            uint32_t size) {
    Ctx* c = ctxOf(context);
    std::string text;
    if (c && type == CERT_NAME_SIMPLE_DISPLAY_TYPE)
        text = simpleDisplayName((flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(c->x509)
                                                                 : X509_get_subject_name(c->x509));
    const uint32_t need = static_cast<uint32_t>(text.size()) + 1;
    if (!name || size == 0) return need;
    const uint32_t n = std::min(need - 1, size - 1);
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
    return n + 1;
}

// The result points into the caller's array, so it lives no longer than the context that array
// came from.
CERT_EXTENSION* CertFindExtension(const char* oid, uint32_t count, CERT_EXTENSION* extensions) {
    for (uint32_t i = 0; oid && i < count; ++i)
        if (std::strcmp(extensions[i].pszObjId, oid) == 0) return &extensions[i];
    return nullptr;
}

// Decodes one of three extension types in two steps: the size is worked out first, and the output
// is written only if it fits. For a null out just the size is returned. Pointers in the result
// refer to the caller's own buffer, so copying the result elsewhere leaves them aimed at the old
// place.
bool CryptDecodeObjectEx(uint32_t, const char* structType, const uint8_t* encoded, uint32_t size, uint32_t,
                         const void*, void* out, uint32_t* outSize) {
    if (!structType || !encoded || !outSize) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    // The decoded structure, then the bytes its pointers refer to, in one block.
    std::vector<uint8_t> block;
    std::vector<std::string> oids;
    Bytes keyId;
    // Whatever is still in scope at the label bad must be initialised before the first goto, as
    // C++ forbids jumping over an initialisation.
    const unsigned char* p = encoded;
    const std::string type = structType;
    if (type == szOID_BASIC_CONSTRAINTS2) {
        BASIC_CONSTRAINTS* bc = d2i_BASIC_CONSTRAINTS(nullptr, &p, size);
        if (!bc) goto bad;
        CERT_BASIC_CONSTRAINTS2_INFO info{bc->ca ? 1 : 0, bc->pathlen ? 1 : 0,
                                          bc->pathlen ? static_cast<uint32_t>(ASN1_INTEGER_get(bc->pathlen)) : 0};
        BASIC_CONSTRAINTS_free(bc);
        block.resize(sizeof info);
        std::memcpy(block.data(), &info, sizeof info);
    } else if (type == szOID_AUTHORITY_KEY_IDENTIFIER2) {
        AUTHORITY_KEYID* aki = d2i_AUTHORITY_KEYID(nullptr, &p, size);
        if (!aki) goto bad;
        if (aki->keyid) keyId.assign(aki->keyid->data, aki->keyid->data + aki->keyid->length);
        AUTHORITY_KEYID_free(aki);
        // Here and for the key usages, block serves only to carry the size; the content is written
        // straight to out, since its pointers depend on that address.
        block.resize(sizeof(CERT_AUTHORITY_KEY_ID2_INFO) + keyId.size());
    } else if (type == szOID_ENHANCED_KEY_USAGE) {
        EXTENDED_KEY_USAGE* eku = d2i_EXTENDED_KEY_USAGE(nullptr, &p, size);
        if (!eku) goto bad;
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
            char oid[128] = {0};
            OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1);
            oids.emplace_back(oid);
        }
        EXTENDED_KEY_USAGE_free(eku);
        // Structure, then pointer table, then texts with their zeros. Two OIDs of 17 characters,
        // such as "1.3.6.1.5.5.7.3.1", add 2 * 8 + 2 * 18 = 52 bytes to the structure with 8-byte
        // pointers.
        size_t total = sizeof(CERT_ENHKEY_USAGE) + oids.size() * sizeof(char*);
        for (const auto& o : oids) total += o.size() + 1;
        block.resize(total);
    } else {
        SetLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    if (!out) {
        *outSize = static_cast<uint32_t>(block.size());
        return true;
    }
    if (*outSize < block.size()) {
        *outSize = static_cast<uint32_t>(block.size());
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    *outSize = static_cast<uint32_t>(block.size());
    if (type == szOID_BASIC_CONSTRAINTS2) {
        std::memcpy(out, block.data(), block.size());
    } else if (type == szOID_AUTHORITY_KEY_IDENTIFIER2) {
        auto* info = static_cast<CERT_AUTHORITY_KEY_ID2_INFO*>(out);
        uint8_t* data = static_cast<uint8_t*>(out) + sizeof(CERT_AUTHORITY_KEY_ID2_INFO);
        if (!keyId.empty()) std::memcpy(data, keyId.data(), keyId.size());
        info->KeyId.cbData = static_cast<uint32_t>(keyId.size());
        info->KeyId.pbData = keyId.empty() ? nullptr : data;
    } else {
        auto* usage = static_cast<CERT_ENHKEY_USAGE*>(out);
        auto** table = reinterpret_cast<char**>(static_cast<uint8_t*>(out) + sizeof(CERT_ENHKEY_USAGE));
        // The texts begin right after the last table entry, matching the sum made above.
        char* text = reinterpret_cast<char*>(table + oids.size());
        usage->cUsageIdentifier = static_cast<uint32_t>(oids.size());
        usage->rgpszUsageIdentifier = oids.empty() ? nullptr : table;
        for (size_t i = 0; i < oids.size(); ++i) {
            table[i] = text;
            std::memcpy(text, oids[i].c_str(), oids[i].size() + 1);
            text += oids[i].size() + 1;
        }
    }
    return true;
bad:
    ERR_clear_error();
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return false;
}

// Issuer and serial number together identify a certificate, so nothing else is compared. A null
// argument is never equal.
bool CertCompareCertificate(uint32_t, const CERT_INFO* a, const CERT_INFO* b) {
    if (!a || !b) return false;
    auto eq = [](const CRYPT_DATA_BLOB& x, const CRYPT_DATA_BLOB& y) {
        return x.cbData == y.cbData && (x.cbData == 0 || std::memcmp(x.pbData, y.pbData, x.cbData) == 0);
    };
    return eq(a->Issuer, b->Issuer) && eq(a->SerialNumber, b->SerialNumber);
}

// Packs the whole store into one PKCS#12 blob, with at most one private key. With
// EXPORT_PRIVATE_KEYS, certificates with no key or a locked one are passed over as key holders,
// unless the matching report flag turns them into an error.
bool PFXExportCertStoreEx(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, const char16_t* password, void*, uint32_t flags) {
    if (!store || !pfx) {
        SetLastError(store ? ERROR_INVALID_PARAMETER_CODE : ERROR_INVALID_HANDLE_CODE);
        return false;
    }
    Ctx* main = nullptr;
    for (Ctx* c : store->certs) {
        if (c->keyPem.empty()) {
            if ((flags & EXPORT_PRIVATE_KEYS) && (flags & REPORT_NO_PRIVATE_KEY)) {
                SetLastError(NTE_NO_KEY);
                return false;
            }
            continue;
        }
        if (!c->keyExportable && (flags & EXPORT_PRIVATE_KEYS)) {
            if (flags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY) {
                SetLastError(NTE_BAD_KEY_STATE);
                return false;
            }
            continue;
        }
        // The first usable key holder wins, but the loop goes on so that the report flags still
        // cover the remaining certificates.
        if (!main) main = c;
    }
    if (store->certs.empty()) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    EVP_PKEY* key = nullptr;
    if (main && (flags & EXPORT_PRIVATE_KEYS)) {
        BIO* bio = BIO_new_mem_buf(main->keyPem.data(), static_cast<int>(main->keyPem.size()));
        key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (!key) {
            ERR_clear_error();
            SetLastError(NTE_BAD_KEY_STATE);
            return false;
        }
    }
    // PKCS12_create pairs the key with this certificate, so it must be the one the key came from;
    // without a key holder the first of the store takes its place.
    X509* first = main ? main->x509 : store->certs.front()->x509;
    // The stack borrows the certificates from the store, so sk_X509_free later frees only the
    // stack itself.
    STACK_OF(X509)* others = sk_X509_new_null();
    for (Ctx* c : store->certs)
        if (c->x509 != first) sk_X509_push(others, c->x509);
    const std::string pass = utf8Of(password);
    // The zeros leave algorithms and iteration counts to OpenSSL's defaults.
    PKCS12* p12 = PKCS12_create(pass.c_str(), nullptr, key, first, others, 0, 0, 0, 0, 0);
    sk_X509_free(others);
    EVP_PKEY_free(key);
    unsigned char* der = nullptr;
    const int len = p12 ? i2d_PKCS12(p12, &der) : -1;
    PKCS12_free(p12);
    if (len <= 0) {
        ERR_clear_error();
        SetLastError(NTE_BAD_KEY_STATE);
        return false;
    }
    bool ok = true;
    // A null pbData asks for the size and succeeds; too small a buffer also gets the size, but
    // fails with ERROR_MORE_DATA.
    if (!pfx->pbData) {
        pfx->cbData = static_cast<uint32_t>(len);
    } else if (pfx->cbData < static_cast<uint32_t>(len)) {
        pfx->cbData = static_cast<uint32_t>(len);
        SetLastError(ERROR_MORE_DATA);
        ok = false;
    } else {
        std::memcpy(pfx->pbData, der, static_cast<size_t>(len));
        pfx->cbData = static_cast<uint32_t>(len);
    }
    OPENSSL_free(der);
    return ok;
}

// Builds and checks a chain for the certificate. True means only that a chain was built: whether
// it is trusted stands in dwErrorStatus, which callers must read. The result is freed with
// CertFreeCertificateChain.
bool CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT context, const FILETIME* time, HCERTSTORE additional,
                             const CERT_CHAIN_PARA*, uint32_t, void*, PCCERT_CHAIN_CONTEXT* chain) {
    Ctx* c = ctxOf(context);
    if (!c || !chain) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    X509_STORE* trust = X509_STORE_new();
    // OpenSSL's default trust locations count as roots alongside the "Root" folder.
    X509_STORE_set_default_paths(trust);
    for (X509* root : folderCerts("Root")) {
        X509_STORE_add_cert(trust, root);
        // X509_STORE_add_cert took its own reference, so the one from folderCerts is given back.
        X509_free(root);
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Kept in a vector until after verification, because the stack only borrows these
    // certificates, as it does those of the additional store.
    std::vector<X509*> cas = folderCerts("CA");
    for (X509* x : cas) sk_X509_push(untrusted, x);
    if (additional)
        for (Ctx* a : additional->certs) sk_X509_push(untrusted, a->x509);
    X509_STORE_CTX* sctx = X509_STORE_CTX_new();
    bool built = sctx && X509_STORE_CTX_init(sctx, trust, c->x509, untrusted);
    uint32_t status = CERT_TRUST_NO_ERROR;
    auto* holder = new ChainHolder;
    if (built) {
        // Without a time OpenSSL checks against the present moment. The conversion reverses
        // fileTimeOf: 116444736000000000 gives 11644473600 seconds, and so unix 0.
        if (time) {
            const uint64_t v = (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
            X509_STORE_CTX_set_time(sctx, 0, static_cast<time_t>(v / 10000000ULL) - 11644473600LL);
        }
        // Collect every problem, not only the first, as the chain engine does.
        X509_STORE_CTX_set_verify_cb(sctx, [](int ok, X509_STORE_CTX* s) -> int {
            if (!ok) {
                auto* bits = static_cast<uint32_t*>(X509_STORE_CTX_get_app_data(s));
                *bits |= trustBitsOf(X509_STORE_CTX_get_error(s));
            }
            // Returning 1 tells OpenSSL to carry on past the error, which is how several bits can
            // gather in status.
            return 1;
        });
        X509_STORE_CTX_set_app_data(sctx, &status);
        if (X509_verify_cert(sctx) < 0) built = false;
        STACK_OF(X509)* got = X509_STORE_CTX_get1_chain(sctx);
        for (int i = 0; got && i < sk_X509_num(got); ++i) {
            X509* x = sk_X509_value(got, i);
            // makeCtx takes over one reference, while sk_X509_pop_free below drops the one held by
            // the chain; without this line the context would be left with a freed certificate.
            X509_up_ref(x);
            CERT_CHAIN_ELEMENT e{};
            e.cbSize = sizeof e;
            e.pCertContext = &makeCtx(x)->pub;
            holder->elements.push_back(e);
        }
        sk_X509_pop_free(got, X509_free);
    }
    ERR_clear_error();
    X509_STORE_CTX_free(sctx);
    sk_X509_free(untrusted);
    for (X509* x : cas) X509_free(x);
    X509_STORE_free(trust);
    if (!built || holder->elements.empty()) {
        for (auto& e : holder->elements) CertFreeCertificateContext(e.pCertContext);
        delete holder;
        SetLastError(CRYPT_E_NOT_FOUND);
        return false;
    }
    // Pointers are taken only once elements is complete, since growing the vector would move its
    // entries.
    for (auto& e : holder->elements) holder->elementPtrs.push_back(&e);
    holder->simple.cbSize = sizeof holder->simple;
    holder->simple.TrustStatus.dwErrorStatus = status;
    holder->simple.cElement = static_cast<uint32_t>(holder->elements.size());
    holder->simple.rgpElement = holder->elementPtrs.data();
    holder->chain.cbSize = sizeof holder->chain;
    holder->chain.TrustStatus.dwErrorStatus = status;
    holder->chain.cChain = 1;
    holder->chain.rgpChain = &holder->simplePtr;
    *chain = &holder->chain;
    return true;
}

// Frees the element contexts along with the chain; a caller who wants to keep one must duplicate
// it first. Only chains from CertGetCertificateChain may be passed, because of the cast to the
// holder.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
    if (!chain) return;
    auto* holder = reinterpret_cast<ChainHolder*>(const_cast<CERT_CHAIN_CONTEXT*>(chain));
    for (auto& e : holder->elements) CertFreeCertificateContext(e.pCertContext);
    delete holder;
}

// Answers only for the DNS domain. On success size excludes the terminating zero, on
// ERROR_MORE_DATA it includes it: "example.org" gives 11 or 12.
bool GetComputerNameExA(uint32_t format, char* buffer, uint32_t* size) {
    if (format != ComputerNameDnsDomain || !size) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    std::string domain;
    // A variable that is set decides even when empty, so the host name is then not looked up.
    if (const char* env = std::getenv("TOLQ_DNS_DOMAIN")) {
        domain = env;
    } else {
        char host[256] = {0};
        // One byte less than the zeroed buffer, so the name stays terminated even if it is cut
        // off.
        if (::gethostname(host, sizeof host - 1) == 0) {
            addrinfo hints{};
            hints.ai_flags = AI_CANONNAME;
            addrinfo* res = nullptr;
            std::string fqdn = host;
            if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res && res->ai_canonname) fqdn = res->ai_canonname;
            if (res) ::freeaddrinfo(res);
            // The domain is what follows the first dot: "host.example.org" gives "example.org". A
            // name without a dot leaves it empty, which is still a success.
            const size_t dot = fqdn.find('.');
            if (dot != std::string::npos) domain = fqdn.substr(dot + 1);
        }
    }
    if (!buffer || *size < domain.size() + 1) {
        *size = static_cast<uint32_t>(domain.size()) + 1;
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    std::memcpy(buffer, domain.c_str(), domain.size() + 1);
    *size = static_cast<uint32_t>(domain.size());
    return true;
}

}  // namespace win32
