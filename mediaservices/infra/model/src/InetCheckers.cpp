#include "qmx/model/gen/inet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace inet {

namespace {

// The text (its zone after "%" left aside) as the C library reads an address of
// the family. The wider of the module's patterns alone lets through texts such
// as "gggg::1" or ":::" that are no address.
bool parsesAs(int family, const QString& text) {
    int zone = text.indexOf(QLatin1Char('%'));
    if (zone == text.size() - 1) zone = -1;  // "%" alone names no zone
    const QByteArray bytes = (zone < 0 ? text : text.left(zone)).toUtf8();
    if (bytes.contains('\0')) return false;
    in6_addr out;
    return inet_pton(family, bytes.constData(), &out) == 1;
}

// A prefix: the address of the family, "/" and a decimal length of at most `bits`.
bool prefixParsesAs(int family, int bits, const QString& text) {
    const int slash = text.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return false;
    const QStringRef length = text.midRef(slash + 1);
    bool ok = false;
    const uint n = length.toUInt(&ok, 10);
    for (QChar c : length)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) ok = false;
    return ok && n <= uint(bits) && parsesAs(family, text.left(slash));
}

// Without a zone the patterns add no rule to what the C library reads: every text
// inet_pton takes as IPv4 matches the IPv4 pattern, and every one it takes as IPv6
// matches the wider IPv6 pattern. So such a text is only parsed, and the patterns
// run where they do add one, on a zone. Returns -1 when the text has a zone (or is
// too long for any address), else whether it is an address.
int parsedWithoutZone(const QString& text) {
    char bytes[64];
    const int n = text.size();
    if (n >= int(sizeof bytes)) return -1;
    const QChar* chars = text.constData();
    bool colon = false;
    for (int i = 0; i < n; ++i) {
        const ushort c = chars[i].unicode();
        if (c == '%') return -1;
        // Neither the C library nor the patterns take a NUL or a character past ASCII
        // in an address.
        if (c == 0 || c > 0x7F) return 0;
        colon |= c == ':';
        bytes[i] = char(c);
    }
    bytes[n] = '\0';
    in6_addr out;
    // An IPv6 address always holds a colon and an IPv4 one never does.
    return inet_pton(colon ? AF_INET6 : AF_INET, bytes, &out) == 1;
}

}  // namespace

bool IpAddressPr::check(const IpAddressUnion& value) {
    if (value.empty()) return false;
    if (!value.is(0)) return true;
    const QString& text = value.get<0>();
    const int parsed = parsedWithoutZone(text);
    if (parsed >= 0) return parsed == 1;
    return (Ipv4AddressPr::check(text) && parsesAs(AF_INET, text)) ||
           (Ipv6AddressPr::check(text) && parsesAs(AF_INET6, text));
}

bool IpPrefixPr::check(const IpPrefixUnion& value) {
    if (value.empty()) return false;
    if (!value.is(0)) return true;
    const QString& text = value.get<0>();
    return (Ipv4PrefixPr::check(text) && prefixParsesAs(AF_INET, 32, text)) ||
           (Ipv6PrefixPr::check(text) && prefixParsesAs(AF_INET6, 128, text));
}

bool HostPr::check(const HostUnion& value) {
    if (value.is(0)) return IpAddressPr::check(value.get<0>());
    if (value.is(1)) return DomainNamePr::check(value.get<1>());
    return false;
}

}  // namespace inet
