#include "system/NetworkMonitor.h"

#include "tesk/Tesk.h"
#include "win32/Routes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

namespace ZvfSystemMonitor {

namespace {

// The monitor whose poll runs on this thread, so that a destructor reached from
// that poll knows it must not join its own timer.
thread_local const NetworkMonitor* t_pollingFor = nullptr;

struct PollingScope {
    explicit PollingScope(const NetworkMonitor* m) : previous(t_pollingFor) { t_pollingFor = m; }
    ~PollingScope() { t_pollingFor = previous; }
    const NetworkMonitor* previous;
};

std::string dotted(std::uint32_t networkOrder) {
    in_addr a;
    a.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) return std::string();
    return text;
}

// IPv4 addresses of the interfaces that are up; the list grows with the machine.
size_t countLocalAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    size_t n = 0;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP)) ++n;
    freeifaddrs(list);
    return n;
}

bool resolveIPv4(const std::string& host, in_addr& out) {
    if (inet_addr(host.c_str()) != INADDR_NONE) {
        out.s_addr = inet_addr(host.c_str());
        return true;
    }
    if (host.empty()) return false;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || !answer) return false;
    out = reinterpret_cast<sockaddr_in*>(answer->ai_addr)->sin_addr;
    freeaddrinfo(answer);
    return true;
}

}  // namespace

class NetworkMonitor::PollIpAddressWorkItem : public tesk::WorkItem {
public:
    explicit PollIpAddressWorkItem(std::weak_ptr<NetworkMonitor> monitor) : monitor_(std::move(monitor)) {}

    void run() override {
        // Declared before each strong reference, so it is still set if dropping that
        // reference ends the monitor on this thread.
        PollingScope scope(nullptr);
        std::string host;
        AddressLookup lookup;
        {
            std::shared_ptr<NetworkMonitor> self = monitor_.lock();
            if (self) {
                t_pollingFor = self.get();
                std::lock_guard<std::mutex> guard(self->stateMutex_);
                host = self->watchedHost_;
                lookup = self->lookup_;
            }
        }
        // No reference and no lock while the look-up may block in name resolution.
        std::string address = lookup ? lookup(host) : NetworkMonitor::getLocalAddressFor(host);

        std::shared_ptr<NetworkMonitor> self = monitor_.lock();
        if (!self) return;
        t_pollingFor = self.get();
        self->updateLocalAddress(address);
        if (!self->stopping_) self->scheduleNextPoll();
    }

private:
    std::weak_ptr<NetworkMonitor> monitor_;
};

NetworkMonitor::NetworkMonitor(int pollIntervalMs, AddressLookup lookup)
    : pollIntervalMs_(pollIntervalMs), lookup_(std::move(lookup)),
      timer_(new tesk::Timer("NetworkMonitor_pollingTimer")) {}

NetworkMonitor::~NetworkMonitor() {
    stopping_ = true;
    if (t_pollingFor == this) {
        // The timer's own thread cannot join itself: another thread waits for the
        // running poll to return, then ends the timer.
        std::thread([timer = std::move(timer_)]() mutable { timer.reset(); }).detach();
    } else {
        timer_.reset();
    }
}

void NetworkMonitor::monitorAddress(const std::string& host) {
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        watchedHost_ = host;
        // The running chain picks the new host up on its next round.
        if (!localAddress_.empty()) return;
    }
    updateLocalAddress(lookUp(lookup_, host));

    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (chainRunning_ || stopping_) return;
        chainRunning_ = true;
    }
    timer_->schedule(new PollIpAddressWorkItem(weak_from_this()), pollIntervalMs_);
}

std::string NetworkMonitor::getLocalIpAddress() {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return localAddress_;
}

void NetworkMonitor::addNetworkObserver(NetworkEventObserver* observer) {
    if (!observer) return;
    std::lock_guard<std::recursive_mutex> guard(eventMutex_);
    observers_.insert(observer);
}

void NetworkMonitor::removeNetworkObserver(NetworkEventObserver* observer) {
    std::lock_guard<std::recursive_mutex> guard(eventMutex_);
    observers_.erase(observer);
}

void NetworkMonitor::scheduleNextPoll() { timer_->schedule(new PollIpAddressWorkItem(weak_from_this()), pollIntervalMs_); }

std::string NetworkMonitor::lookUp(const AddressLookup& lookup, const std::string& host) const {
    return lookup ? lookup(host) : getLocalAddressFor(host);
}

void NetworkMonitor::updateLocalAddress(const std::string& address) {
    std::lock_guard<std::recursive_mutex> events(eventMutex_);
    std::string previous;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        previous = localAddress_;
        if (address == previous) return;
        if (address.empty()) localAddress_.clear();
    }
    if (address.empty()) {
        fireNetworkEvent(Offline);
        return;
    }
    // Observers of Online still read the old, empty address.
    if (previous.empty()) fireNetworkEvent(Online);
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        localAddress_ = address;
    }
    fireNetworkEvent(AddressChanged);
}

void NetworkMonitor::fireNetworkEvent(int event) {
    std::lock_guard<std::recursive_mutex> guard(eventMutex_);
    // An observer may add or remove observers from its notification; one taken out
    // meanwhile is not called.
    std::vector<NetworkEventObserver*> snapshot(observers_.begin(), observers_.end());
    for (NetworkEventObserver* observer : snapshot)
        if (observers_.count(observer)) observer->onNetworkEvent(event);
}

std::string NetworkMonitor::getLocalAddressFor(const std::string& host) {
    in_addr target;
    if (!resolveIPv4(host, target)) return std::string();

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::string();

    std::string result;
    if (countLocalAddresses() > 0) {
        sockaddr_in peer;
        std::memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
        peer.sin_port = htons(12345);
        peer.sin_addr = target;
        // A UDP connect sends nothing; it only picks the route and the source.
        if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
            sockaddr_in local;
            socklen_t len = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
                result = dotted(local.sin_addr.s_addr);
        }
    }
    close(fd);
    return result;
}

std::string NetworkMonitor::getDefaultGateway() {
    std::vector<win32::IpForwardRow> table;
    if (win32::getIpForwardTable(table) != win32::kRouteTableOk) return std::string();
    for (const win32::IpForwardRow& row : table)
        if (dotted(row.destination) == "0.0.0.0") return dotted(row.nextHop);
    return std::string();
}

}  // namespace ZvfSystemMonitor
