// Conversions between the service's runtime records (socket addresses,
// QHostAddress, millisecond timestamps, protocol numbers) and model values.
#pragma once

#include "qmx/Errors.h"
#include "qmx/model/gen/inet.h"
#include "qmx/model/gen/pm.h"
#include "qmx/model/gen/skb.h"

#include <QDateTime>
#include <QHostAddress>

#include <sys/socket.h>

namespace qmx {
namespace yangutils {

// Host byte order; 0 for a family other than IPv4 and IPv6.
quint16 netaddrToYangIpPort(const sockaddr_storage& address);
inet::IpAddressUnion netaddrToYangIpAddress(const sockaddr_storage& address);
// Alternative 0 holding the text of an IPv4 or IPv6 address; empty otherwise.
inet::IpAddressUnion netaddrToYangIpAddress(const QHostAddress& address);
// The null address unless the union holds a text that is an address.
QHostAddress yangIpAddressToQHostAddress(const inet::IpAddressUnion& address);
// All zero bytes when the union holds no address.
sockaddr_storage yangIpAddressToNetaddr(const inet::IpAddressUnion& address, quint16 port);

bool yangIpProtocolToQmxIpProtocol(skb::IpProtocol protocol, qmx_ip_protocol_t& out);
// Logs "Invalid IP protocol: N" for a number other than 6 and 17.
bool qmxIpProtocolToYangIpProtocol(qmx_ip_protocol_t protocol, skb::IpProtocol& out);
skb::IpProtocol qmxIpProtocolToYangIpProtocol(const qmx_ip_protocol_t protocol);
// rtp for UDP, tcp for every other number.
pm::FlowStatsType qmxIpProtocolToYangFlowStatsType(qmx_ip_protocol_t protocol);
bool yangFlowStatsTypeToQmxIpProtocol(const pm::FlowStatsType type, qmx_ip_protocol_t& out);

// "yyyy-MM-ddThh:mm:ssZ" of the time in UTC (the Z claims it).
QString qDateTimeToYangDateTime(const QDateTime& time);
// Milliseconds since 1970-01-01 00:00 UTC, truncated to the second.
QString qmxTimestampToYangDateTime(const quint64 milliseconds);

}  // namespace yangutils
}  // namespace qmx
