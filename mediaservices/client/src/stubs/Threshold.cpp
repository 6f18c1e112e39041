// The threshold service: 0x0b01-0x0b02.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

ThresholdInterface::~ThresholdInterface() = default;

ThresholdInterface* InterfaceFactoryImpl::createThreshold() { return new (std::nothrow) ThresholdStub; }

bool decodeThresholdAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
