// Tells parts of the program when the network reachability of a watched host or
// the machine's power state changes.
#pragma once

#include <string>

namespace ZvfSystemMonitor {

enum NetworkEvent {
    AddressChanged = 0,  // a new local address is known; the monitor already holds it
    Offline = 1,         // the local address became empty
    Online = 2,          // an address appeared after none; AddressChanged follows at once
};

enum PowerEvent {
    Suspend = 0,
    Resume = 1,
    EndSession = 2,
};

// Observers are held by plain pointer, never owned; one registered twice is held
// once. An observer removes itself before it is destroyed.
class NetworkEventObserver {
public:
    virtual void onNetworkEvent(int event) = 0;

protected:
    ~NetworkEventObserver() = default;
};

class PowerEventObserver {
public:
    virtual void onPowerEvent(int event) = 0;

protected:
    ~PowerEventObserver() = default;
};

// Owners hold and destroy the implementation through its own type.
class SystemMonitor {
public:
    virtual void monitorAddress(const std::string& host) = 0;
    virtual std::string getLocalIpAddress() = 0;
    virtual std::string getLocalAddressFor(const std::string& host) = 0;
    virtual std::string getDefaultGateway() = 0;
    virtual void addNetworkObserver(NetworkEventObserver* observer) = 0;
    virtual void removeNetworkObserver(NetworkEventObserver* observer) = 0;
    virtual void addPowerObserver(PowerEventObserver* observer) = 0;
    virtual void removePowerObserver(PowerEventObserver* observer) = 0;

protected:
    ~SystemMonitor() = default;
};

}  // namespace ZvfSystemMonitor
