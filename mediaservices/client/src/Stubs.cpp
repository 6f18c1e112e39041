// The service stubs: each operation is one RPC over the shared endpoint.
#include "qmx/QmxClient.h"

#include "qmx/HappensBefore.h"
#include "qmx/CppXdr.h"
#include "qmx/Logger.h"

#include "StubSupport.h"

#include <functional>
#include <memory>

namespace qmx {

// Serves live replies and decodeStubAnswer alike. Empty input is a success that leaves the output
// as the caller prepared it, which is why the output is zeroed beforehand.
int decodeAnswer(const QByteArray& rest, const Visit& answer, const Visit& release) {
    if (rest.isEmpty()) return QMX_OK;
    try {
        CppXdrReader reader(rest, false);
        answer(reader);
    } catch (const CppXdr::CppXdrError&) {
        // The reader may have allocated some fields before it threw. The release visitor walks the
        // same record; fields not reached are still null from the zeroing.
        CppXdrDtor dtor;
        release(dtor);
        return QMX_ERR_FAILED;
    }
    return QMX_OK;
}

// One RPC: request values encoded in order, then the answer's code, then the
// answer values decoded into zeroed storage. release undoes a partial decode.
int rpcCall(quint16 fid, const Visit& request, const Visit& answer, const Visit& release) {
    // The shared pointer keeps this endpoint alive until the reply has been read, even if the
    // shared one is replaced meanwhile.
    QSharedPointer<BaseRpc> rpc = Rpc::get();
    if (!rpc) return QMX_ERR_CONNECTION_LOST;
    QByteArray payload;
    if (request) {
        try {
            CppXdrWriter writer;
            request(writer);
            payload = writer.getOutput();
        } catch (const CppXdr::CppXdrError&) {
            payload.clear();
        }
        // Empty bytes stand for a failed encode. An operation without request values must
        // therefore pass a null request, since a visitor that writes nothing is refused as well.
        if (payload.isEmpty()) return QMX_ERR_INVALID_PARAMETER;
    }
    // sendMsg fills in the id that ties the wait and the reply to this request.
    quint16 tid = 0;
    int r = rpc->sendMsg(fid, payload, tid, BaseRpc::Sync);
    if (r < 0) return r;
    r = rpc->waitForReply(tid);
    if (r < 0) return r;
    std::unique_ptr<RpcMsg> reply(rpc->getReply(tid));
    if (!reply) return QMX_ERR_FAILED;
    // Without an answer visitor the code is returned as it is; with one, a code of zero or more
    // gives way to the decode result. A code of 1 thus comes back as 1 from checkVersion but as 0
    // from getServerVersion.
    const int code = reply->getRpcError();
    if (!answer) return code;
    if (code < 0) return code;
    if (reply->getLength() == 0) return QMX_OK;
    // The reply outlives the decode: its bytes are read in place, through one
    // raw-data array per thread that setRawData points anew without allocating.
    static thread_local QByteArray raw;
    raw.setRawData(reinterpret_cast<const char*>(reply->getPayload()), reply->getLength());
    const int decoded = decodeAnswer(raw, answer, release);
    raw.setRawData(nullptr, 0);  // the reply goes: nothing points at it
    return decoded;
}

TechInterface::~TechInterface() = default;
EventManagementInterface::~EventManagementInterface() = default;
InterfaceFactory::~InterfaceFactory() = default;

int TechStub::getServerVersion(ClientSessionInfo&, qmx_version_t* version) {
    *version = qmx_version_t{};
    return rpcCall(0x0301, nullptr, visitOf(*version), releaseOf(*version));
}

int TechStub::checkVersion(ClientSessionInfo&, const qmx_version_t& version) {
    return rpcCall(0x0302, visitOfConst(version), nullptr, nullptr);
}

int TechStub::getProtocols(ClientSessionInfo&, qmx_proto_list_t* protos) {
    return rpcCall(0xfd05, nullptr, visitOf(*protos), releaseOf(*protos));
}

// The service may take long to switch a protocol.
int TechStub::setProtocolStatus(ClientSessionInfo&, const qmx_proto_set_status_params_t& p) {
    // Must be a named object: it restores the old timeout at the end of the scope, after the call,
    // whereas a temporary would restore it before the call started.
    LongCallTimeout longCall(10000);
    return rpcCall(0xfd06, visitOfConst(p), nullptr, nullptr);
}

int TechStub::setAppId(ClientSessionInfo&, const qmx_set_app_id_params_t& p) {
    return rpcCall(0xfd07, visitOfConst(p), nullptr, nullptr);
}

int TechStub::setClientAttributes(ClientSessionInfo&, const qmx_set_client_attributes_t& a) {
    return rpcCall(0xfd08, visitOfConst(a), nullptr, nullptr);
}

int TechStub::getClientAttributes(ClientSessionInfo&, qmx_client_attr_t* attr) {
    *attr = qmx_client_attr_t{};
    return rpcCall(0xfd09, nullptr, visitOf(*attr), releaseOf(*attr));
}

int EventManagmentStub::subscribe(ClientSessionInfo&, const qmx_event_subscription_list_t& list) {
    return rpcCall(0xfd01, visitOfConst(list), nullptr, nullptr);
}

int EventManagmentStub::unsubscribe(ClientSessionInfo&) {
    QSharedPointer<BaseRpc> rpc = Rpc::get();
    if (!rpc) return QMX_ERR_CONNECTION_LOST;
    return rpc->callSync(0xfd02);
}

// Decodes an answer without any RPC and frees the result. The ids must match those the stubs send:
// a getter whose id is not listed here or claimed by a family falls through to success with its
// bytes unread.
int decodeStubAnswer(quint16 fid, const QByteArray& rest) {
    if (fid == 0x0301) return decodeAndFree<qmx_version_t>(rest);
    if (fid == 0xfd05) return decodeAndFree<qmx_proto_list_t>(rest);
    if (fid == 0xfd09) return decodeAndFree<qmx_client_attr_t>(rest);
    int r = QMX_OK;
    typedef bool (*Family)(quint16, const QByteArray&, int&);
    static const Family families[] = {decodeNeighborAnswer,   decodeLocationAnswer,     decodeSessionAnswer,
                                      decodeMonitoringAnswer, decodePathmarkAnswer,     decodeServiceDiscoveryAnswer,
                                      decodeRegistrationAnswer, decodeMetadataAnswer, decodeThresholdAnswer};
    // The first family that claims the id ends the search, and r then holds its decode result.
    for (Family f : families)
        if (f(fid, rest, r)) return r;
    return QMX_OK;  // a code-only answer: the rest is not read
}

TechInterface* InterfaceFactoryImpl::createTech() { return new (std::nothrow) TechStub; }
EventManagementInterface* InterfaceFactoryImpl::createEventManagement() { return new (std::nothrow) EventManagmentStub; }

InterfaceFactoryImpl& InterfaceFactoryImpl::instance() {
    static InterfaceFactoryImpl factory;
    return factory;
}

namespace {
// Guards the count and the saved value, and is held while the endpoint's timeout changes so that
// the three stay in step.
QMutex longCallMutex;
int longCalls = 0;
quint64 savedTimeout = 0;
}  // namespace

// Only the first of overlapping objects sets the timeout. If one asks for 10000 and a second for
// 20000 while the first lives, 10000 stays in force.
LongCallTimeout::LongCallTimeout(quint64 ms) {
    MutexLocker lock(&longCallMutex);
    if (longCalls++ == 0) {
        QSharedPointer<BaseRpc> rpc = Rpc::get();
        if (rpc) savedTimeout = rpc->setTimeoutMs(ms);
    }
}

LongCallTimeout::~LongCallTimeout() {
    MutexLocker lock(&longCallMutex);
    // The last object out restores the timeout: with two alive the count goes 2, 1, 0 and only the
    // step to 0 acts. A saved value of 0 means there is nothing to restore.
    if (--longCalls == 0 && savedTimeout) {
        QSharedPointer<BaseRpc> rpc = Rpc::get();
        if (rpc) rpc->setTimeoutMs(savedTimeout);
        savedTimeout = 0;
    }
}

// The target is overwritten without a release, so it must own nothing and must not be the source.
int copyNotification(const qmx_event_notification_t& from, qmx_event_notification_t& to) {
    to = qmx_event_notification_t{};
    try {
        CppXdrWriter writer;
        writer.handle(nullptr, const_cast<qmx_event_notification_t&>(from));
        CppXdrReader reader(writer.getOutput(), false);
        reader.handle(nullptr, to);
    } catch (const CppXdr::CppXdrError&) {
        releaseNotification(to);
        return QMX_ERR_FAILED;
    }
    return QMX_OK;
}

// Clearing after the release leaves null pointers, so releasing the same notification twice frees
// nothing twice.
void releaseNotification(qmx_event_notification_t& n) {
    CppXdrDtor dtor;
    dtor.handle(nullptr, n);
    n = qmx_event_notification_t{};
}

}  // namespace qmx
