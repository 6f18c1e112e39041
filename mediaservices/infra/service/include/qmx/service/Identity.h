// The service's TLS identity ("Identity" section): its certificate, private key
// and CA, from files, from the "My" store by fingerprint, or issued by the
// machine's domain CA.
#pragma once

#include "qmx/service/CertStore.h"
#include "qmx/service/CertificateConfiguration.h"

#include <QByteArray>
#include <QFile>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <memory>

#include <openssl/x509.h>

namespace qmx {

class CAInfo;

class QmxIdentity {
public:
    QmxIdentity();
    virtual ~QmxIdentity();
    QmxIdentity(const QmxIdentity&) = delete;
    QmxIdentity& operator=(const QmxIdentity&) = delete;
    // A new certificate the caller frees, or null. The default identity gives
    // an empty certificate object.
    virtual X509* getCertificate() const;
    virtual QByteArray getCertHash() const;
    virtual QSslKey getPrivateKey() const;
    // A copy of the "MY_CA" trust-store certificate the caller frees, or null.
    virtual X509* getCACertificate() const;

private:
    mutable std::unique_ptr<CAInfo> _ca;
};

class QmxIdentityFile : public QmxIdentity {
public:
    QmxIdentityFile(const QString& certificatePath, const QString& privateKeyPath);
    X509* getCertificate() const override;
    QByteArray getCertHash() const override;
    QSslKey getPrivateKey() const override;

private:
    mutable QFile _certificate;
    mutable QFile _privateKey;
};

class QmxIdentityHash : public QmxIdentity {
public:
    explicit QmxIdentityHash(const QString& hash);
    X509* getCertificate() const override;
    QByteArray getCertHash() const override;
    QSslKey getPrivateKey() const override;

private:
    QByteArray _hash;
    TCertContext _cert;
    QSslKey _key;
};

class QmxIdentityAD : public QmxIdentity {
public:
    enum LookupStatus { NotFound = 0, Found = 1, SearchError = 2 };
    struct CertLookupResult {
        TCertContext context;
        LookupStatus status = NotFound;
    };
    X509* getCertificate() const override;
    QByteArray getCertHash() const override;
    QSslKey getPrivateKey() const override;

private:
    static CertLookupResult lookupCA();
    static CertLookupResult lookupMachine(const TCertContext& ca);
};

// The certificate's private key through an in-memory PKCS#12 export; null when none.
QSslKey privateKeyFromStore(const TCertContext& cert);

class IdentityFactory {
public:
    enum IdentitySource { Undefined = 0, File = 1, DirectoryLookup = 2, Hash = 3 };
    IdentityFactory();
    ~IdentityFactory();
    IdentityFactory(const IdentityFactory&) = delete;
    IdentityFactory& operator=(const IdentityFactory&) = delete;
    const QmxIdentity& getQmxIdentity();
    IdentitySource source() const { return _source; }

private:
    bool parseIdentityKey(const QString& key, const QString& value);
    bool parseFileEntry(const QString& key, const QString& rest);
    bool parseLookupEntry(const QString& rest);
    bool parseHashEntry(const QString& rest);
    QString getAbsoluteFilename(const QString& name) const;
    QmxIdentityHash* createQmxIdentityHash(const QString& hash) const;
    QmxIdentityAD* createQmxIdentityAD() const;

    QStringList _keys;
    QString _hash;
    QString _certificateFile;
    QString _privateKeyFile;
    IdentitySource _source = Undefined;
    std::unique_ptr<QmxIdentity> _identity;
};

}  // namespace qmx
