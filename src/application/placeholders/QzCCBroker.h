#pragma once

#include "zvf/SecureString.h"

#include <string>

// Placeholder for the broker: the operations start-up calls, doing nothing. The
// real broker replaces this file.
class QzCCBroker {
public:
    int calculateTolqCPUScore() { return -1; }  // no benchmark available
    void setTolqCPUScore(int) {}
    int getTolqCPUScore() { return -1; }
    void setCachedTolqCPUScore(int) {}
    void setVolume(int) {}
    int receivedConnectionInfo(const std::string&, const std::string&, zvf::SecureString, zvf::SecureString,
                               zvf::SecureString, bool) {
        return 0;
    }
};
