#include "qmx/service/DnsConfig.h"

#include "qmx/EventLog.h"
#include "qmx/Logger.h"
#include "qmx/service/Network.h"
#include "qmx/service/Registry.h"
#include "win32/Wmi.h"

#include <QScopedPointer>

namespace qmx {

const DnsConfig DnsConfig::null;

QString DnsConfig::getDefaultDomain() const {
    if (!_localDomain.isEmpty()) return _localDomain;
    if (!_searchSuffixes.isEmpty()) return _searchSuffixes.first();
    return QString();
}

bool operator==(const DnsConfig& a, const DnsConfig& b) {
    return a.localDomain() == b.localDomain() && a.searchSuffixes() == b.searchSuffixes();
}

bool operator!=(const DnsConfig& a, const DnsConfig& b) { return !(a == b); }

QTextStream& operator<<(QTextStream& s, const DnsConfig& c) {
    if (c.isNull()) return s;
    s << "local_domain=" << c.localDomain() << " search_suffixes=";
    for (const QString& x : c.searchSuffixes()) s << x << ",";
    return s;
}

DnsConfigFuture::~DnsConfigFuture() = default;

namespace {

void deliver(DnsConfigFuture* future, const DnsConfig& value) {
    QScopedPointer<DnsConfigFuture> owned(future);
    if (owned) owned->setResult(value);
}

}  // namespace

void getDnsConfig(const Logger&, DnsConfigFuture* future) {
    QScopedPointer<RegistryKey> key(RegistryKey::open(
        RegistryKey::LocalMachine, QStringLiteral("SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters"),
        RegistryKey::Read, false));
    if (!key) {
        deliver(future, DnsConfig::null);
        return;
    }
    QVariant v;
    QString domain;
    if (key->getValue(QStringLiteral("Domain"), v)) domain = v.toString();
    if (domain.isEmpty() && key->getValue(QStringLiteral("DhcpDomain"), v)) domain = v.toString();
    deliver(future, DnsConfig(domain));
}

void getDnsConfig(const QNetworkInterface& iface, const Logger& logger, DnsConfigFuture* future) {
    if (iface.flags() & QNetworkInterface::IsLoopBack) {
        deliver(future, DnsConfig::null);
        return;
    }
    QString domain;
    QStringList suffixes;
    const QString human = iface.humanReadableName();
    const std::string wql = "SELECT DNSDomain, DNSDomainSuffixSearchOrder FROM Win32_NetworkAdapterConfiguration "
                            "WHERE SettingID = \"" + iface.name().toStdString() + "\"";
    win32::wmi::AdapterDnsRow row;
    bool found = false;
    const int32_t hr = win32::wmi::queryAdapterDns(wql, row, found);
    if (hr < 0) {
        log_error("Interface ignored, error while retrieving domain name for interface '" + human +
                  "' : " + qmxStrerror(hr));
    } else if (found) {
        if (row.hasDomain) domain = QString::fromLocal8Bit(row.domain.c_str());
        if (row.suffixDimensions == 1) {
            for (const std::string& s : row.suffixes) suffixes << QString::fromLocal8Bit(s.c_str());
        } else if (row.suffixDimensions > 1 && logger.isEnabled(LoggerBase::Warn)) {
            logger.log("Interface ignored, unexpected DNS domain suffix array dimension for interface '" + human + "'",
                       LoggerBase::Warn);
        }
    }
    if (domain.isEmpty()) {
        QStringList parts = getHostFqdnFromInterface(iface).split(QLatin1Char('.'));
        if (parts.size() >= 2) parts.removeFirst();
        domain = parts.join(QLatin1Char('.'));
    }
    if ((!domain.isEmpty() || !suffixes.isEmpty()) && logger.isEnabled(LoggerBase::Debug)) {
        logger.log("Returning domain configuration for interface '" + human + "' : local domain name :'" + domain +
                       "', DNS domain suffix search order : '" + suffixes.join("' '") + "'",
                   LoggerBase::Debug);
    }
    deliver(future, DnsConfig(domain).setSearchSuffixes(suffixes));
}

}  // namespace qmx
