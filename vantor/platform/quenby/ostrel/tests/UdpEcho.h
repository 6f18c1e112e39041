/*
 * Sends UDP datagrams back to their sender from a background thread, noting source ports under a
 * lock so a test can read them meanwhile.
 */
#pragma once
// The media-port tests' UDP peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ostreltest {

// A UDP echo on 127.0.0.1 that keeps the source port of every datagram.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Wakes recvfrom every 100 ms on a quiet socket to recheck stop_; without it the destructor's
    // join could block forever.
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        {
          // Recorded before the reply goes out, so a caller that has its echo back finds the port
          // in sources().
          std::lock_guard<std::mutex> lock(lock_);
          sources_.push_back(ntohs(from.sin_port));
        }
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    // Only after the join, since the thread uses fd_ until it ends.
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<int> sources() {
    std::lock_guard<std::mutex> lock(lock_);
    return sources_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> sources_;
};

}  // namespace ostreltest
