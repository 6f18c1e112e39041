// The outside media services service's use of the library, one command a run:
//   mediaservices conf FILE get SECTION KEY
//   mediaservices conf FILE set SECTION KEY VALUE
//   mediaservices rest PATH            handler kind and common name of a REST path
//   mediaservices rest PATH --in FILE  a request body (XML) in the binary form, in hex and as debug text
//   mediaservices rest PATH --out FILE an answer in the binary form (a file of bytes) as the XML body
//   mediaservices rest get PATH        the module list, as this tool knows it
//   mediaservices rest get PATH --port N [--timeout S]  the document the running stand-in
//                                      service (qmxservice --rest N) answers for PATH, as a REST
//                                      client gets it; S seconds at most for the answer (10)
//   mediaservices uri CN [ROOT]        relative and absolute URI of a common name
//   mediaservices install-path         the installation folder from the registry
//   mediaservices firewall [PORT]      opens RSVP and the management port, shows the rules
//   mediaservices cert FILE            fingerprint, serial, validity, CA flag of a certificate
//   mediaservices verify PEM...        revocation of a peer and its chain from the CRL cache
//   mediaservices dns [IFACE]          the machine's DNS domain, or an interface's domain and search order
//   mediaservices identity CONF        the service's identity and the TLS configuration made from it
//   mediaservices trust CONF           the usable trust store entries
//   mediaservices tls CONF PORT        serves TLS with that identity on loopback until one client is judged
//   mediaservices ntp                  the seconds field of an NTP timestamp for now, as sent
//   mediaservices service install NAME PROGRAM [ARG...] | start NAME | stop NAME | status NAME
//                                      the service control manager (tools/scm) by name
//   mediaservices daemon NAME LOG      the service program: runs as service NAME until stopped
//   mediaservices power [COUNT]        the power notifier: prints COUNT suspends and resumes (2), then ends
#include "qmx/Constants.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/YangTxt.h"
#include "qmx/model/CNameUriBinder.h"
#include "qmx/model/gen/qmxm.h"
#include "ModuleList.h"
#include "qmx/DynConf.h"
#include "qmx/Logger.h"
#include "qmx/service/CertificateVerifier.h"
#include "qmx/service/DnsConfig.h"
#include "qmx/service/Firewall.h"
#include "qmx/service/Ini.h"
#include "qmx/service/X509Utils.h"
#include "win32/Firewall.h"
#include "qmx/service/Platform.h"
#include "qmx/service/Registry.h"
#include "qmx/service/RestBinding.h"
#include "qmx/service/Identity.h"
#include "qmx/service/TrustStore.h"
#include "qmx/SslSocket.h"

#include "qmx/DaemonRunner.h"
#include "qmx/service/WindowsService.h"
#include "win32/EventLog.h"
#include "win32/Service.h"
#include "qmx/service/MessageWindow.h"
#include "win32/MessageWindow.h"

#include <QCoreApplication>
#include <QTimer>

#include <condition_variable>
#include <mutex>

#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopedPointer>

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>
#include <QXmlStreamReader>

#include <cstdio>
#include <memory>
#include <type_traits>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: mediaservices conf FILE get SECTION KEY | conf FILE set SECTION KEY VALUE |\n"
                 "       rest PATH [--in FILE | --out FILE] | rest get PATH [--port N [--timeout S]] | uri CN [ROOT] | install-path |\n"
                 "       firewall [PORT] | cert FILE | verify PEM... | dns [IFACE] | identity CONF | trust CONF |\n"
                 "       tls CONF PORT | ntp | service install NAME PROGRAM [ARG...] | service start|stop|status NAME |\n"
                 "       daemon NAME LOG | power [COUNT]\n");
    return 2;
}

void print(const QString& s) { std::printf("%s\n", s.toUtf8().constData()); }

