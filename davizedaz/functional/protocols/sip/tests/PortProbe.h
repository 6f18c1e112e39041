// Whether a peer of this network namespace holds a loopback port, read from the
// kernel's socket tables: probing by binding the port ourselves would take it
// from a peer that binds it at that moment, and the peer would fail to start.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace sippeer {

// A socket bound to the local port in /proc/net/<table> (and its IPv6 twin), in
// the given state when state >= 0 (0x0A: a TCP socket listening).
inline bool portInTable(const char* table, int port, int state) {
    for (const std::string& name : {std::string("/proc/net/") + table, std::string("/proc/net/") + table + "6"}) {
        std::ifstream f(name);
        std::string line;
        std::getline(f, line);  // the column names
        while (std::getline(f, line)) {
            unsigned local = 0, st = 0;
            char address[64];
            // "  sl: local_address rem_address st ...", addresses as HEX:PORT
            if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", address, &local, &st) != 3)
                continue;
            if (int(local) == port && (state < 0 || int(st) == state)) return true;
        }
    }
    return false;
}

inline bool udpPortBound(int port) { return portInTable("udp", port, -1); }
inline bool tcpPortListening(int port) { return portInTable("tcp", port, 0x0A); }

}  // namespace sippeer
