#include "win32/AdapterInfo.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace win32 {

// Asked of the kernel through a socket: /sys shows the links of the namespace
// that mounted it, not necessarily ours.
int getAdapterMtu(const std::string& adapterName) {
    if (adapterName.empty() || adapterName.size() >= IFNAMSIZ) return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ifreq req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, adapterName.data(), adapterName.size());
    const int rc = ::ioctl(fd, SIOCGIFMTU, &req);
    ::close(fd);
    return rc == 0 ? req.ifr_mtu : -1;
}

}  // namespace win32
