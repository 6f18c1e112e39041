// The registration service: 0x0801-0x0805.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

RegistrationInterface::~RegistrationInterface() = default;

RegistrationInterface* InterfaceFactoryImpl::createRegistration() { return new (std::nothrow) RegistrationStub; }

bool decodeRegistrationAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
