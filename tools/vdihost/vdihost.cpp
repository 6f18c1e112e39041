// Plays a VDI host: loads the channel library, hands it every block read from the
// far end and writes what it sends to the far end. Blocks travel over one loopback
// TCP connection, each preceded by its length (32-bit little-endian).
//
//   vdihost --lib libTavrel.so --type 1|2 --port N [--no-active]
// stdin commands: "active 1", "active 0", "init", "shutdown", "quit".
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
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
    std::mutex writeMutex;
    std::mutex callMutex;  // the host makes one library call at a time
};

Host g_host;

void Say(const std::string& line) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::cout << line << std::endl;
}

bool WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int SendCallback(const void* data, int length, int flag, void* context) {
    auto* host = static_cast<Host*>(context);
    if (length < 0) return -1;
    uint8_t prefix[4];
    for (int i = 0; i < 4; ++i) prefix[i] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
    std::lock_guard<std::mutex> lock(host->writeMutex);
    if (!WriteAll(host->fd, prefix, 4) || !WriteAll(host->fd, data, static_cast<size_t>(length))) return -1;
    return 0;
}

int Connect(int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

[[noreturn]] void Finish(int code) {
    std::fflush(stdout);
    _exit(code);  // the library's threads run until the process ends
}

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
    if (!g_host.initialise || !g_host.receive || !g_host.active || !g_host.shutdown) {
        std::cerr << "vdihost: the library lacks the channel exports\n";
        return 1;
    }
    g_host.fd = Connect(port);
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

    std::thread reader([] {
        std::vector<uint8_t> block;
        for (;;) {
            uint8_t prefix[4];
            if (!ReadAll(g_host.fd, prefix, 4)) break;
            uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
            if (n > (64u << 20)) break;
            block.resize(n);
            if (!ReadAll(g_host.fd, block.data(), n)) break;
            std::lock_guard<std::mutex> lock(g_host.callMutex);
            g_host.receive(block.data(), static_cast<int>(n));
        }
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