// Through the service's configuration, as the service reads and changes it:
// wildcard keys answer, and "persistent_config = false" keeps the file as it is.
int conf(const QStringList& a) {
    if (a.size() < 5) return usage();
    const QString file = a[1], section = a[3], key = a[4];
    const bool set = a[2] == "set";
    if ((!set && a[2] != "get") || (set && a.size() < 6)) return usage();
    if (key.trimmed().isEmpty()) {
        // The file has no spelling for a key without a name.
        std::fprintf(stderr, "mediaservices: a key needs a name\n");
        return 1;
    }
    if (!QFileInfo::exists(file)) {
        if (!set) {
            std::fprintf(stderr, "mediaservices: %s doesn't exist\n", qPrintable(file));
            return 1;
        }
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile created(file);
        if (!created.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "mediaservices: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    if (!check_config_file_permission(file)) return 1;
    if (qmx::DynConf::init(file, qmx::LoggerRepository::getLogger("server.services")) != 0) return 1;
    struct Done {
        ~Done() { qmx::DynConf::shutdown(); }
    } done;
    qmx::DynConf& c = qmx::DynConf::instance();
    if (!set) {
        if (!c.hasOption(section, key)) {
            std::fprintf(stderr, "mediaservices: no key %s in section [%s]\n", qPrintable(key), qPrintable(section));
            return 1;
        }
        print(c.getString(section, key, QString()));
        return 0;
    }
    const bool changed = c.setValue(section, key, a[5], true);
    if (changed && c.lastSaveFailed()) {
        std::fprintf(stderr, "mediaservices: cannot save %s; it keeps what it had\n", qPrintable(file));
        return 1;
    }
    if (!changed && c.getString(section, key, QString()) != a[5]) {
        std::fprintf(stderr, "mediaservices: [%s] %s = %s refused\n", qPrintable(section), qPrintable(key),
                     qPrintable(a[5]));
        return 1;
    }
    print(QString("[%1] %2 = %3%4").arg(section, key, a[5], changed ? QString() : QStringLiteral(" (unchanged)")));
    return 0;
}

class PrintDns : public qmx::DnsConfigFuture {
public:
    explicit PrintDns(const QString& what) : _what(what) {}
    void setResult(const qmx::DnsConfig& c) override {
        QString text;
        {
            QTextStream out(&text);
            out << c;
        }
        print(_what + ": " + (c.isNull() ? QStringLiteral("(none)") : text));
    }

private:
    QString _what;
};

int dns(const QStringList& a) {
    const qmx::Logger& logger = qmx::LoggerRepository::getLogger("server.services");
    if (a.size() < 2) {
        qmx::getDnsConfig(logger, new PrintDns("machine"));
        return 0;
    }
    const QNetworkInterface iface = QNetworkInterface::interfaceFromName(a[1]);
    if (!iface.isValid()) {
        std::fprintf(stderr, "mediaservices: no interface %s\n", qPrintable(a[1]));
        return 1;
    }
    qmx::getDnsConfig(iface, logger, new PrintDns(a[1]));
    return 0;
}

// The debug text of a binary form, read into the bound class of that namespace
// and root element.
QString debugText(const QString& ns, const QString& element, const QByteArray& binary) {
    QString text;
    qmx::model::forEachBoundRole([&](const char*, auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if (!text.isNull() || T::namespaceUri != ns || T::name != element) return;
        T object;
        QDataStream in(binary);
        if (!qmx::stream2yang(in, object)) return;
        text = QLatin1String("");
        QTextStream out(&text);
        out << object;
    });
    return text;
}

QString rootElement(const QByteArray& xml) {
    QXmlStreamReader r(xml);
    while (!r.atEnd())
        if (r.readNext() == QXmlStreamReader::StartElement) return r.name().toString();
    return QString();
}

QByteArray readFile(const QString& path, bool& ok) {
    QFile f(path);
    ok = f.open(QIODevice::ReadOnly);
    if (!ok) std::fprintf(stderr, "mediaservices: cannot read %s\n", qPrintable(path));
    return ok ? f.readAll() : QByteArray();
}

// GET of the path from the stand-in service's REST side on loopback: the body
// as it came; the status line too when it is no 200.
int restGet(const QString& path, const QString& portText, const QString& timeoutText) {
    bool ok = false;
    const quint16 port = portText.toUShort(&ok);
    if (!ok || port == 0) return usage();
    // The whole exchange is bounded: a loaded machine's callers give more.
    const int seconds = timeoutText.isNull() ? 10 : timeoutText.toInt(&ok);
    if (!ok || seconds <= 0 || seconds > 3600) return usage();
    QDeadlineTimer deadline(qint64(seconds) * 1000);
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(int(deadline.remainingTime()))) {
        std::fprintf(stderr, "mediaservices: no REST service on 127.0.0.1:%u: %s\n", port, qPrintable(s.errorString()));
        return 1;
    }
    s.write("GET " + QUrl::toPercentEncoding(path, "/") + " HTTP/1.1\r\nHost: 127.0.0.1:" + portText.toLatin1() +
            "\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (s.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired() &&
           s.waitForReadyRead(int(deadline.remainingTime())))
        reply += s.readAll();
    reply += s.readAll();
    const int headEnd = reply.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        std::fprintf(stderr, "mediaservices: no HTTP answer for %s%s\n", qPrintable(path),
                     deadline.hasExpired() ? qPrintable(QStringLiteral(" within %1 s").arg(seconds)) : "");
        return 1;
    }
    const QByteArray status = reply.left(reply.indexOf("\r\n"));
    const QByteArray body = reply.mid(headEnd + 4);
    const bool found = status.split(' ').value(1) == "200";
    if (!found) print(QString::fromLatin1(status));
    std::printf("%s%s", body.constData(), body.endsWith('\n') ? "" : "\n");
    return found ? 0 : 1;
}

