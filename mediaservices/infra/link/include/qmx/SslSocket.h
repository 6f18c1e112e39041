// TLS for the link: socket configurations, the TLS server, the socket that
// checks its peer after the handshake, and the certificate errors we overlook.
#pragma once

#include "qmx/Logger.h"
#include "qmx/SocketIpc.h"

#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>

#include <memory>

namespace qmx {

class CertificateConfiguration;
class CertificateVerifier;

// The errors of a handshake that may be overlooked. A host-name mismatch only
// when `loopbackPeer` (the peer is the loopback address that was dialled);
// a not-yet-valid certificate only when [Security] allows it.
QList<QSslError> getIgnoredSslErrors(const QList<QSslError>& errors, const Logger& logger, bool loopbackPeer = false);

class CustomSslSocket : public QSslSocket {
    Q_OBJECT
public:
    CustomSslSocket(QObject* parent, const Logger& logger);
    explicit CustomSslSocket(const Logger& logger);
    void setSecurityHelper(const std::shared_ptr<CertificateVerifier>& helper) { _helper = helper; }
    bool hasSecurityHelper() const { return _helper != nullptr; }

signals:
    void connectionEncrypted();

protected slots:
    void sslErrorsSlot(const QList<QSslError>& errors);
    void encryptedSlot();

protected:
    virtual void wireSlots();

private:
    void refuse(const QString& why);

    std::shared_ptr<CertificateVerifier> _helper;
    const Logger& _logger;
};

class BaseSslSocketConfiguration : public BaseSocketConfiguration {
public:
    bool isValid() const override;
    void setSslConfiguration(QNetworkRequest& request) const override;
    void connect(QTcpSocket* socket, const QString& host, int port) const override;
    void connect(QTcpSocket* socket, const QHostAddress& address, int port) const override;
    QTcpServer* createServer(const Logger& logger) const override;
    void wireServerEndPoint(QObject* receiver, QTcpSocket* socket) const override;
    virtual QSslSocket* createServerEndPointSocket(qintptr descriptor, QObject* receiver, const Logger& logger) const = 0;
    virtual void startServerEndPointEncryption(QSslSocket* socket) const = 0;
    virtual const QSslConfiguration& getSslConfiguration() const = 0;

    static BaseSslSocketConfiguration* createSslSocketConfiguration();

protected:
    static void initConfig(QSslConfiguration& config);
    bool isLocalCertificateValid() const;
};

class SslSocketConfiguration : public BaseSslSocketConfiguration {
public:
    // The service's identity and the system verifier.
    SslSocketConfiguration();
    // Takes ownership of both.
    SslSocketConfiguration(CertificateConfiguration* certificates, CertificateVerifier* verifier);

    bool isValid() const override;
    const QSslConfiguration& getSslConfiguration() const override { return _config; }
    QTcpSocket* createClientSocket(QObject* receiver, const Logger& logger) const override;
    QSslSocket* createServerEndPointSocket(qintptr descriptor, QObject* receiver, const Logger& logger) const override;
    void startServerEndPointEncryption(QSslSocket* socket) const override;
    // The verifier every peer of this configuration is checked with.
    const std::shared_ptr<CertificateVerifier>& verifier() const { return _verifier; }

private:
    void init();

    bool _initialized = false;
    QSslConfiguration _config;
    std::shared_ptr<CertificateConfiguration> _certificates;
    std::shared_ptr<CertificateVerifier> _verifier;
};

class SslServer : public TcpServer {
    Q_OBJECT
public:
    SslServer(const BaseSslSocketConfiguration& config, const Logger& logger) : _config(&config), _logger(logger) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    const BaseSslSocketConfiguration* _config;
    const Logger& _logger;
};

}  // namespace qmx
