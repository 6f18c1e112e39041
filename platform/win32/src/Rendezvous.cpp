/*
 * Marks a name as taken by holding a listening Unix socket at an abstract address. create() binds
 * the name and keeps the socket in fd_; exists() probes by connecting. The kernel frees the name
 * with the last descriptor, so a crash leaves nothing behind.
 */
#include "win32/Rendezvous.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace win32 {
namespace {

// The abstract address: a leading zero byte, then the name (cut to fit).
socklen_t abstractAddress(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Names that agree in all the bytes that fit share one address.
    size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    // Trailing zeros would count as part of an abstract name, so the length stops after the last
    // used byte.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace

Rendezvous::~Rendezvous() { close(); }

bool Rendezvous::exists(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    socklen_t len = abstractAddress(name, addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    // A holder whose queue is full still exists.
    bool found = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return found;
}

bool Rendezvous::create(const std::string& name) {
    // An earlier name is given up even if the new one can't be had.
    close();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    socklen_t len = abstractAddress(name, addr);
    // bind fails while another socket holds the name, which makes the claim exclusive.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void Rendezvous::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace win32
