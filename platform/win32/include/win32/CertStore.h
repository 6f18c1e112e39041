// The certificate stores of the local machine, in the manner of CryptoAPI:
// one folder per system store ("CA", "My", "Root", ...) under a root folder
// ($TOLQ_CERTSTORE_ROOT, else "tolq/certstores" under the local application-data
// folder). A store holds certificate files (PEM or DER), each with an optional
// private key beside it: "NAME.key" (PEM), or "NAME.key" plus "NAME.noexport"
// for a key that may not be exported. Memory stores live in the process only.
// Failures set GetLastError().
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

constexpr uint32_t X509_ASN_ENCODING = 1;
constexpr uint32_t PKCS_7_ASN_ENCODING = 0x10000;

constexpr uintptr_t CERT_STORE_PROV_MEMORY = 2;
constexpr uintptr_t CERT_STORE_PROV_SYSTEM_W = 10;
constexpr uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;

constexpr uint32_t CERT_STORE_ADD_REPLACE_EXISTING = 3;

constexpr uint32_t EXPORT_PRIVATE_KEYS = 0x4;
constexpr uint32_t REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY = 0x2;
constexpr uint32_t REPORT_NO_PRIVATE_KEY = 0x1;

constexpr uint32_t CERT_SHA1_HASH_PROP_ID = 3;
constexpr uint32_t CERT_KEY_IDENTIFIER_PROP_ID = 20;

constexpr uint32_t CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
constexpr uint32_t CERT_NAME_ISSUER_FLAG = 1;

constexpr uint32_t CERT_FIND_SUBJECT_ATTR = 0x30000 | 3;  // (CERT_COMPARE_ATTR << 16) | info subject
constexpr uint32_t CERT_RDN_IA5_STRING = 7;

constexpr uint32_t CRYPT_DECODE_NOCOPY_FLAG = 0x1;

constexpr uint32_t ComputerNameDnsDomain = 2;

constexpr uint32_t CRYPT_E_NOT_FOUND = 0x80092004u;
constexpr uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310Bu;
constexpr uint32_t NTE_BAD_KEY_STATE = 0x8009000Bu;
constexpr uint32_t NTE_NO_KEY = 0x8009000Du;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr uint32_t ERROR_INVALID_HANDLE_CODE = 6;
constexpr uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
constexpr uint32_t ERROR_ACCESS_DENIED_CODE = 5;

constexpr uint32_t CERT_TRUST_NO_ERROR = 0;
constexpr uint32_t CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
constexpr uint32_t CERT_TRUST_IS_REVOKED = 0x4;
constexpr uint32_t CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr uint32_t CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr uint32_t CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr uint32_t CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
constexpr uint32_t CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;
constexpr uint32_t CERT_CHAIN_CACHE_END_CERT = 0x1;

// Structure types for CryptDecodeObjectEx, named by the extension's OID.
constexpr const char* szOID_BASIC_CONSTRAINTS2 = "2.5.29.19";
constexpr const char* szOID_AUTHORITY_KEY_IDENTIFIER2 = "2.5.29.35";
constexpr const char* szOID_ENHANCED_KEY_USAGE = "2.5.29.37";
constexpr const char* szOID_DOMAIN_COMPONENT = "0.9.2342.19200300.100.1.25";

struct CRYPT_DATA_BLOB {
    uint32_t cbData;
    uint8_t* pbData;
};
typedef CRYPT_DATA_BLOB CERT_NAME_BLOB;
typedef CRYPT_DATA_BLOB CRYPT_INTEGER_BLOB;
typedef CRYPT_DATA_BLOB CERT_RDN_VALUE_BLOB;

struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};
// -1, 0, 1 as the first time is earlier, equal, later.
long CompareFileTime(const FILETIME* a, const FILETIME* b);

struct CERT_EXTENSION {
    const char* pszObjId;
    int fCritical;
    CRYPT_DATA_BLOB Value;
};

struct CERT_INFO {
    CRYPT_INTEGER_BLOB SerialNumber;  // little-endian, as CryptoAPI keeps it
    CERT_NAME_BLOB Issuer;            // DER
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;  // DER
    uint32_t cExtension;
    CERT_EXTENSION* rgExtension;
};

