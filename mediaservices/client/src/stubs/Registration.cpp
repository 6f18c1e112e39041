// The registration service: 0x0801-0x0805.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

RegistrationInterface::~RegistrationInterface() = default;

RegistrationInterface* InterfaceFactoryImpl::createRegistration() { return new (std::nothrow) RegistrationStub; }

// Success means that the service took the request; this call brings back no further data, so the
// answer and release visits are null.
int RegistrationStub::request(ClientSessionInfo&, const qmx_reg_request_attr_impl_t& req) {
    return rpcCall(0x0801, visitOfConst(req), nullptr, nullptr);
}

int RegistrationStub::cancel(ClientSessionInfo&, const qmx_reg_cancel_attr_t& attr) {
    return rpcCall(0x0802, visitOfConst(attr), nullptr, nullptr);
}

// Takes the bare handle, where cancel sends a whole record.
int RegistrationStub::clientClose(ClientSessionInfo&, uint64_t handle) {
    return rpcCall(0x0803, visitOf(handle), nullptr, nullptr);
}

int RegistrationStub::respond(ClientSessionInfo&, const qmx_reg_response_attr_t& attr) {
    return rpcCall(0x0804, visitOfConst(attr), nullptr, nullptr);
}

int RegistrationStub::serverClose(ClientSessionInfo&, uint64_t handle) {
    return rpcCall(0x0805, visitOf(handle), nullptr, nullptr);
}

// Every registration call answers with its result code only.
bool decodeRegistrationAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    // The ids of this service are contiguous, so a range check replaces the switch used by the
    // other stubs: 0x0805 is accepted, 0x0806 is not and leaves result as it was.
    if (fid < 0x0801 || fid > 0x0805) return false;
    result = QMX_OK;
    return true;
}

}  // namespace qmx
