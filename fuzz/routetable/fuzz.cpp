/*
 * Parses arbitrary text as a route table and traps if a failed parse has changed the number of
 * rows.
 */
#include "win32/Routes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<win32::IpForwardRow> rows(1);
    int rc = win32::parseRouteTable(std::string(reinterpret_cast<const char*>(data), size), rows);
    if (rc != win32::kRouteTableOk && rows.size() != 1) __builtin_trap();  // failure must leave rows alone
    return 0;
}
