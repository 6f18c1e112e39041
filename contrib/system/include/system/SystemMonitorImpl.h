/*
 * Joins the network monitor and the power monitor behind the single SystemMonitor interface. Each
 * call goes on to one of the two; they share no state, so their threads and locks stay apart.
 */
#pragma once

#include "system/NetworkMonitor.h"
#include "system/PowerMonitor.h"
#include "system/SystemMonitor.h"

#include <memory>

namespace ZvfSystemMonitor {

class SystemMonitorImpl final : public SystemMonitor {
public:
    explicit SystemMonitorImpl(int pollIntervalMs = NetworkMonitor::kDefaultPollIntervalMs);
    // Releases the power monitor first, then the network monitor.
    ~SystemMonitorImpl();
    SystemMonitorImpl(const SystemMonitorImpl&) = delete;
    SystemMonitorImpl& operator=(const SystemMonitorImpl&) = delete;

    void monitorAddress(const std::string& host) override;
    std::string getLocalIpAddress() override;
    std::string getLocalAddressFor(const std::string& host) override;
    std::string getDefaultGateway() override;
    void addNetworkObserver(NetworkEventObserver* observer) override;
    void removeNetworkObserver(NetworkEventObserver* observer) override;
    void addPowerObserver(PowerEventObserver* observer) override;
    void removePowerObserver(PowerEventObserver* observer) override;

private:
    // Shared, since work items and deliveries keep weak references and lock them for a while; a
    // monitor may thus outlive this object briefly.
    std::shared_ptr<NetworkMonitor> networkMonitor_;
    std::shared_ptr<PowerMonitor> powerMonitor_;
};

}  // namespace ZvfSystemMonitor