int rest(const QStringList& a) {
    if (a.size() < 2) return usage();
    const bool get = a[1] == "get";
    if (get && a.size() < 3) return usage();
    const QString path = get ? a[2] : a[1];
    if (get && a.size() == 5 && a[3] == "--port") return restGet(path, a[4], QString());
    if (get && a.size() == 7 && a[3] == "--port" && a[5] == "--timeout") return restGet(path, a[4], a[6]);
    qmx::CNameUriBinder binder(false);
    QScopedPointer<qmx::UriHandler> h(binder.getUriHandlersFactory().create(path));
    if (!h) {
        print("no handler for " + path);
        return 1;
    }
    if (get) {
        if (a.size() > 3) return usage();
        // Without a service, the answer this tool has: the module list.
        if (h->getNs() != qmxm::namespaceUri) {
            print("no answer for " + path);
            return 1;
        }
        QString xml;
        const int rc = h->output(moduleListBinary(), xml);
        print(rc == 0 ? xml : QString("output = %1").arg(rc));
        return rc == 0 ? 0 : 1;
    }
    if (a.size() >= 4 && (a[2] == "--in" || a[2] == "--out")) {
        bool ok = false;
        const QByteArray body = readFile(a[3], ok);
        if (!ok) return 1;
        if (a[2] == "--out") {
            QString xml;
            const int rc = h->output(body, xml);
            print(rc == 0 ? xml : QString("output = %1").arg(rc));
            return rc == 0 ? 0 : 1;
        }
        QByteArray binary;
        const int rc = h->input(body, binary);
        if (rc != 0) {
            print(QString("input = %1").arg(rc));
            return 1;
        }
        print(QString::fromLatin1(binary.toHex()));
        std::printf("%s", debugText(h->getNs(), rootElement(body), binary).toUtf8().constData());
        return 0;
    }
    if (a.size() > 2) return usage();
    const char* kind = h->hasInput() && h->hasOutput() ? "InOut" : h->hasInput() ? "In" : "Out";
    print(QString("%1 %2 %3").arg(kind, QString(h->getCN()), h->getNs()));
    return 0;
}

int uri(const QStringList& a) {
    if (a.size() < 2) return usage();
    qmx::CommonName cn;
    if (!cn.parse(a[1])) return 1;
    qmx::CNameUriBinder relative(false);
    const QString r = relative.getUriHandlersFactory().uriFromCN(cn);
    if (r.isNull()) {
        print("no URI for " + a[1]);
        return 1;
    }
    print("relative: " + r);
    qmx::CNameUriBinder absolute(true);
    absolute.getUriHandlersFactory().setRootUri(a.size() > 2 ? a[2] : QString("https://localhost:8443/rest"));
    print("absolute: " + absolute.getUriHandlersFactory().uriFromCN(cn));
    return 0;
}

