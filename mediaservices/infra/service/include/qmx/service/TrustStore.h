// The certificate authorities the service trusts: the "Trust Store" section,
// one block of keys per alias. Nothing throws; a bad entry is left out.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <openssl/x509.h>

namespace qmx {

class CAInfo {
public:
    // The usable entries of the section, read afresh on every call.
    static QList<CAInfo> getFromConf();

    CAInfo();
    CAInfo(const QString& alias, const QString& certificateSource, const QString& revocationSource);
    CAInfo(const CAInfo& other);
    CAInfo& operator=(const CAInfo& other);
    ~CAInfo();

    const QString& getAlias() const { return _alias; }
    const QString& getCertFilename() const { return _certFile; }
    const QUrl& getCrlUrl() const { return _crlUrl; }
    void setCrlUrl(const QUrl& url) { _crlUrl = url; }
    bool isActiveDirectoryCA() const { return _activeDirectory; }
    bool isOk() const { return _ok; }
    // The CA certificate; an empty certificate object until one is loaded.
    X509* const& getCert() const { return _cert; }

private:
    void freeCACert();
    void resolveCACertInfo(const QString& source);
    void usesFileScheme(const QString& source);
    void usesLookupScheme(const QString& source);
    void resolveCARevocationInfo(const QString& source);
    void sanityCheck();
    QString getFileName(const QString& file) const;
    QByteArray getCACertFromStore() const;
    bool supportLookupScheme() const { return true; }

    QString _alias;
    QString _certFile;
    QUrl _crlUrl;
    bool _activeDirectory = false;
    bool _ok = false;
    X509* _cert = nullptr;
};

}  // namespace qmx
