// The neighbour service: 0x0101-0x0108.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

NeighborInterface::~NeighborInterface() = default;

NeighborInterface* InterfaceFactoryImpl::createNeighbor() { return new (std::nothrow) NeighborStub; }

// Nothing is sent besides the function id. The visit from visitOf fills out from the answer, and
// releaseOf(out) accompanies it so that the entries of the list can be freed.
int NeighborStub::getAll(ClientSessionInfo&, qmx_nghbr_list_t& out) {
    return rpcCall(0x0101, nullptr, visitOf(out), releaseOf(out));
}

// Answers with the same list type as getAll, which is why the two ids share a case in
// decodeNeighborAnswer.
int NeighborStub::getByIf(ClientSessionInfo&, uint64_t netif, qmx_nghbr_list_t& out) {
    return rpcCall(0x0102, visitOf(netif), visitOf(out), releaseOf(out));
}

int NeighborStub::getEndpointInfo(ClientSessionInfo&, qmx_endpoint_info_t& out) {
    return rpcCall(0x0103, nullptr, visitOf(out), releaseOf(out));
}

// The record is only sent and stays with the caller; without answer data there is nothing to read
// or release, so the last two visits are null.
int NeighborStub::setEndpointInfo(ClientSessionInfo&, const qmx_endpoint_info_t& info) {
    return rpcCall(0x0104, visitOfConst(info), nullptr, nullptr);
}

int NeighborStub::setAppInfo(ClientSessionInfo&, const qmx_app_info_impl_t& info) {
    return rpcCall(0x0105, visitOfConst(info), nullptr, nullptr);
}

int NeighborStub::getAppSpecTlv(ClientSessionInfo&, qmx_app_spec_tlv_list_t& out) {
    return rpcCall(0x0106, nullptr, visitOf(out), releaseOf(out));
}

// Sends the same list type that getAppSpecTlv receives, but here the caller keeps the list and no
// release visit is passed.
int NeighborStub::setAppSpecTlv(ClientSessionInfo&, const qmx_app_spec_tlv_list_t& tlvs) {
    return rpcCall(0x0107, visitOfConst(tlvs), nullptr, nullptr);
}

int NeighborStub::setSnmpInfo(ClientSessionInfo&, const qmx_nghbr_snmp_info_t& info) {
    return rpcCall(0x0108, visitOfConst(info), nullptr, nullptr);
}

// Covers the calls that return data; the ids of the four set calls give false and leave result
// unchanged. A new call with answer data needs a case here with the same type as its stub uses.
bool decodeNeighborAnswer(quint16 fid, const QByteArray& rest, int& result) {
    switch (fid) {
    case 0x0101:
    case 0x0102:
        result = decodeAndFree<qmx_nghbr_list_t>(rest);
        return true;
    case 0x0103:
        result = decodeAndFree<qmx_endpoint_info_t>(rest);
        return true;
    case 0x0106:
        result = decodeAndFree<qmx_app_spec_tlv_list_t>(rest);
        return true;
    default:
        return false;
    }
}

}  // namespace qmx