int firewall(const QStringList& a) {
    const unsigned short port = a.size() > 1 ? a[1].toUShort() : 8443;
    qmx::FirewallManager m;
    const bool rsvp = m.allowRsvp();
    const bool open = m.allowTcpPort(port, qmx::FirewallManager::kManagementPortName);
    for (const auto& r : win32::fw::control::rules())
        print(QString("rule '%1' protocol %2 profiles %3 %4")
                  .arg(QString::fromStdString(r.name))
                  .arg(r.protocol)
                  .arg(r.profiles)
                  .arg(r.enabled ? "enabled" : "disabled"));
    for (int profile : {win32::fw::PROFILE_DOMAIN, win32::fw::PROFILE_STANDARD})
        for (const auto& p : win32::fw::control::openPorts(profile))
            print(QString("profile %1: TCP %2 '%3' %4")
                      .arg(profile)
                      .arg(p.port)
                      .arg(QString::fromStdU16String(p.name))
                      .arg(p.enabled ? "enabled" : "disabled"));
    return rsvp && open ? 0 : 1;
}

int cert(const QStringList& a) {
    if (a.size() < 2) return usage();
    X509* x = qmx::loadCert(a[1]);
    if (!x) return 1;
    print("fingerprint: " + qmx::getFingerprint(x));
    print("serial: " + qmx::getSerialNumber(x));
    print("valid: " + qmx::getCreationDate(x).toString(Qt::ISODate) + " to " +
          qmx::getExpirationDate(x).toString(Qt::ISODate));
    print(QString("CA: %1").arg(qmx::isaCA(x) ? "yes" : "no"));
    X509_free(x);
    return 0;
}

int verify(const QStringList& a) {
    if (a.size() < 2) return usage();
    QList<QSslCertificate> certs;
    for (int i = 1; i < a.size(); ++i) {
        QFile f(a[i]);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "mediaservices: cannot read %s: %s\n", qPrintable(a[i]), qPrintable(f.errorString()));
            print("refused");
            return 1;
        }
        const QByteArray bytes = f.readAll();
        QSslCertificate c = QSslCertificate::fromData(bytes, QSsl::Pem).value(0);
        if (c.isNull()) c = QSslCertificate(bytes, QSsl::Der);
        if (c.isNull()) {
            std::fprintf(stderr, "mediaservices: %s holds no certificate (neither PEM nor DER)\n", qPrintable(a[i]));
            print("refused");
            return 1;
        }
        certs << c;
    }
    std::unique_ptr<qmx::CertificateVerifier> v(qmx::createDefaultSystemCertificateVerifier());
    const bool ok = v->verify(certs.first(), certs.mid(1));
    print(ok ? "accepted" : "refused");
    return ok ? 0 : 1;
}

// The service's configuration file, read as the service reads it.
bool openConf(const QString& file) {
    if (!QFileInfo::exists(file)) {
        std::fprintf(stderr, "mediaservices: %s doesn't exist\n", qPrintable(file));
        return false;
    }
    return check_config_file_permission(file) &&
           qmx::DynConf::init(file, qmx::LoggerRepository::getLogger("server.services")) == 0;
}

struct ConfDone {
    ~ConfDone() { qmx::DynConf::shutdown(); }
};

int identity(const QStringList& a) {
    if (a.size() < 2) return usage();
    if (!openConf(a[1])) return 1;
    ConfDone done;
    static const char* const sources[] = {"undefined", "file", "domain lookup", "hash"};
    qmx::IdentityFactory factory;
    print(QString("source: %1").arg(sources[factory.source()]));
    const qmx::QmxIdentity& id = factory.getQmxIdentity();
    if (X509* cert = id.getCertificate()) {
        const QString fp = qmx::getFingerprint(cert);
        print("certificate: " + (fp.isEmpty() ? QStringLiteral("(empty)") : fp));
        X509_free(cert);
    }
    const QByteArray hash = id.getCertHash();
    print("hash: " + (hash.size() == 20 ? qmx::formatFingerprint(hash) : QString::fromLatin1(hash)));
    const QSslKey key = id.getPrivateKey();
    print(QString("private key: %1").arg(key.isNull() ? "none" : key.algorithm() == QSsl::Dsa ? "DSA" : "RSA"));
    std::unique_ptr<qmx::CertificateConfiguration> cc(qmx::createQmxIdentityCertificateConfiguration());
    QSslConfiguration ssl;
    try {
        cc->configure(ssl);
    } catch (const std::exception& e) {
        print(QString("configure: ") + e.what());
        return 1;
    }
    print("configure: local " + ssl.localCertificate().subjectInfo(QSslCertificate::CommonName).join(",") +
          QString(", %1 CA certificates").arg(ssl.caCertificates().size()));
    return 0;
}

