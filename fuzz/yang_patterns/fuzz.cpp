// Input: one byte picking a checker, then a text (UTF-8) for it. Pattern
// checkers take the text, union checkers the text held as each alternative.
#include "qmx/Logger.h"
#include "qmx/model/gen/inet.h"
#include "qmx/model/gen/pzbase.h"
#include "qmx/model/gen/qmxbase.h"
#include "qmx/model/gen/qmxm.h"
#include "qmx/model/gen/skb.h"
#include "qmx/model/gen/yang.h"

#include <cstdint>
#include <functional>

namespace {

bool address(const QString& t) {
    inet::IpAddressUnion u;
    u.set<1>(t);
    return inet::IpAddressPr::check(u);
}
bool prefix(const QString& t) {
    inet::IpPrefixUnion u;
    u.set<0>(t);
    return inet::IpPrefixPr::check(u);
}
bool ntp(const QString& t) {
    qmx::Union<QString, pzbase::PzCollectFailEnum> u;
    u.set<0>(t);
    return pzbase::PzNtpTimePr::check(u);
}
bool host(const QString& t) {
    inet::HostUnion u;
    u.set<0>().set<0>(t);
    const bool a = inet::HostPr::check(u);
    u.set<1>(t);
    return inet::HostPr::check(u) || a;
}

// Every pattern checker of the model belongs here as its module lands.
const std::function<bool(const QString&)> kCheckers[] = {
    inet::Ipv4AddressPr::check,      inet::Ipv6AddressPr::check,     inet::Ipv4PrefixPr::check,
    inet::Ipv6PrefixPr::check,       inet::DomainNamePr::check,      yang::ObjectIdentifierPr::check,
    yang::ObjectIdentifier128Pr::check, yang::DateAndTimePr::check,  yang::PhysAddressPr::check,
    yang::MacAddressPr::check,       qmxbase::QmxVersionPr::check,   address,
    prefix,                          host,                           qmxm::DatePr::check,
    ntp,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& check = kCheckers[data[0] % (sizeof(kCheckers) / sizeof(kCheckers[0]))];
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    volatile bool verdict = check(text);
    (void)verdict;
    return 0;
}
