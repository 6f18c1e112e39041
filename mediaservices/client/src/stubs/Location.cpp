// The location service: 0x0201-0x0202.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

LocationInterface::~LocationInterface() = default;

LocationInterface* InterfaceFactoryImpl::createLocation() { return new (std::nothrow) LocationStub; }

// The call has no arguments, hence the null request. The answer is read into out, and releaseOf is
// the matching visit for freeing what out holds.
int LocationStub::getAll(ClientSessionInfo&, qmx_location_list_t& out) {
    return rpcCall(0x0201, nullptr, visitOf(out), releaseOf(out));
}

int LocationStub::getBest(ClientSessionInfo&, qmx_location_t& out) {
    return rpcCall(0x0202, nullptr, visitOf(out), releaseOf(out));
}

// Returning true means only that the function id belongs to this service; whether the answer could
// be decoded is told by result. For an unknown id result stays untouched.
bool decodeLocationAnswer(quint16 fid, const QByteArray& rest, int& result) {
    switch (fid) {
    case 0x0201:
        result = decodeAndFree<qmx_location_list_t>(rest);
        return true;
    case 0x0202:
        result = decodeAndFree<qmx_location_t>(rest);
        return true;
    default:
        return false;
    }
}

}  // namespace qmx
