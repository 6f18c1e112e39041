// Controlling an installed service by name, and (in ServiceRuntime.cpp) running
// the process's work object as a service under the service control manager.
#pragma once

#include <string>

namespace qmx {

class WindowsService {
public:
    virtual ~WindowsService();
    virtual bool start() = 0;
    virtual bool start(unsigned int timeoutMs) = 0;
    virtual bool stop() = 0;
    virtual bool stop(unsigned int timeoutMs) = 0;
    virtual const std::string& lastErrorText() const = 0;
    virtual int lastError() const = 0;
};

class WindowsServiceManager {
public:
    virtual ~WindowsServiceManager();
    // Nothing is opened yet: never fails. The caller owns the result.
    virtual WindowsService* getService(const std::string& name) = 0;
    virtual bool isInstalled(const std::string& name) = 0;
};

WindowsServiceManager& getWindowsServiceManager();

}  // namespace qmx