int trust(const QStringList& a) {
    if (a.size() < 2) return usage();
    if (!openConf(a[1])) return 1;
    ConfDone done;
    const QList<qmx::CAInfo> cas = qmx::CAInfo::getFromConf();
    for (const qmx::CAInfo& ca : cas)
        print(QString("%1: %2 %3%4")
                  .arg(ca.getAlias(),
                       ca.isActiveDirectoryCA() ? QStringLiteral("(domain CA)") : ca.getCertFilename(),
                       qmx::getFingerprint(ca.getCert()),
                       ca.getCrlUrl().isEmpty() ? QString() : " crl " + ca.getCrlUrl().toString()));
    print(QString("%1 trusted").arg(cas.size()));
    return 0;
}

// One TLS client judged by the service's own configuration, then out.
int tls(const QStringList& a, int argc, char** argv) {
    if (a.size() < 3) return usage();
    if (!openConf(a[1])) return 1;
    ConfDone done;
    QCoreApplication app(argc, argv);
    std::unique_ptr<qmx::BaseSocketConfiguration> config(qmx::BaseSocketConfiguration::create());
    if (!config->isValid()) return 1;
    const qmx::Logger& logger = qmx::LoggerRepository::getLogger("server.ipc");
    std::unique_ptr<QTcpServer> server(config->createServer(logger));
    if (!server->listen(QHostAddress::LocalHost, a[2].toUShort())) {
        std::fprintf(stderr, "mediaservices: cannot listen: %s\n", qPrintable(server->errorString()));
        return 1;
    }
    print(QString("listening on 127.0.0.1:%1").arg(server->serverPort()));
    std::fflush(stdout);
    int result = 1;
    QObject::connect(static_cast<qmx::TcpServer*>(server.get()), &qmx::TcpServer::newClient, [&](QTcpSocket* s) {
        auto* socket = static_cast<qmx::CustomSslSocket*>(s);
        QObject::connect(socket, &qmx::CustomSslSocket::connectionEncrypted, [&, socket]() {
            print("encrypted: client " + socket->peerCertificate().subjectInfo(QSslCertificate::CommonName).join(","));
            result = 0;
            socket->disconnectFromHost();
            app.quit();
        });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, [&, socket]() {
            if (result != 0) print("refused: " + socket->errorString());
            app.quit();
        });
    });
    QTimer::singleShot(20000, &app, [&]() {
        print("no client came");
        app.quit();
    });
    app.exec();
    return result;
}

int ntp() {
    const uint64_t v = qmx::TimeUtils::getNTPTime();
    const uint32_t low = static_cast<uint32_t>(v);
    const auto* b = reinterpret_cast<const unsigned char*>(&low);
    std::printf("NTP seconds on the wire: %02X %02X %02X %02X (%u)\n", b[0], b[1], b[2], b[3],
                static_cast<unsigned>(static_cast<uint32_t>(qmx::TimeUtils::getSystemTime() / 1000 +
                                                            qmx::TimeUtils::QMX_NTP_UTC_DIFF_SEC)));
    return 0;
}

int service(const QStringList& a) {
    if (a.size() < 3) return usage();
    const std::string name = a[2].toStdString();
    if (a[1] == "install") {
        if (a.size() < 4) return usage();
        win32::SC_HANDLE m = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_ALL_ACCESS);
        win32::SC_HANDLE s = m ? win32::CreateServiceA(m, name.c_str(), a.mid(3).join('\t').toStdString()) : nullptr;
        const uint32_t e = win32::GetLastError();
        if (s) win32::CloseServiceHandle(s);
        if (m) win32::CloseServiceHandle(m);
        print(s ? QString("installed %1").arg(a[2]) : "cannot install: " + qmx::qmxStrerror(static_cast<int>(e)));
        return s ? 0 : 1;
    }
    qmx::WindowsServiceManager& manager = qmx::getWindowsServiceManager();
    std::unique_ptr<qmx::WindowsService> s(manager.getService(name));
    if (a[1] == "start" || a[1] == "stop") {
        const bool ok = a[1] == "start" ? s->start() : s->stop();
        print(ok ? QString("%1: %2ed").arg(a[2], a[1] == "start" ? "start" : "stopp")
                 : QString::fromStdString(s->lastErrorText()).trimmed());
        return ok ? 0 : 1;
    }
    if (a[1] == "status") {
        print(QString("%1: %2").arg(a[2], manager.isInstalled(name) ? "installed" : "not installed"));
        return 0;
    }
    return usage();
}

