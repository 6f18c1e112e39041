// The metadata service: 0x0901-0x0905.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

MetadataInterface::~MetadataInterface() = default;

MetadataInterface* InterfaceFactoryImpl::createMetadata() { return new (std::nothrow) MetadataStub; }

bool decodeMetadataAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
