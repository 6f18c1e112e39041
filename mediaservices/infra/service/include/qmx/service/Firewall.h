// Opens the firewall for RSVP signalling and the management port.
#pragma once

#include "qmx/Logger.h"

namespace qmx {

class FirewallManager {
public:
    static const char* const kRsvpRuleName;
    static const char* const kRsvpRuleDescription;
    static const char* const kManagementPortName;

    FirewallManager();  // informational lines on "server.services"
    explicit FirewallManager(const Logger& logger);
    virtual ~FirewallManager();

    bool isIncomingRsvpSupported();
    bool allowRsvp();
    bool disallowRsvp();
    bool allowTcpPort(unsigned short port, const char* name);
    bool disallowTcpPort(unsigned short port, const char* name);

private:
    bool setTcpPort(unsigned short port, const char* name, bool enable);
    void info(const QString& text) const;
    const Logger& _logger;
};

}  // namespace qmx
