// Input: a selector byte, then either a DER certificate (its names, properties and
// extensions are read as the store functions read them) or one extension value
// decoded as each of the three structures.
#include "win32/CertStore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Decodes one value as each structure with the usual pair of calls: a null output asks for the
// size, the second call fills a block of that size. The structure and what it points to share that
// block, which the checks below rely on.
void decodeAll(const uint8_t* data, uint32_t size) {
    for (const char* type : {win32::szOID_BASIC_CONSTRAINTS2, win32::szOID_AUTHORITY_KEY_IDENTIFIER2,
                             win32::szOID_ENHANCED_KEY_USAGE}) {
        uint32_t need = 0;
        // Refusal is normal here, since most values fit at most one of the types.
        if (!win32::CryptDecodeObjectEx(win32::X509_ASN_ENCODING, type, data, size, 0, nullptr, nullptr, &need))
            continue;
        std::vector<uint8_t> block(need);
        // Capacity on the way in, bytes used on the way out; both calls must agree on it.
        uint32_t got = need;
        if (!win32::CryptDecodeObjectEx(win32::X509_ASN_ENCODING, type, data, size, 0, nullptr, block.data(), &got))
            std::abort();  // the size it asked for must do
        if (got != need) std::abort();
        // Comparing pointers is enough, as type was taken from these same constants.
        if (type == win32::szOID_ENHANCED_KEY_USAGE) {
            const auto* usage = reinterpret_cast<const win32::CERT_ENHKEY_USAGE*>(block.data());
            for (uint32_t i = 0; i < usage->cUsageIdentifier; ++i) {
                const char* oid = usage->rgpszUsageIdentifier[i];
                // The terminating zero must lie inside the block too. In a 40-byte block, a string
                // at offset 30 may have 9 characters (zero at 39); with 10 the zero would be at
                // 40, and this aborts.
                if (oid < reinterpret_cast<const char*>(block.data()) ||
                    oid + std::strlen(oid) >= reinterpret_cast<const char*>(block.data()) + block.size())
                    std::abort();
            }
        }
        if (type == win32::szOID_AUTHORITY_KEY_IDENTIFIER2) {
            const auto* aki = reinterpret_cast<const win32::CERT_AUTHORITY_KEY_ID2_INFO*>(block.data());
            if (aki->KeyId.cbData > block.size()) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The 1 MiB cap also keeps the cast to 32 bits exact.
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t* body = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    // An odd selector means a bare extension value, an even one a certificate.
    if (data[0] & 1) {
        decodeAll(body, n);
        return 0;
    }
    win32::PCCERT_CONTEXT c = win32::CertCreateCertificateContext(win32::X509_ASN_ENCODING, body, n);
    if (!c) return 0;
    for (uint32_t id : {win32::CERT_SHA1_HASH_PROP_ID, win32::CERT_KEY_IDENTIFIER_PROP_ID}) {
        uint32_t need = 0;
        if (win32::CertGetCertificateContextProperty(c, id, nullptr, &need)) {
            std::vector<uint8_t> v(need);
            win32::CertGetCertificateContextProperty(c, id, v.data(), &need);
        }
    }
    char name[256];
    // Flag 0 asks for the subject's name, the other for the issuer's.
    for (uint32_t flags : {0u, win32::CERT_NAME_ISSUER_FLAG})
        win32::CertGetNameStringA(c, win32::CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, sizeof name);
    const win32::CERT_INFO* info = c->pCertInfo;
    // Every extension goes through all three decoders whatever its own OID, so mismatched
    // structures are tried as well. info belongs to c and must be read before c is freed.
    for (uint32_t i = 0; i < info->cExtension; ++i)
        decodeAll(info->rgExtension[i].Value.pbData, info->rgExtension[i].Value.cbData);
    // The duplicate holds its own reference, so each handle needs its own free, and copy has to
    // stay valid after c is released.
    win32::PCCERT_CONTEXT copy = win32::CertDuplicateCertificateContext(c);
    win32::CertFreeCertificateContext(c);
    win32::CertFreeCertificateContext(copy);
    return 0;
}
