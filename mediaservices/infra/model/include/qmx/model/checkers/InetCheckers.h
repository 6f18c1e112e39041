// The checkers of the address unions of ietf-inet-types: a rule on the held
// alternative. The pattern checkers they use are generated (inet.h).
#pragma once

#include "qmx/model/Yang.h"

namespace inet {

typedef qmx::Union<QString, QString> IpAddressUnion;
typedef qmx::Union<QString, QString> IpPrefixUnion;
typedef qmx::Union<IpAddressUnion, QString> HostUnion;

// Every address is held as alternative 0 (both alternatives are texts): it
// passes as either family when it fits that family's pattern and also reads as
// an address of that family (a prefix: its address and a length in range).
struct IpAddressPr {
    static bool check(const IpAddressUnion& value);
};
struct IpPrefixPr {
    static bool check(const IpPrefixUnion& value);
};
// Alternative 0 an address, alternative 1 a domain name.
struct HostPr {
    static bool check(const HostUnion& value);
};

}  // namespace inet
