// The outside media services service's use of the library, one command a run:
//   mediaservices conf FILE get SECTION KEY
//   mediaservices conf FILE set SECTION KEY VALUE
//   mediaservices rest PATH            handler kind and common name of a REST path
//   mediaservices rest PATH --in FILE  a request body (XML) in the binary form, in hex and as debug text
//   mediaservices rest PATH --out FILE an answer in the binary form (a file of bytes) as the XML body
//   mediaservices rest get PATH        the document this stand-in answers for PATH
//   mediaservices uri CN [ROOT]        relative and absolute URI of a common name
//   mediaservices install-path         the installation folder from the registry
//   mediaservices firewall [PORT]      opens RSVP and the management port, shows the rules
//   mediaservices cert FILE            fingerprint, serial, validity, CA flag of a certificate
//   mediaservices verify PEM...        revocation of a peer and its chain from the CRL cache
//   mediaservices dns [IFACE]          the machine's DNS domain, or an interface's domain and search order
#include "qmx/Constants.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/YangTxt.h"
#include "qmx/model/CNameUriBinder.h"
#include "qmx/model/gen/qmxm.h"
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

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopedPointer>

#include <QXmlStreamReader>

#include <cstdio>
#include <memory>
#include <type_traits>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: mediaservices conf FILE get SECTION KEY | conf FILE set SECTION KEY VALUE |\n"
                 "       rest PATH [--in FILE | --out FILE] | rest get PATH | uri CN [ROOT] | install-path |\n"
                 "       firewall [PORT] | cert FILE |\n"
                 "       verify PEM... | dns [IFACE]\n");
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

// The fourteen modules of the model, as this stand-in serves them.
QByteArray moduleList() {
    struct M {
        const QString& name;
        const QString& description;
        const QString& revision;
    } const modules[] = {
        {qmx::inet::moduleName, qmx::inet::description, qmx::inet::revision},
        {qmx::yang::moduleName, qmx::yang::description, qmx::yang::revision},
        {qmx::skb::moduleName, qmx::skb::description, qmx::skb::revision},
        {qmx::skf::moduleName, qmx::skf::description, qmx::skf::revision},
        {qmx::sub::moduleName, qmx::sub::description, qmx::sub::revision},
        {qmx::pm::moduleName, qmx::pm::description, qmx::pm::revision},
        {qmx::sks::moduleName, qmx::sks::description, qmx::sks::revision},
        {qmx::sktq::moduleName, qmx::sktq::description, qmx::sktq::revision},
        {qmx::pzbase::moduleName, qmx::pzbase::description, qmx::pzbase::revision},
        {qmx::pzep::moduleName, qmx::pzep::description, qmx::pzep::revision},
        {qmx::qmxbase::moduleName, qmx::qmxbase::description, qmx::qmxbase::revision},
        {qmx::qmxc::moduleName, qmx::qmxc::description, qmx::qmxc::revision},
        {qmx::qmxm::moduleName, qmx::qmxm::description, qmx::qmxm::revision},
        {qmx::qmxp::moduleName, qmx::qmxp::description, qmx::qmxp::revision},
    };
    qmxm::Modules list;
    list.setQmxVersion(QStringLiteral("4.1.0.9000"));
    QList<qmxm::Modules::ModuleElement> entries;
    for (const M& m : modules) {
        qmxm::Modules::ModuleElement e;
        e.setName(m.name);
        e.setDescription(m.description);
        e.setRevision(m.revision);
        e.setUriPrefix("/" + m.name);
        entries.append(e);
    }
    list.setModuleElements(entries);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    qmx::yang2stream(list, out);
    return bytes;
}

QByteArray readFile(const QString& path, bool& ok) {
    QFile f(path);
    ok = f.open(QIODevice::ReadOnly);
    if (!ok) std::fprintf(stderr, "mediaservices: cannot read %s\n", qPrintable(path));
    return ok ? f.readAll() : QByteArray();
}

int rest(const QStringList& a) {
    if (a.size() < 2) return usage();
    const bool get = a[1] == "get";
    if (get && a.size() < 3) return usage();
    const QString path = get ? a[2] : a[1];
    qmx::CNameUriBinder binder(false);
    QScopedPointer<qmx::UriHandler> h(binder.getUriHandlersFactory().create(path));
    if (!h) {
        print("no handler for " + path);
        return 1;
    }
    if (get) {
        // The answers this stand-in has: the module list.
        if (h->getNs() != qmxm::namespaceUri) {
            print("no answer for " + path);
            return 1;
        }
        QString xml;
        const int rc = h->output(moduleList(), xml);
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
    for (int i = 1; i < a.size(); ++i) certs << QSslCertificate::fromPath(a[i]).value(0);
    std::unique_ptr<qmx::CertificateVerifier> v(qmx::createDefaultSystemCertificateVerifier());
    const bool ok = v->verify(certs.first(), certs.mid(1));
    print(ok ? "accepted" : "refused");
    return ok ? 0 : 1;
}

}  // namespace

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
    return usage();
}
