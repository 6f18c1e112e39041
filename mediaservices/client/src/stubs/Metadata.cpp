// The metadata service: 0x0901-0x0905.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

MetadataInterface::~MetadataInterface() = default;

MetadataInterface* InterfaceFactoryImpl::createMetadata() { return new (std::nothrow) MetadataStub; }

namespace {
// The flow and the list go out as two values, flow first, and the order is part of the message
// layout. The const_cast is needed because handle takes a modifiable reference for writing as well
// as for reading.
template <typename L>
int setList(quint16 fid, uint64_t flow, const L& list) {
    const Visit request = [&](CppXdr& x) {
        x.handle(nullptr, flow);
        x.handle(nullptr, const_cast<L&>(list));
    };
    return rpcCall(fid, request, nullptr, nullptr);
}

// The release visit is written by hand instead of using releaseOf: after walking the list it also
// resets it to an empty value, so the caller keeps no pointers to released entries.
template <typename L>
int getList(quint16 fid, uint64_t flow, L* list) {
    const Visit release = [list](CppXdr& x) {
        x.handle(nullptr, *list);
        *list = L{};
    };
    return rpcCall(fid, visitOf(flow), visitOf(*list), release);
}
}  // namespace

int MetadataStub::setAttr(ClientSessionInfo&, uint64_t flow, const qmx_md_attr_list_t& list) {
    return setList(0x0901, flow, list);
}

int MetadataStub::getAttr(ClientSessionInfo&, uint64_t flow, qmx_md_attr_list_t* list) {
    return getList(0x0902, flow, list);
}

// This list type has its own pair of function ids, apart from those of setAttr and getAttr; the
// two kinds of list are not interchangeable in a message.
int MetadataStub::setAttributes(ClientSessionInfo&, uint64_t flow, const qmx_md_attribute_list_t& list) {
    return setList(0x0904, flow, list);
}

int MetadataStub::getAttributes(ClientSessionInfo&, uint64_t flow, qmx_md_attribute_list_t* list) {
    return getList(0x0905, flow, list);
}

int MetadataStub::clearAttr(ClientSessionInfo&, uint64_t flow) { return rpcCall(0x0903, visitOf(flow), nullptr, nullptr); }

// Only the two get calls return data to decode. The ids of the set and clear calls give false
// here, although they belong to this service.
bool decodeMetadataAnswer(quint16 fid, const QByteArray& rest, int& result) {
    switch (fid) {
    case 0x0902: result = decodeAndFree<qmx_md_attr_list_t>(rest); return true;
    case 0x0905: result = decodeAndFree<qmx_md_attribute_list_t>(rest); return true;
    default: return false;
    }
}

}  // namespace qmx
