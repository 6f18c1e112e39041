#include "qmx/model/gen/qmxp.h"

namespace qmxp {

// Every address of the list as the single address leaf checks it; an empty list passes.
bool ManagementAddressesGrouping::ManagementAddresses::Interface::IpAddressesPr::check(
    const QList<qmx::Union<QString, QString>>& value) {
    for (const auto& address : value)
        if (!inet::IpAddressPr::check(address)) return false;
    return true;
}

}  // namespace qmxp
