// The Pathmark service: 0x0601-0x0607.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

PathmarkInterface::~PathmarkInterface() = default;

PathmarkInterface* InterfaceFactoryImpl::createPathmark() { return new (std::nothrow) PathmarkStub; }

bool decodePathmarkAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
