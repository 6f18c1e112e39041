// Socket library start-up and clean-up. Sockets need no start-up here; the
// calls are counted, and a failing start-up can be chosen for tests through the
// environment: WIN32_WSASTARTUP_ERROR=N makes every start-up return N.
#pragma once

namespace win32 {

struct WSAData {
    unsigned short wVersion;
    unsigned short wHighVersion;
};

inline constexpr unsigned short MakeWord(unsigned char low, unsigned char high) {
    return static_cast<unsigned short>(low | (high << 8));
}

// 0 on success, else the error number (the requested version above 2.2 is
// answered with 2.2, as Windows does).
int WSAStartup(unsigned short version, WSAData* data);
int WSACleanup();
// Start-ups not yet cleaned up, in this copy of the library.
int WSAStartupCount();

}  // namespace win32
