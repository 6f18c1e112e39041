// The monitoring service: 0x0501-0x0506.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

MonitoringInterface::~MonitoringInterface() = default;

MonitoringInterface* InterfaceFactoryImpl::createMonitoring() { return new (std::nothrow) MonitoringStub; }

bool decodeMonitoringAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
