// The location service.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

LocationInterface::~LocationInterface() = default;

LocationInterface* InterfaceFactoryImpl::createLocation() { return new (std::nothrow) LocationStub; }

bool decodeLocationAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
