/*
 * Creates the two monitors and passes each call on unchanged, leaving locking, null observers and
 * duplicates to them.
 */
#include "system/SystemMonitorImpl.h"

namespace ZvfSystemMonitor {

// The interval, in milliseconds, concerns the network monitor alone, as power events arrive as
// messages.
SystemMonitorImpl::SystemMonitorImpl(int pollIntervalMs)
    : networkMonitor_(std::make_shared<NetworkMonitor>(pollIntervalMs)), powerMonitor_(std::make_shared<PowerMonitor>()) {}

SystemMonitorImpl::~SystemMonitorImpl() {
    // Drops this object's reference; a poll or delivery holding its own ends the monitor later, on
    // its own thread.
    powerMonitor_.reset();
    networkMonitor_.reset();
}

void SystemMonitorImpl::monitorAddress(const std::string& host) { networkMonitor_->monitorAddress(host); }

std::string SystemMonitorImpl::getLocalIpAddress() { return networkMonitor_->getLocalIpAddress(); }

std::string SystemMonitorImpl::getLocalAddressFor(const std::string& host) {
    // Looks up afresh, without touching the watched host or the address held.
    return NetworkMonitor::getLocalAddressFor(host);
}

std::string SystemMonitorImpl::getDefaultGateway() { return NetworkMonitor::getDefaultGateway(); }

void SystemMonitorImpl::addNetworkObserver(NetworkEventObserver* observer) {
    networkMonitor_->addNetworkObserver(observer);
}

void SystemMonitorImpl::removeNetworkObserver(NetworkEventObserver* observer) {
    networkMonitor_->removeNetworkObserver(observer);
}

void SystemMonitorImpl::addPowerObserver(PowerEventObserver* observer) { powerMonitor_->addPowerObserver(observer); }

void SystemMonitorImpl::removePowerObserver(PowerEventObserver* observer) {
    powerMonitor_->removePowerObserver(observer);
}

}  // namespace ZvfSystemMonitor