// The service program: its work waits for the stop request.
class Daemon : public qmx::DaemonRunner::Runnable {
public:
    Daemon(const QString& name, const QString& log) : _name(name), _log(log) {}
    void init(int& argc, char** argv) override {
        QStringList args;
        for (int i = 0; i < argc; ++i) args << argv[i];
        note("init: " + args.join(' '));
    }
    void run() override {
        note("running");
        std::unique_lock<std::mutex> lock(_mutex);
        _cond.wait(lock, [this] { return _stop; });
    }
    void shutdown() override { note("shut down"); }
    void interrupt() override {
        note("stop requested");
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
        _cond.notify_all();
    }
    QString getServiceName() override { return _name; }
    void reportError(const QString& text) override { note("error: " + text); }
    void reportInfo(const QString& text) override { note(text); }

private:
    void note(const QString& line) {
        std::lock_guard<std::mutex> lock(_noteMutex);
        QFile f(_log);
        if (f.open(QIODevice::Append)) f.write(("daemon " + _name + ": " + line + "\n").toLocal8Bit());
    }
    QString _name, _log;
    std::mutex _mutex, _noteMutex;
    std::condition_variable _cond;
    bool _stop = false;
};

int daemon(const QStringList& a, int argc, char** argv) {
    if (a.size() < 3) return usage();
    Daemon work(a[1], a[2]);
    // Past "daemon": the program name stays first, as the manager expects.
    std::vector<char*> args{argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    return qmx::DaemonRunner::run(true, static_cast<int>(args.size()), args.data(), work);
}

}  // namespace

// Prints what the power notifier hears; the message loop is this thread's.
struct PowerPrinter : qmx::PowerStateNotifier::Handler {
    int left = 0;
    void onResume() override { note("resume"); }
    void onSuspend() override { note("suspend"); }
    void note(const char* what) {
        std::printf("power: %s\n", what);
        std::fflush(stdout);
        --left;
        win32::postMessage(nullptr, win32::WM_USER, 0, 0);  // lets getMessage return
    }
};

int power(const QStringList& a) {
    PowerPrinter printer;
    printer.left = a.size() > 1 ? a[1].toInt() : 2;
    if (printer.left < 1) return usage();
    try {
        qmx::PowerStateNotifier notifier(printer, qmx::getInfraGlobalsLocator());
        // Returns once the bus has answered; the limit only bounds a bus that never does.
        switch (win32::control::waitForSleepSignals(60000)) {
            case win32::control::SleepSignals::Listening:
                print("power: listening for the machine's sleep and wake");
                break;
            case win32::control::SleepSignals::NoBus:
                print("power: no system bus, listening to the control interface only");
                break;
            default:
                print("power: the system bus has not answered yet");
        }
        std::fflush(stdout);  // whoever waits for the line to act on it
        while (printer.left > 0) {
            win32::MSG msg;
            if (win32::getMessage(&msg, nullptr, 0, 0) <= 0) break;
            win32::dispatchMessage(&msg);
        }
    } catch (const std::exception& e) {
        print(QString("power: ") + e.what());
        return 1;
    }
    return printer.left > 0 ? 1 : 0;
}

int main(int argc, char** argv) {
    QStringList a;
    for (int i = 1; i < argc; ++i) a << QString::fromLocal8Bit(argv[i]);
    if (a.isEmpty()) return usage();
    if (a[0] == "conf") return conf(a);
    if (a[0] == "dns") return dns(a);
    if (a[0] == "rest") return rest(a);
    if (a[0] == "uri") return uri(a);
    if (a[0] == "install-path") {
        print(qmx::getInstallDataPath());
        return 0;
    }
    if (a[0] == "firewall") return firewall(a);
    if (a[0] == "cert") return cert(a);
    if (a[0] == "verify") return verify(a);
    if (a[0] == "identity") return identity(a);
    if (a[0] == "trust") return trust(a);
    if (a[0] == "tls") return tls(a, argc, argv);
    if (a[0] == "ntp") return ntp();
    if (a[0] == "service") return service(a);
    if (a[0] == "daemon") return daemon(a, argc, argv);
    if (a[0] == "power") return power(a);
    return usage();
}
