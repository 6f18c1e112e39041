/*
 * Finds the DNS domain settings of the whole machine or of one network interface and passes them
 * to a future supplied by the caller. The machine variant asks the registry and then the
 * resolver's file; the interface variant asks WMI and then falls back on the interface's host
 * name. Both end in deliver, which also deletes the future, so the caller must not touch it after
 * the call. Lookup failures do not reach the future as errors: it gets a null or emptier
 * configuration.
 */
#include "qmx/service/DnsConfig.h"

#include "qmx/EventLog.h"
#include "qmx/Logger.h"
#include "qmx/service/Network.h"
#include "qmx/service/Registry.h"
#include "win32/Wmi.h"

#include <QFile>
#include <QScopedPointer>

#include <string>
#include <vector>

namespace qmx {

const DnsConfig DnsConfig::null;

// The local domain wins over the first search suffix; with neither the result is empty.
QString DnsConfig::getDefaultDomain() const {
    if (!_localDomain.isEmpty()) return _localDomain;
    if (!_searchSuffixes.isEmpty()) return _searchSuffixes.first();
    return QString();
}

bool operator==(const DnsConfig& a, const DnsConfig& b) {
    return a.localDomain() == b.localDomain() && a.searchSuffixes() == b.searchSuffixes();
}

bool operator!=(const DnsConfig& a, const DnsConfig& b) { return !(a == b); }

// A null configuration prints nothing, not even the labels. Each suffix is followed by a comma,
// the last one included.
QTextStream& operator<<(QTextStream& s, const DnsConfig& c) {
    if (c.isNull()) return s;
    s << "local_domain=" << c.localDomain() << " search_suffixes=";
    for (const QString& x : c.searchSuffixes()) s << x << ",";
    return s;
}

DnsConfigFuture::~DnsConfigFuture() = default;

namespace {

// The machine's local domain as its resolver takes it: the last "domain" or
// "search" line, the first name of a search list ($TOLQ_RESOLV_CONF, else
// /etc/resolv.conf).
QString resolverDomain() {
    const QByteArray env = qgetenv("TOLQ_RESOLV_CONF");
    QFile f(env.isEmpty() ? QStringLiteral("/etc/resolv.conf") : QFile::decodeName(env));
    // An unreadable file and one without names both give an empty string, which the caller takes
    // as no answer.
    if (!f.open(QIODevice::ReadOnly)) return QString();
    const QByteArray text = f.read(1 << 20);  // far above any real resolver file
    std::string domain;
    bool hasDomain = false;
    std::vector<std::string> search;
    win32::wmi::parseResolvConf(text.toStdString(), domain, hasDomain, search);
    return search.empty() ? QString() : QString::fromStdString(search.front());
}

void deliver(DnsConfigFuture* future, const DnsConfig& value) {
    // Takes ownership, so the future is deleted on return. A null future is accepted and the value
    // is dropped.
    QScopedPointer<DnsConfigFuture> owned(future);
    if (owned) owned->setResult(value);
}

}  // namespace

void getDnsConfig(const Logger&, DnsConfigFuture* future) {
    QScopedPointer<RegistryKey> key(RegistryKey::open(
        RegistryKey::LocalMachine, QStringLiteral("SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters"),
        RegistryKey::Read, false));
    QVariant v;
    QString domain;
    if (key && key->getValue(QStringLiteral("Domain"), v)) domain = v.toString();
    // DhcpDomain is asked only when Domain is missing or empty.
    if (key && domain.isEmpty() && key->getValue(QStringLiteral("DhcpDomain"), v)) domain = v.toString();
    // This machine keeps its DNS suffix in the resolver's configuration; the
    // registry, when it says nothing, does not stand for the machine.
    if (domain.isEmpty()) {
        const QString resolver = resolverDomain();
        if (!resolver.isEmpty()) domain = resolver;
    }
    // Null is delivered only when the key could not be opened and the resolver gave nothing
    // either. An opened key without a domain leads to a configuration built from an empty string.
    if (!key && domain.isEmpty()) {
        deliver(future, DnsConfig::null);
        return;
    }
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
    // A negative result means the query failed. It is only logged: domain stays empty and the host
    // name fallback below still runs.
    if (hr < 0) {
        log_error("Interface ignored, error while retrieving domain name for interface '" + human +
                  "' : " + qmxStrerror(hr));
    } else if (found) {
        if (row.hasDomain) domain = QString::fromLocal8Bit(row.domain.c_str());
        // Only a one-dimensional array is read. With zero dimensions the suffix list quietly stays
        // empty; more than one gives a warning, and the domain read above is kept.
        if (row.suffixDimensions == 1) {
            for (const std::string& s : row.suffixes) suffixes << QString::fromLocal8Bit(s.c_str());
        } else if (row.suffixDimensions > 1 && logger.isEnabled(LoggerBase::Warn)) {
            logger.log("Interface ignored, unexpected DNS domain suffix array dimension for interface '" + human + "'",
                       LoggerBase::Warn);
        }
    }
    if (domain.isEmpty()) {
        // Drops the host label, so "pc.lab.example" gives "lab.example". An empty host name splits
        // into one empty part and leaves domain empty.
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
