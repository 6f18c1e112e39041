// The threshold service: 0x0b01-0x0b02.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

ThresholdInterface::~ThresholdInterface() = default;

ThresholdInterface* InterfaceFactoryImpl::createThreshold() { return new (std::nothrow) ThresholdStub; }

// The tuple contains a pointer to the variable name that still belongs to the caller's attribute;
// it is only read for the request. The new handle is preset to 0 for a call that fails.
int ThresholdStub::create(ClientSessionInfo&, const qmx_thresh_creation_tuple_t& tuple, uint64_t* threshold) {
    *threshold = 0;
    return rpcCall(0x0b01, visitOfConst(tuple), visitOf(*threshold), releaseOf(*threshold));
}

int ThresholdStub::destroy(ClientSessionInfo&, uint64_t threshold) {
    return rpcCall(0x0b02, visitOf(threshold), nullptr, nullptr);
}

// Only creation returns data, a 64-bit handle. Destroying gives false here, since its answer holds
// no value to decode.
bool decodeThresholdAnswer(quint16 fid, const QByteArray& rest, int& result) {
    switch (fid) {
    case 0x0b01: result = decodeAndFree<uint64_t>(rest); return true;
    default: return false;
    }
}

}  // namespace qmx
