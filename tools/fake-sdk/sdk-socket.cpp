// sdk-socket COMMAND [ARGS...]
// Opens the SDK stand-in's listening socket on loopback ahead of time, writes its
// port file under $LOCALAPPDATA and runs COMMAND with the socket inherited and its
// descriptor in $FAKE_SDK_LISTEN_FD. A stand-in started later anywhere below
// COMMAND serves on it. The plug-in reads the port file a fixed time after starting
// the SDK process; with the socket made first, a stand-in slow to start on a busy
// machine only delays the greeting instead of leaving no port to connect to.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "PortFile.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    // Inherited on purpose: no close-on-exec.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("sdk-socket: listen");
        return 1;
    }
    if (!writePortFile(ntohs(addr.sin_port))) {
        std::perror("sdk-socket: port file");
        return 1;
    }
    ::setenv("FAKE_SDK_LISTEN_FD", std::to_string(listener).c_str(), 1);
    ::execvp(argv[1], argv + 1);
    std::perror("sdk-socket: exec");
    return 127;
}