struct CERT_CONTEXT {
    uint32_t dwCertEncodingType;
    uint8_t* pbCertEncoded;
    uint32_t cbCertEncoded;
    CERT_INFO* pCertInfo;
    void* hCertStore;
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;
typedef struct CertStoreObject* HCERTSTORE;

struct CERT_RDN_ATTR {
    const char* pszObjId;
    uint32_t dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
struct CERT_RDN {
    uint32_t cRDNAttr;
    CERT_RDN_ATTR* rgRDNAttr;
};

struct CERT_BASIC_CONSTRAINTS2_INFO {
    int fCA;
    int fPathLenConstraint;
    uint32_t dwPathLenConstraint;
};
struct CERT_AUTHORITY_KEY_ID2_INFO {
    CRYPT_DATA_BLOB KeyId;
    // Issuer names and serial are not carried here.
};
struct CERT_ENHKEY_USAGE {
    uint32_t cUsageIdentifier;
    char** rgpszUsageIdentifier;
};

struct CERT_TRUST_STATUS {
    uint32_t dwErrorStatus;
    uint32_t dwInfoStatus;
};
struct CERT_CHAIN_ELEMENT {
    uint32_t cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
};
struct CERT_SIMPLE_CHAIN {
    uint32_t cbSize;
    CERT_TRUST_STATUS TrustStatus;
    uint32_t cElement;
    CERT_CHAIN_ELEMENT** rgpElement;
};
struct CERT_CHAIN_CONTEXT {
    uint32_t cbSize;
    CERT_TRUST_STATUS TrustStatus;
    uint32_t cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
};
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
struct CERT_USAGE_MATCH {
    uint32_t dwType;
    uint32_t cUsageIdentifier;
    char** rgpszUsageIdentifier;
};
struct CERT_CHAIN_PARA {
    uint32_t cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};
typedef void* HCERTCHAINENGINE;

// `para` is the store's name for system stores (UTF-16), ignored for memory stores.
HCERTSTORE CertOpenStore(uintptr_t provider, uint32_t encoding, uintptr_t cryptProv, uint32_t flags,
                         const char16_t* para);
// Another reference to an open store; each is closed on its own.
HCERTSTORE CertDuplicateStore(HCERTSTORE store);
bool CertCloseStore(HCERTSTORE store, uint32_t flags);
// Frees `previous`; null at the end (CRYPT_E_NOT_FOUND).
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, uint32_t encoding, uint32_t flags, uint32_t type,
                                          const void* para, PCCERT_CONTEXT previous);
bool CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, uint32_t disposition,
                                      PCCERT_CONTEXT* added);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
bool CertFreeCertificateContext(PCCERT_CONTEXT context);
// A context of DER bytes outside any store.
PCCERT_CONTEXT CertCreateCertificateContext(uint32_t encoding, const uint8_t* der, uint32_t size);
bool CertGetCertificateContextProperty(PCCERT_CONTEXT context, uint32_t propId, void* data, uint32_t* size);
// Characters written with the terminating zero; 1 (an empty text) when there is no name.
uint32_t CertGetNameStringA(PCCERT_CONTEXT context, uint32_t type, uint32_t flags, const void* typePara, char* name,
                            uint32_t size);
CERT_EXTENSION* CertFindExtension(const char* oid, uint32_t count, CERT_EXTENSION* extensions);
bool CryptDecodeObjectEx(uint32_t encoding, const char* structType, const uint8_t* encoded, uint32_t size,
                         uint32_t flags, const void* decodePara, void* out, uint32_t* outSize);
bool CertCompareCertificate(uint32_t encoding, const CERT_INFO* a, const CERT_INFO* b);
bool PFXExportCertStoreEx(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, const char16_t* password, void* reserved,
                          uint32_t flags);
// The local machine's engine: trust anchors from "Root" and the system's default
// verify paths, "CA" as intermediates. Revocation is not looked at.
bool CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, uint32_t flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
// The machine's DNS domain: $TOLQ_DNS_DOMAIN when set, else what follows the
// first dot of the host's fully qualified name (empty outside any domain).
bool GetComputerNameExA(uint32_t format, char* buffer, uint32_t* size);

void SetLastError(uint32_t code);

namespace certstore {
std::string rootFolder();
void setRootFolder(const std::string& folder);
}  // namespace certstore

}  // namespace win32
