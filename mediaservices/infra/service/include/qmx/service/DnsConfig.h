// The machine's DNS domain, and per interface its domain and suffix search order.
#pragma once

#include <QNetworkInterface>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace qmx {

// Carries a DNS domain and an ordered suffix list from a look-up to whoever asked for it:
// getDnsConfig takes a future, and the answer arrives through its setResult as a DnsConfig, a
// plain value with chainable setters.
class Logger;

class DnsConfig {
public:
    DnsConfig() = default;
    explicit DnsConfig(const QString& localDomain) : _localDomain(localDomain) {}

    DnsConfig& setLocalDomain(const QString& d) {
        _localDomain = d;
        return *this;
    }
    DnsConfig& setSearchSuffixes(const QStringList& s) {
        _searchSuffixes = s;
        return *this;
    }
    const QString& localDomain() const { return _localDomain; }
    const QStringList& searchSuffixes() const { return _searchSuffixes; }
    bool hasLocalDomain() const { return !_localDomain.isEmpty(); }
    bool hasSearchSuffixes() const { return !_searchSuffixes.isEmpty(); }
    // A domain set to an empty but non-null string makes this false, although hasLocalDomain is
    // false as well.
    bool isNull() const { return _localDomain.isNull() && _searchSuffixes.isEmpty(); }
    QString getDefaultDomain() const;

    static const DnsConfig null;

private:
    QString _localDomain;
    QStringList _searchSuffixes;
};

bool operator==(const DnsConfig& a, const DnsConfig& b);
bool operator!=(const DnsConfig& a, const DnsConfig& b);
QTextStream& operator<<(QTextStream& s, const DnsConfig& c);

// Receives the one result of a look-up; the look-up deletes it afterwards.
class DnsConfigFuture {
public:
    virtual ~DnsConfigFuture();
    virtual void setResult(const DnsConfig& config) = 0;
};

// Returns nothing, so the caller learns the outcome only in setResult; the future must come from
// new and must not be touched after its result.
void getDnsConfig(const Logger& logger, DnsConfigFuture* future);
void getDnsConfig(const QNetworkInterface& iface, const Logger& logger, DnsConfigFuture* future);

}  // namespace qmx
