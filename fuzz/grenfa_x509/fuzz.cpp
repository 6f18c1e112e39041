// Input: a selector byte, then bytes. 0: a certificate (PEM or DER) whose
// texts, dates and extensions are all read; 1: a PKCS#12 blob; 2: the value of
// an extension, read as the extension reader reads it.
#include "qmx/service/X509Utils.h"

#include "GrenfaFuzz.h"
#include "qmx/Logger.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    grenfafuzz::silenceLoggers();
    if (size < 1) return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    switch (data[0] % 3) {
    case 0: {
        X509* cert = qmx::readCert(bytes);
        if (!cert) break;
        qmx::getFingerprint(cert);
        qmx::getSerialNumber(cert);
        qmx::getCreationDate(cert);
        qmx::getExpirationDate(cert);
        qmx::getNameDigest(X509_get_subject_name(cert));
        qmx::isaCA(cert);
        qmx::extKeyUsageContains(cert, QStringLiteral("1.3.6.1.5.5.7.3.1"));
        qmx::convertCertToPEM(cert);
        for (int i = 0; i < X509_get_ext_count(cert); ++i)
            qmx::getExtField(cert, X509_EXTENSION_get_object(X509_get_ext(cert, i)));
        X509_NAME* name = X509_get_subject_name(cert);
        for (int i = 0; i < X509_NAME_entry_count(name); ++i)
            qmx::getField(name, X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i)));
        X509_free(cert);
        break;
    }
    case 1: qmx::privateKeyFromPKCS12(bytes); break;
    default: {
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
        qmx::ASN1_STRING2QString(s);
        ASN1_OCTET_STRING_free(s);
        break;
    }
    }
    ERR_clear_error();
    return 0;
}
