#include "qmx/model/gen/inet.h"

namespace inet {

bool IpAddressPr::check(const IpAddressUnion& value) {
    if (value.empty()) return false;
    if (!value.is(0)) return true;
    const QString& text = value.get<0>();
    return Ipv4AddressPr::check(text) || Ipv6AddressPr::check(text);
}

bool IpPrefixPr::check(const IpPrefixUnion& value) {
    if (value.empty()) return false;
    if (!value.is(0)) return true;
    const QString& text = value.get<0>();
    return Ipv4PrefixPr::check(text) || Ipv6PrefixPr::check(text);
}

bool HostPr::check(const HostUnion& value) {
    if (value.is(0)) return IpAddressPr::check(value.get<0>());
    if (value.is(1)) return DomainNamePr::check(value.get<1>());
    return false;
}

}  // namespace inet
