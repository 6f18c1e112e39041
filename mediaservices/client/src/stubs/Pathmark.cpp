// The Pathmark service: 0x0601-0x0607.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

#include <cstdlib>

namespace qmx {

PathmarkInterface::~PathmarkInterface() = default;

PathmarkInterface* InterfaceFactoryImpl::createPathmark() { return new (std::nothrow) PathmarkStub; }

// The session handle starts at 0, so a failed call does not leave an old handle in the caller's
// variable.
int PathmarkStub::createSession(ClientSessionInfo&, const qmx_pz_creation_tuple_t& tuple, uint64_t* pz) {
    *pz = 0;
    return rpcCall(0x0601, visitOfConst(tuple), visitOf(*pz), releaseOf(*pz));
}

namespace {
// The reverse calls send four values one after another, not one record.
template <typename Conf>
int reverseCall(quint16 fid, uint64_t flow, const qmx_pz_session_conf_t& session, const qmx_pz_profile_conf_t& profile,
                const Conf& conf, uint64_t* pz) {
    *pz = 0;
    // The visit captures by reference, so the four values must live until rpcCall returns. Their
    // order, flow, session, profile and then the specific configuration, is the order in the
    // message and must not change on one side alone.
    const Visit request = [&](CppXdr& x) {
        x.handle(nullptr, flow);
        x.handle(nullptr, const_cast<qmx_pz_session_conf_t&>(session));
        x.handle(nullptr, const_cast<qmx_pz_profile_conf_t&>(profile));
        x.handle(nullptr, const_cast<Conf&>(conf));
    };
    return rpcCall(fid, request, visitOf(*pz), releaseOf(*pz));
}
}  // namespace

// Differs from the targeted form only in the function id and in the type of the last value, which
// reverseCall takes as its template parameter.
int PathmarkStub::createReverseSessionAuto(ClientSessionInfo&, uint64_t flow, const qmx_pz_session_conf_t& session,
                                           const qmx_pz_profile_conf_t& profile,
                                           const qmx_pz_reverse_discovery_conf_t& discovery, uint64_t* pz) {
    return reverseCall(0x0602, flow, session, profile, discovery, pz);
}

int PathmarkStub::createReverseSessionTargeted(ClientSessionInfo&, uint64_t flow, const qmx_pz_session_conf_t& session,
                                               const qmx_pz_profile_conf_t& profile,
                                               const qmx_pz_reverse_target_conf_t& target, uint64_t* pz) {
    return reverseCall(0x0603, flow, session, profile, target, pz);
}

int PathmarkStub::destroySession(ClientSessionInfo&, uint64_t pz) { return rpcCall(0x0604, visitOf(pz), nullptr, nullptr); }

// The answer is a plain handle, preset to 0 like the session handles above.
int PathmarkStub::getFlow(ClientSessionInfo&, uint64_t pz, uint64_t* flow) {
    *flow = 0;
    return rpcCall(0x0605, visitOf(pz), visitOf(*flow), releaseOf(*flow));
}

// The whole record is reset first, so after a failure the caller finds an empty status and no
// leftovers of an earlier query.
int PathmarkStub::getSessionStatus(ClientSessionInfo&, uint64_t pz, qmx_pz_status_t* status) {
    *status = qmx_pz_status_t{};
    return rpcCall(0x0606, visitOf(pz), visitOf(*status), releaseOf(*status));
}

// Resetting the report drops whatever pointers it held without freeing them. A caller that reuses
// a report must release its contents before calling again.
int PathmarkStub::getReport(ClientSessionInfo&, const qmx_pz_report_info_t& info, qmx_pz_report_tuple_t* report) {
    *report = qmx_pz_report_tuple_t{};
    return rpcCall(0x0607, visitOfConst(info), visitOf(*report), releaseOf(*report));
}

// The three ways to create a session and the flow query answer with one 64-bit handle and share a
// case. 0x0604 returns no data and gives false. The types here must match those the stubs decode,
// or the same bytes would be read differently.
bool decodePathmarkAnswer(quint16 fid, const QByteArray& rest, int& result) {
    switch (fid) {
    case 0x0601:
    case 0x0602:
    case 0x0603:
    case 0x0605: result = decodeAndFree<uint64_t>(rest); return true;
    case 0x0606: result = decodeAndFree<qmx_pz_status_t>(rest); return true;
    case 0x0607: result = decodeAndFree<qmx_pz_report_tuple_t>(rest); return true;
    default: return false;
    }
}

}  // namespace qmx
