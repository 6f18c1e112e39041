/*
 * Keeps an atomic count of startups not yet matched by a cleanup.
 */
#include "win32/Winsock.h"

#include <atomic>
#include <cstdlib>

namespace win32 {

namespace {
std::atomic<int> started{0};
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAVERNOTSUPPORTED = 10092;
}  // namespace

int WSAStartup(unsigned short version, WSAData* data) {
    if (const char* forced = std::getenv("WIN32_WSASTARTUP_ERROR")) {
        const int e = std::atoi(forced);
        if (e != 0) return e;
    }
    if ((version & 0xFF) < 1) return WSAVERNOTSUPPORTED;
    if (data) {
        data->wHighVersion = MakeWord(2, 2);
        // The low byte is the major version: 2.3 and 3.0 are answered with 2.2, while 1.1 is kept.
        data->wVersion = (version & 0xFF) > 2 || ((version & 0xFF) == 2 && (version >> 8) > 2) ? MakeWord(2, 2) : version;
    }
    started.fetch_add(1);
    return 0;
}

int WSACleanup() {
    int n = started.load();
    // A failed exchange reloads n, so concurrent cleanups cannot take the count below zero.
    while (n > 0 && !started.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0 ? 0 : WSANOTINITIALISED;
}

int WSAStartupCount() { return started.load(); }

}  // namespace win32
