// The neighbour service: 0x0101-0x0108.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

NeighborInterface::~NeighborInterface() = default;

NeighborInterface* InterfaceFactoryImpl::createNeighbor() { return new (std::nothrow) NeighborStub; }

bool decodeNeighborAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
