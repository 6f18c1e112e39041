// The session and flow service: 0x0401-0x040d.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

SessionInterface::~SessionInterface() = default;

SessionInterface* InterfaceFactoryImpl::createSession() { return new (std::nothrow) SessionStub; }

bool decodeSessionAnswer(quint16 fid, const QByteArray& rest, int& result) {
    (void)rest;
    (void)result;
    switch (fid) {
    default:
        return false;
    }
}

}  // namespace qmx
