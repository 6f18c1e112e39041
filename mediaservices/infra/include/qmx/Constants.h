// Library-wide constants, built when the library is loaded.
#pragma once

#include <QString>

namespace qmx {

// Default server name of the local-socket client (one copy per source file that includes it).
static const QString localSocketDefaultName = QStringLiteral("\\\\.\\pipe\\qmx_server");

extern const QString NS_PREFIX;

struct YangModule {
    const QString namespaceUri;
    const QString moduleName;
    const QString revision;
    const QString description;
};

#define QMX_YANG_MODULE(ns)                 \
    namespace ns {                          \
    extern const QString namespaceUri;      \
    extern const QString moduleName;        \
    extern const QString revision;          \
    extern const QString description;       \
    }
QMX_YANG_MODULE(inet)
QMX_YANG_MODULE(yang)
QMX_YANG_MODULE(skb)
QMX_YANG_MODULE(skf)
QMX_YANG_MODULE(sub)
QMX_YANG_MODULE(pm)
QMX_YANG_MODULE(sks)
QMX_YANG_MODULE(sktq)
QMX_YANG_MODULE(pzbase)
QMX_YANG_MODULE(pzep)
QMX_YANG_MODULE(qmxbase)
QMX_YANG_MODULE(qmxc)
QMX_YANG_MODULE(qmxm)
QMX_YANG_MODULE(qmxp)
#undef QMX_YANG_MODULE

}  // namespace qmx
