/*
 * Checks a peer certificate and its chain for revocation, and answers false only when the check
 * reports a revoked certificate. The certificates become DER buffers in one list, peer first,
 * which goes to the revocation call as a whole. The index in the returned status points back into
 * that same list, so its order must stay as built for the log messages to name the right
 * certificate.
 */
#include "qmx/service/CertificateVerifier.h"

#include "qmx/Logger.h"
#include "qmx/service/Registry.h"
#include "qmx/service/X509Utils.h"
#include "win32/Revocation.h"

namespace qmx {

CertificateVerifier::~CertificateVerifier() = default;

namespace {

QString fingerprintOf(const std::vector<uint8_t>& der) {
    // fromRawData wraps the vector's bytes without copying them; the hash is finished before der
    // can go away.
    return formatFingerprint(QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char*>(der.data()), static_cast<int>(der.size())),
        QCryptographicHash::Sha1));
}

class SystemCertificateVerifier : public CertificateVerifier {
public:
    bool verify(const QSslCertificate& peer, const QList<QSslCertificate>& chain) override {
        std::vector<std::vector<uint8_t>> entries;
        bool complete = true;
        QList<QSslCertificate> all;
        all << peer << chain;
        for (const QSslCertificate& c : all) {
            const QByteArray der = c.isNull() ? QByteArray() : c.toDer();
            if (der.isEmpty()) complete = false;
            entries.emplace_back(der.begin(), der.end());
        }
        if (!complete) {
            log_error(QStringLiteral("Cannot verify certificate, missing certificate in the certificate chain."));
            return true;
        }
        win32::CertRevocationStatus status{};
        // The Windows call expects the caller to fill in the structure's size beforehand.
        status.cbSize = sizeof status;
        std::vector<std::string> unreadable;
        const bool ok = win32::CertVerifyRevocation(entries, &status, &unreadable);
        for (const std::string& f : unreadable)
            log_error(QLatin1String("Unreadable revocation list ignored: ") + QString::fromStdString(f));
        if (ok) return true;
        log_error(QLatin1String("Client certificate verification. ") + qmxStrerror(static_cast<int>(status.dwError)));
        // An index outside the list leaves the fingerprint empty instead of reading past the end.
        const QString fp = status.dwIndex < entries.size() ? fingerprintOf(entries[status.dwIndex]) : QString();
        if (status.dwError == win32::CRYPT_E_NO_REVOCATION_CHECK) {
            // The index counts from 0 with the peer first, so index 1, the first chain entry, is
            // reported as certificate 2.
            log_error(QStringLiteral("Cannot check status of the certificate %1 in the chain. Fingerprint %2")
                          .arg(status.dwIndex + 1)
                          .arg(fp));
        } else if (status.dwError == win32::CRYPT_E_REVOKED) {
            log_error(QStringLiteral("Certificate (Fingerprint=%1) revoked. Reason code: %2").arg(fp).arg(status.dwReason));
            return false;
        }
        return true;
    }
};

}  // namespace

CertificateVerifier* createDefaultSystemCertificateVerifier() { return new SystemCertificateVerifier; }

}  // namespace qmx
