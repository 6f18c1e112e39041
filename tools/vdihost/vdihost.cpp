// Plays a VDI host: loads the channel library, hands it every block read from the
// far end and writes what it sends to the far end. Blocks travel over one loopback
// TCP connection, each preceded by its length (32-bit little-endian).
//
//   vdihost --lib libTavrel.so --type 1|2 --port N [--no-active]
// stdin commands: "active 1", "active 0", "init", "shutdown", "quit".
#include "BlockLink.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using toolsupport::Say;

// These must match the library's exports exactly: dlsym returns a bare pointer, and nothing checks
// the casts in main.
typedef int (*SendDataCallback)(const void*, int, int, void*);
typedef int (*InitialiseChannelFn)(SendDataCallback, int, void*);
typedef int (*ReceiveDataFn)(const void*, int);
typedef void (*ChannelActiveFn)(int);
typedef int (*ShutdownFn)();

struct Host {
    InitialiseChannelFn initialise = nullptr;
    ReceiveDataFn receive = nullptr;
    ChannelActiveFn active = nullptr;
    ShutdownFn shutdown = nullptr;
    int fd = -1;
    int type = 1;
    // Separate from callMutex because the library may send from inside a call. SendCallback takes
    // only this lock, so such a send does not wait for the call it is part of.
    std::mutex writeMutex;
    std::mutex callMutex;  // the host makes one library call at a time
};

Host g_host;

// Gets the Host back from the context given at initialisation. A negative length is refused first,
// since as a size_t it would become a huge count. The lock keeps a block's length and bytes
// together when several threads send.
int SendCallback(const void* data, int length, int flag, void* context) {
    auto* host = static_cast<Host*>(context);
    if (length < 0) return -1;
    std::lock_guard<std::mutex> lock(host->writeMutex);
    return toolsupport::WriteBlock(host->fd, data, static_cast<size_t>(length)) ? 0 : -1;
}

[[noreturn]] void Finish(int code) {
    std::fflush(stdout);
    _exit(code);  // the library's threads run until the process ends
}

// Needs callMutex free, so no caller may hold it. Waiting for it lets a library call under way on
// the other thread finish first.
void EndSession() {
    std::lock_guard<std::mutex> lock(g_host.callMutex);
    g_host.active(0);
    g_host.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    std::string lib;
    int port = 0;
    bool startActive = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--lib" && i + 1 < argc) lib = argv[++i];
        else if (a == "--type" && i + 1 < argc) g_host.type = std::atoi(argv[++i]);
        else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--no-active") startActive = false;
        else {
            std::cerr << "usage: vdihost --lib PATH --type 1|2 --port N [--no-active]\n";
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::cerr << "vdihost: " << dlerror() << "\n";
        return 1;
    }
    g_host.initialise = reinterpret_cast<InitialiseChannelFn>(dlsym(handle, "InitialiseChannel"));
    g_host.receive = reinterpret_cast<ReceiveDataFn>(dlsym(handle, "ReceiveData"));
    g_host.active = reinterpret_cast<ChannelActiveFn>(dlsym(handle, "ChannelActive"));
    g_host.shutdown = reinterpret_cast<ShutdownFn>(dlsym(handle, "Shutdown"));
    // All four are needed, since they are later called without a further test for null.
    if (!g_host.initialise || !g_host.receive || !g_host.active || !g_host.shutdown) {
        std::cerr << "vdihost: the library lacks the channel exports\n";
        return 1;
    }
    // The link must be up before the library is initialised, because a send made during that call
    // already writes to fd.
    g_host.fd = toolsupport::ConnectLoopback(port);
    if (g_host.fd < 0) {
        std::cerr << "vdihost: cannot reach the far end on port " << port << "\n";
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(g_host.callMutex);
        g_host.initialise(&SendCallback, g_host.type, &g_host);
        if (startActive) g_host.active(1);
    }
    Say("READY");

    // Started only after initialisation, so the library never receives a block before it. Reading
    // goes on outside the lock, which leaves stdin commands free to run while no block comes. The
    // buffer is reused, so its bytes hold only until the next read.
    std::thread reader([] {
        std::vector<uint8_t> block;
        while (toolsupport::ReadBlock(g_host.fd, block)) {
            std::lock_guard<std::mutex> lock(g_host.callMutex);
            g_host.receive(block.data(), static_cast<int>(block.size()));
        }
        // The far end closing the link ends the whole process with status 0, even while main waits
        // for a command.
        Say("DISCONNECTED");
        EndSession();
        Finish(0);
    });
    reader.detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "active 1" || line == "active 0") {
            std::lock_guard<std::mutex> lock(g_host.callMutex);
            g_host.active(line == "active 1" ? 1 : 0);
        } else if (line == "init") {
            std::lock_guard<std::mutex> lock(g_host.callMutex);
            g_host.initialise(&SendCallback, g_host.type, &g_host);
        } else if (line == "shutdown") {
            std::lock_guard<std::mutex> lock(g_host.callMutex);
            g_host.shutdown();
        } else if (line == "quit") {
            // Leaves before the OK line, so quit gets no answer. The end of stdin takes the same
            // way out.
            break;
        } else if (!line.empty()) {
            Say("ERROR unknown command: " + line);
            continue;
        }
        Say("OK " + line);
    }
    EndSession();
    Finish(0);
}
