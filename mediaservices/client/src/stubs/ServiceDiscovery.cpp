// The service discovery: 0x0701-0x0706.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

ServiceDiscoveryInterface::~ServiceDiscoveryInterface() = default;

ServiceDiscoveryInterface* InterfaceFactoryImpl::createServiceDiscovery() { return new (std::nothrow) ServiceDiscoveryStub; }

bool decodeServiceDiscoveryAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
