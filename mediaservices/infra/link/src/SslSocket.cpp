#include "qmx/SslSocket.h"

#include "qmx/DynConf.h"
#include "qmx/Errors.h"
#include "qmx/MainEventLoop.h"
#include "qmx/service/CertificateConfiguration.h"
#include "qmx/service/CertificateVerifier.h"

#include <QDateTime>
#include <QNetworkRequest>
#include <QSslCipher>

#include <exception>

namespace qmx {

namespace {

const QString kSecurity = QStringLiteral("Security");
const QString kAllowNotYetValid = QStringLiteral("allow_not_yet_valid_certificates");

bool allowNotYetValid() {
    return DynConf::initialized() && DynConf::instance().getBool(kSecurity, kAllowNotYetValid, false);
}

QString describe(const QSslError& e) {
    return QString::number(static_cast<int>(e.error())) + " (" + e.errorString() + ")";
}

}  // namespace

QList<QSslError> getIgnoredSslErrors(const QList<QSslError>& errors, const Logger& logger, bool loopbackPeer) {
    QList<QSslError> ignored;
    for (const QSslError& e : errors) {
        bool ignore = false;
        if (e.error() == QSslError::CertificateNotYetValid)
            ignore = allowNotYetValid();  // read anew each time: the setting may change
        else if (e.error() == QSslError::HostNameMismatch)
            ignore = loopbackPeer;
        if (ignore) {
            ignored << e;
            if (logger.isEnabled(Logger::Debug)) logger.log("Ignoring SSL error " + describe(e), Logger::Debug);
        } else {
            logger.log("SSL error " + describe(e), Logger::Error);
        }
    }
    return ignored;
}

// ---- CustomSslSocket

CustomSslSocket::CustomSslSocket(QObject* parent, const Logger& logger) : QSslSocket(parent), _logger(logger) {
    CustomSslSocket::wireSlots();
}

CustomSslSocket::CustomSslSocket(const Logger& logger) : QSslSocket(nullptr), _logger(logger) {
    CustomSslSocket::wireSlots();
}

void CustomSslSocket::wireSlots() {
    safeConnect(this, SIGNAL(encrypted()), this, SLOT(encryptedSlot()));
    safeConnect(this, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(sslErrorsSlot(QList<QSslError>)));
}

void CustomSslSocket::sslErrorsSlot(const QList<QSslError>& errors) {
    // A name check on a loopback link proves nothing either way: the service's
    // certificate names the machine, not 127.0.0.1. Only when that is what we dialled.
    const QHostAddress dialled(peerName());
    const bool loopbackPeer =
        mode() == QSslSocket::SslClientMode && !dialled.isNull() && dialled.isLoopback() && peerAddress().isLoopback();
    const QList<QSslError> ignored = getIgnoredSslErrors(errors, _logger, loopbackPeer);
    if (!ignored.isEmpty()) ignoreSslErrors(ignored);
}

void CustomSslSocket::refuse(const QString& why) {
    log_error(why);
    close();
    // Both spellings of the signal, as the socket itself emits them.
    QMetaObject::invokeMethod(this, "error", Qt::DirectConnection,
                              Q_ARG(QAbstractSocket::SocketError, QAbstractSocket::RemoteHostClosedError));
    emit errorOccurred(QAbstractSocket::RemoteHostClosedError);
}

void CustomSslSocket::encryptedSlot() {
    const QSslCertificate peer = peerCertificate();
    if (!peer.isNull() && peer == sslConfiguration().localCertificate()) {
        refuse(QStringLiteral("A client cannot connect using the same SSL certificate as the server"));
        return;
    }
    if (_helper) {
        if (!_helper->verify(peer, peerCertificateChain())) {
            refuse(QStringLiteral("The peer certificate is not trusted"));
            return;
        }
        _helper.reset();
    }
    const Logger& ipc = LoggerRepository::getLogger("server.ipc");
    if (ipc.isEnabled(Logger::Debug)) ipc.log(QStringLiteral("SSL connection established"), Logger::Debug);
    emit connectionEncrypted();
}

// ---- BaseSslSocketConfiguration

BaseSocketConfiguration* BaseSocketConfiguration::create() { return BaseSslSocketConfiguration::createSslSocketConfiguration(); }

BaseSslSocketConfiguration* BaseSslSocketConfiguration::createSslSocketConfiguration() { return new SslSocketConfiguration(); }

bool BaseSslSocketConfiguration::isValid() const {
    if (QSslConfiguration::supportedCiphers().isEmpty()) {
        log_error(QStringLiteral("Your Qt installation doesn't support SSL"));
        return false;
    }
    return true;
}

void BaseSslSocketConfiguration::setSslConfiguration(QNetworkRequest& request) const {
    request.setSslConfiguration(getSslConfiguration());
}

void BaseSslSocketConfiguration::initConfig(QSslConfiguration& config) {
    // TLS 1.0 is refused by the TLS library anyway; 1.2 is the floor.
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

void BaseSslSocketConfiguration::connect(QTcpSocket* socket, const QString& host, int port) const {
    auto* ssl = qobject_cast<QSslSocket*>(socket);
    if (!ssl) {
        log_error(QStringLiteral("A TLS configuration was handed a plain socket"));
        return;
    }
    ssl->connectToHostEncrypted(host, static_cast<quint16>(port), QIODevice::ReadWrite);
    disableSocketInherit(*ssl);
}

void BaseSslSocketConfiguration::connect(QTcpSocket* socket, const QHostAddress& address, int port) const {
    connect(socket, address.toString(), port);
}

QTcpServer* BaseSslSocketConfiguration::createServer(const Logger& logger) const { return new SslServer(*this, logger); }

void BaseSslSocketConfiguration::wireServerEndPoint(QObject* receiver, QTcpSocket* socket) const {
    wireSocket(receiver, socket);
}

bool BaseSslSocketConfiguration::isLocalCertificateValid() const {
    const QSslCertificate cert = getSslConfiguration().localCertificate();
    if (cert.isNull()) {
        log_error(QStringLiteral("Cannot open local certificate file."));
        return false;
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime expiry = cert.expiryDate();
    const QDateTime effective = cert.effectiveDate();
    const bool inPeriod = effective.isValid() && expiry.isValid() && effective <= now && now <= expiry;
    if (inPeriod && !cert.isBlacklisted()) return true;
    if (expiry.isValid() && expiry < now) {
        log_error("Local certificate has expired (since " + expiry.toString() + ")");
        return false;
    }
    const bool notYetValid = effective.isValid() && effective > now;
    if (notYetValid) {
        log_error("Local certificate is not valid yet (valid from " + effective.toString() + ", current date/time is " +
                  now.toString() + ").");
        if (allowNotYetValid()) return true;
    }
    return expiry.isNull() || effective.isNull();
}

// ---- SslSocketConfiguration

SslSocketConfiguration::SslSocketConfiguration()
    : _certificates(createQmxIdentityCertificateConfiguration()), _verifier(createDefaultSystemCertificateVerifier()) {
    init();
}

SslSocketConfiguration::SslSocketConfiguration(CertificateConfiguration* certificates, CertificateVerifier* verifier)
    : _certificates(certificates), _verifier(verifier) {
    init();
}

void SslSocketConfiguration::init() {
    try {
        initConfig(_config);
        if (!_certificates) throw std::runtime_error("no certificate configuration");
        _certificates->configure(_config);
        _initialized = true;
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Cannot setup SSL configuration: ") + QString::fromLocal8Bit(e.what()));
    }
}

bool SslSocketConfiguration::isValid() const {
    return _initialized && isLocalCertificateValid() && BaseSslSocketConfiguration::isValid();
}

QTcpSocket* SslSocketConfiguration::createClientSocket(QObject* receiver, const Logger& logger) const {
    const Logger* log = &logger;
    return Runner::call<QTcpSocket*>([this, receiver, log]() -> QTcpSocket* {
        auto* socket = new CustomSslSocket(*log);
        wireSocket(receiver, socket);
        // A TLS client is connected once the handshake and the peer checks passed.
        safeConnect(socket, SIGNAL(connectionEncrypted()), receiver, SLOT(connectedSlot()));
        socket->setSecurityHelper(_verifier);
        socket->setSslConfiguration(_config);
        return socket;
    });
}

QSslSocket* SslSocketConfiguration::createServerEndPointSocket(qintptr descriptor, QObject* receiver,
                                                               const Logger& logger) const {
    auto* socket = new CustomSslSocket(logger);
    safeConnect(socket, SIGNAL(connectionEncrypted()), receiver, SIGNAL(connectionEncrypted()));
    safeConnect(socket, SIGNAL(error(QAbstractSocket::SocketError)), receiver, SIGNAL(connectionAborted()));
    socket->setSecurityHelper(_verifier);
    socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
    socket->setSslConfiguration(_config);
    return socket;
}

void SslSocketConfiguration::startServerEndPointEncryption(QSslSocket* socket) const { socket->startServerEncryption(); }

// ---- SslServer

void SslServer::incomingConnection(qintptr descriptor) {
    auto* socket = new CustomSslSocket(this, _logger);
    // The server's clients are checked as every other peer of the configuration.
    if (const auto* own = dynamic_cast<const SslSocketConfiguration*>(_config)) socket->setSecurityHelper(own->verifier());
    socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
    socket->setSslConfiguration(_config->getSslConfiguration());
    socket->startServerEncryption();
    emit newClient(socket);
}

}  // namespace qmx
