// Polls the local IPv4 address through which a watched host is reached and tells
// observers when it appears, changes or disappears. Always held by a shared pointer.
#pragma once

#include "system/SystemMonitor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tesk {
class Timer;
}

namespace ZvfSystemMonitor {

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
public:
    static constexpr int kDefaultPollIntervalMs = 5000;
    // Finds the local address towards a host; getLocalAddressFor unless replaced.
    using AddressLookup = std::function<std::string(const std::string& host)>;

    explicit NetworkMonitor(int pollIntervalMs = kDefaultPollIntervalMs, AddressLookup lookup = AddressLookup());
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Makes host the watched host. While no address is known it looks up at once on
    // the caller's thread (observers may be called from here) and starts the poll
    // chain if none runs yet; there is never more than one chain.
    void monitorAddress(const std::string& host);
    std::string getLocalIpAddress();

    // Stateless look-ups, safe from any thread. Empty when unreachable or unknown.
    static std::string getLocalAddressFor(const std::string& host);
    static std::string getDefaultGateway();

    // A removal waits for a notification in progress on another thread, so after it
    // returns the observer is not called again.
    void addNetworkObserver(NetworkEventObserver* observer);
    void removeNetworkObserver(NetworkEventObserver* observer);

    std::weak_ptr<NetworkMonitor> weakSelf() { return weak_from_this(); }

private:
    class PollIpAddressWorkItem;

    void updateLocalAddress(const std::string& address);
    void fireNetworkEvent(int event);
    std::string lookUp(const AddressLookup& lookup, const std::string& host) const;
    void scheduleNextPoll();

    // Serialises address updates with their events, and guards the observer set;
    // re-entrant so that observers may register from a notification.
    std::recursive_mutex eventMutex_;
    std::set<NetworkEventObserver*> observers_;

    std::mutex stateMutex_;  // never held while calling out
    std::string localAddress_;
    std::string watchedHost_;
    bool chainRunning_ = false;

    std::atomic<bool> stopping_{false};
    const int pollIntervalMs_;
    const AddressLookup lookup_;
    std::unique_ptr<tesk::Timer> timer_;
};

}  // namespace ZvfSystemMonitor
