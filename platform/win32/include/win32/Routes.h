// The IPv4 routing table, read as the system reads GetIpForwardTable's rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

// Addresses and masks are in network byte order, as in a sockaddr_in.
struct IpForwardRow {
    std::uint32_t destination = 0;
    std::uint32_t mask = 0;
    std::uint32_t nextHop = 0;
    std::uint32_t ifIndex = 0;  // 0 when the interface is gone
    std::uint32_t metric = 0;
    std::uint32_t flags = 0;  // RTF_* bits
    std::string interfaceName;
};

constexpr int kRouteTableOk = 0;
constexpr int kRouteTableUnreadable = 1;  // the table could not be opened or read
constexpr int kRouteTableMalformed = 2;   // no header line

// Fills rows in the kernel's table order (unsorted). rows is written only on success.
int getIpForwardTable(std::vector<IpForwardRow>& rows);

// Decodes the text of /proc/net/route. Lines that do not decode are skipped; a text
// without the header line is malformed. ifIndex is left 0.
int parseRouteTable(const std::string& text, std::vector<IpForwardRow>& rows);

namespace control {
// Reads the table from another file (a fixture); empty restores /proc/net/route.
void setRouteTableFile(const std::string& path);
}  // namespace control

}  // namespace win32
