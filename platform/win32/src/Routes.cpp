/*
 * Reads the kernel's IPv4 routes from a text table into IpForwardRow entries. getIpForwardTable()
 * copies the current path under the mutex, loads the file, has parseRouteTable() turn it into rows
 * and then adds the interface indexes. Both build their result aside and swap it in at the end, so
 * a failure leaves the caller's rows unchanged.
 */
#include "win32/Routes.h"

#include <net/if.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace win32 {

namespace {

const char kProcRoute[] = "/proc/net/route";

std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}

// Hands out a bare reference, so callers hold fileMutex() while using it.
std::string& routeFile() {
    static std::string path = kProcRoute;
    return path;
}

bool parseHex32(const std::string& field, std::uint32_t& out) {
    // Eight hex digits are just 32 bits, so the cast below can't lose any.
    if (field.empty() || field.size() > 8) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(field.c_str(), &end, 16);
    if (*end != '\0') return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool parseDec32(const std::string& field, std::uint32_t& out) {
    // strtoull would accept a minus sign and wrap the value. Ten digits can still exceed 32 bits,
    // which the later range check catches.
    if (field.empty() || field.size() > 10 || field[0] == '-') return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(field.c_str(), &end, 10);
    if (*end != '\0' || v > 0xffffffffULL) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

int parseRouteTable(const std::string& text, std::vector<IpForwardRow>& rows) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.compare(0, 5, "Iface") != 0) return kRouteTableMalformed;
    std::vector<IpForwardRow> out;
    while (std::getline(in, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refCnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refCnt >> use >> metric >> mask)) continue;
        IpForwardRow row;
        row.interfaceName = iface;
        // The kernel prints each address as the raw 32-bit value it stores in
        // network order, so the number read back is already in network order.
        if (!parseHex32(dest, row.destination) || !parseHex32(gateway, row.nextHop) ||
            !parseHex32(flags, row.flags) || !parseDec32(metric, row.metric) || !parseHex32(mask, row.mask))
            continue;
        out.push_back(std::move(row));
    }
    rows.swap(out);
    return kRouteTableOk;
}

int getIpForwardTable(std::vector<IpForwardRow>& rows) {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(fileMutex());
        path = routeFile();
    }
    std::ifstream file(path);
    if (!file) return kRouteTableUnreadable;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return kRouteTableUnreadable;
    std::vector<IpForwardRow> table;
    int rc = parseRouteTable(text.str(), table);
    if (rc != kRouteTableOk) return rc;
    // if_nametoindex gives 0 for an interface that has gone since the table was read.
    for (IpForwardRow& row : table) row.ifIndex = if_nametoindex(row.interfaceName.c_str());
    rows.swap(table);
    return kRouteTableOk;
}

namespace control {
void setRouteTableFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(fileMutex());
    // An empty path restores the kernel's own table.
    routeFile() = path.empty() ? std::string(kProcRoute) : path;
}
}  // namespace control

}  // namespace win32
