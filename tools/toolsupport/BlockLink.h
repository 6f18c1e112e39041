// The link between a host tool (vdihost, vdphost) and the hosted-desktop simulator:
// blocks over one loopback TCP connection, each preceded by its length (32-bit
// little-endian). Answers to the driving script are whole lines on stdout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace toolsupport {

// A block longer than this ends the link: the far end is not speaking the format.
constexpr uint32_t kMaxBlock = 64u << 20;

// One line on stdout; lines from several threads never mix.
inline void Say(const std::string& line) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::cout << line << std::endl;
}

// False once the peer has gone.
inline bool WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool ReadAll(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One block, length first; the caller keeps writers from interleaving.
inline bool WriteBlock(int fd, const void* data, size_t n) {
    uint8_t prefix[4];
    for (int i = 0; i < 4; ++i) prefix[i] = static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i));
    return WriteAll(fd, prefix, 4) && WriteAll(fd, data, n);
}

// The next block into a byte buffer (std::string or std::vector<uint8_t>); false
// when the link has ended or the block is longer than kMaxBlock.
template <class Buffer>
bool ReadBlock(int fd, Buffer& block) {
    uint8_t prefix[4];
    if (!ReadAll(fd, prefix, 4)) return false;
    const uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
    if (n > kMaxBlock) return false;
    block.resize(n);
    return ReadAll(fd, block.data(), n);
}

// A connection to the far end on a loopback port, tried for ten seconds while it
// starts; -1 when nothing answers.
inline int ConnectLoopback(int port) {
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

}  // namespace toolsupport
