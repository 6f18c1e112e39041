/*
 * Converts between the model's types and those of sockets, Qt and the qmx API: addresses, ports,
 * IP protocols and times. Input without a counterpart mostly gives zero, an empty value or false
 * rather than an exception.
 */
#include "qmx/model/YangUtils.h"

#include "qmx/Logger.h"
#include "qmx/service/Network.h"

#include <netinet/in.h>

namespace qmx {
namespace yangutils {

quint16 netaddrToYangIpPort(const sockaddr_storage& address) {
    // The port is stored in network byte order: the bytes 0x1F 0x90 become 8080 on any host.
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

inet::IpAddressUnion netaddrToYangIpAddress(const sockaddr_storage& address) {
    // Other families are turned away before the cast, as the bytes would not hold an IP address.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return inet::IpAddressUnion();
    return netaddrToYangIpAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&address)));
}

inet::IpAddressUnion netaddrToYangIpAddress(const QHostAddress& address) {
    inet::IpAddressUnion out;
    const auto protocol = address.protocol();
    if (protocol == QAbstractSocket::IPv4Protocol || protocol == QAbstractSocket::IPv6Protocol)
        out.set<0>(address.toString());
    return out;
}

QHostAddress yangIpAddressToQHostAddress(const inet::IpAddressUnion& address) {
    // Only alternative 0, the textual address, can be converted; anything else gives a null
    // address.
    if (!address.is(0)) return QHostAddress();
    const QString& text = address.get<0>();
    if (!inet::Ipv4AddressPr::check(text) && !inet::Ipv6AddressPr::check(text)) return QHostAddress();
    return QHostAddress(text);
}

sockaddr_storage yangIpAddressToNetaddr(const inet::IpAddressUnion& address, quint16 port) {
    return NetAddr(port, yangIpAddressToQHostAddress(address));
}

bool yangIpProtocolToQmxIpProtocol(skb::IpProtocol protocol, qmx_ip_protocol_t& out) {
    switch (protocol) {
    case skb::TCP:
        out = QMX_IP_PROTOCOL_TCP;
        return true;
    case skb::UDP:
        out = QMX_IP_PROTOCOL_UDP;
        return true;
    }
    // Reached for a number outside the enum; out is left untouched.
    return false;
}

bool qmxIpProtocolToYangIpProtocol(qmx_ip_protocol_t protocol, skb::IpProtocol& out) {
    switch (protocol) {
    case QMX_IP_PROTOCOL_TCP:
        out = skb::TCP;
        return true;
    case QMX_IP_PROTOCOL_UDP:
        out = skb::UDP;
        return true;
    default:
        break;
    }
    log_error(QStringLiteral("Invalid IP protocol: ") + QString::number(static_cast<quint32>(protocol)));
    return false;
}

skb::IpProtocol qmxIpProtocolToYangIpProtocol(const qmx_ip_protocol_t protocol) {
    // Stays TCP when the conversion fails, so the logged error is the only sign of an unknown
    // protocol.
    skb::IpProtocol out = skb::TCP;
    qmxIpProtocolToYangIpProtocol(protocol, out);
    return out;
}

pm::FlowStatsType qmxIpProtocolToYangFlowStatsType(qmx_ip_protocol_t protocol) {
    // Anything but UDP counts as TCP here, without an error.
    return protocol == QMX_IP_PROTOCOL_UDP ? pm::RTP : pm::TCP;
}

bool yangFlowStatsTypeToQmxIpProtocol(const pm::FlowStatsType type, qmx_ip_protocol_t& out) {
    switch (type) {
    case pm::TCP:
        out = QMX_IP_PROTOCOL_TCP;
        return true;
    case pm::RTP:
        out = QMX_IP_PROTOCOL_UDP;
        return true;
    }
    return false;
}

QString qDateTimeToYangDateTime(const QDateTime& time) {
    // Converted to UTC first because the Z is fixed text: 14:30 at +02:00 comes out as 12:30:00Z.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddThh:mm:ssZ"));
}

QString qmxTimestampToYangDateTime(const quint64 milliseconds) {
    // Whole seconds only, the rest is cut off: 1999 gives 1970-01-01T00:00:01Z.
    return qDateTimeToYangDateTime(
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(milliseconds / 1000), Qt::UTC));
}

}  // namespace yangutils
}  // namespace qmx
