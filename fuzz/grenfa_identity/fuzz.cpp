// Input: the service's INI file. The identity and the trust store are read from
// it (stores in an empty folder of their own) and the TLS configuration is made.
#include "qmx/DynConf.h"
#include "qmx/Logger.h"
#include "qmx/service/Identity.h"
#include "qmx/service/TrustStore.h"
#include "win32/CertStore.h"

#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir* dir = [] {
        auto* d = new QTemporaryDir;
        win32::certstore::setRootFolder((d->path() + "/stores").toStdString());
        ::setenv("TOLQ_DNS_DOMAIN", "corp.example.test", 1);
        return d;
    }();
    const QString file = dir->filePath("qmx.ini");
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    if (qmx::DynConf::init(file, qmx::LoggerRepository::getLogger("server.services")) != 0) return 0;
    for (const qmx::CAInfo& ca : qmx::CAInfo::getFromConf())
        if (!ca.isOk()) std::abort();  // only usable entries come back
    {
        qmx::IdentityFactory factory;
        const qmx::QmxIdentity& id = factory.getQmxIdentity();
        if (X509* c = id.getCertificate()) X509_free(c);
        if (X509* c = id.getCACertificate()) X509_free(c);
        id.getCertHash();
        id.getPrivateKey();
    }
    std::unique_ptr<qmx::CertificateConfiguration> cc(qmx::createQmxIdentityCertificateConfiguration());
    QSslConfiguration ssl;
    try {
        cc->configure(ssl);
    } catch (const std::runtime_error&) {
    }
    qmx::DynConf::shutdown();
    return 0;
}
