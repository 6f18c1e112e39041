// The session and flow service: 0x0401-0x040d.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

namespace {

// Answers that own nothing have nothing to release.
const Visit nothing = [](CppXdr&) {};

// Serves both directions: in a request it writes the handle, in an answer it fills it. It holds a
// reference, so the variable must live until the call is over.
Visit handleOf(uint64_t& h) {
    return [&h](CppXdr& x) { x.handle(nullptr, h); };
}

// The creation values are no record of their own but six values in a row. This order is the
// message layout, and moving a line would make the service read one value as another.
void visitCreation(CppXdr& x, FlowCreationValues& v) {
    x.handle(nullptr, v.session);
    x.handle(nullptr, v.local);
    x.handle(nullptr, v.remote);
    x.handle(nullptr, v.protocol);
    x.handle(nullptr, v.attr);
    x.handle(nullptr, v.flow);
}

// Shared by getFiveTuple and decodeSessionAnswer, so that both read the fields in the same order.
void visitTuple(CppXdr& x, FiveTuple& t) {
    x.handle(nullptr, t.local);
    x.handle(nullptr, t.remote);
    x.handle(nullptr, t.protocol);
}

// A handle followed by a record.
template <typename T>
Visit handleAndRecord(uint64_t& h, const T& record) {
    // Both captures are references: handle and record must outlive the visit, as the parameters of
    // the calling methods do. The handle comes first in the message.
    return [&h, &record](CppXdr& x) {
        x.handle(nullptr, h);
        x.handle(nullptr, const_cast<T&>(record));
    };
}

}  // namespace

SessionInterface::~SessionInterface() = default;

// A handle is written whatever the answer: an answer without one gives 0.
int SessionStub::createSession(ClientSessionInfo&, const qmx_session_attr_t& attr, uint64_t* session) {
    *session = 0;
    return rpcCall(0x0401, visitOfConst(attr), handleOf(*session), nothing);
}

int SessionStub::destroySession(ClientSessionInfo&, uint64_t session) {
    return rpcCall(0x0402, handleOf(session), nullptr, nullptr);
}

int SessionStub::setSessionAttr(ClientSessionInfo&, uint64_t session, const qmx_session_attr_t& attr) {
    return rpcCall(0x040c, handleAndRecord(session, attr), nullptr, nullptr);
}

// Attributes may hold allocated data, so this uses releaseOf where the calls that return a bare
// handle use the empty visit.
int SessionStub::getSessionAttr(ClientSessionInfo&, uint64_t session, qmx_session_attr_t* attr) {
    return rpcCall(0x040d, handleOf(session), visitOf(*attr), releaseOf(*attr));
}

int SessionStub::startSession(ClientSessionInfo&, uint64_t session) {
    return rpcCall(0x0403, handleOf(session), nullptr, nullptr);
}

int SessionStub::endSession(ClientSessionInfo&, uint64_t session) {
    return rpcCall(0x0404, handleOf(session), nullptr, nullptr);
}

// The flows come back as a list that the caller has to release after use.
int SessionStub::getFlows(ClientSessionInfo&, uint64_t session, qmx_flow_list_t* flows) {
    return rpcCall(0x0405, handleOf(session), visitOf(*flows), releaseOf(*flows));
}

int SessionStub::createFlow(ClientSessionInfo&, const FlowCreationValues& values, uint64_t* flow) {
    // The const is removed only because the visit takes modifiable references; as a request the
    // values are read, not changed.
    FlowCreationValues& v = const_cast<FlowCreationValues&>(values);
    *flow = 0;
    return rpcCall(0x0406, [&v](CppXdr& x) { visitCreation(x, v); }, handleOf(*flow), nothing);
}

int SessionStub::destroyFlow(ClientSessionInfo&, uint64_t flow) {
    return rpcCall(0x0407, handleOf(flow), nullptr, nullptr);
}

// Here one handle goes out and another comes back, both through handleOf; the result is preset to
// 0.
int SessionStub::getFlowSession(ClientSessionInfo&, uint64_t flow, uint64_t* session) {
    *session = 0;
    return rpcCall(0x0408, handleOf(flow), handleOf(*session), nothing);
}

// The tuple is not cleared beforehand, so its contents are meaningful only if the call succeeds.
int SessionStub::getFiveTuple(ClientSessionInfo&, uint64_t flow, FiveTuple* tuple) {
    return rpcCall(0x0409, handleOf(flow), [tuple](CppXdr& x) { visitTuple(x, *tuple); }, nothing);
}

int SessionStub::setFlowAttr(ClientSessionInfo&, uint64_t flow, const qmx_flow_attr_t& attr) {
    return rpcCall(0x040a, handleAndRecord(flow, attr), nullptr, nullptr);
}

int SessionStub::getFlowAttr(ClientSessionInfo&, uint64_t flow, qmx_flow_attr_t* attr) {
    return rpcCall(0x040b, handleOf(flow), visitOf(*attr), releaseOf(*attr));
}

SessionInterface* InterfaceFactoryImpl::createSession() { return new (std::nothrow) SessionStub; }

// Three calls answer with a single handle and share a case. Calls without answer data, such as
// starting or destroying a session, fall to the default and give false.
bool decodeSessionAnswer(quint16 fid, const QByteArray& rest, int& result) {
    switch (fid) {
    case 0x0401:
    case 0x0406:
    case 0x0408:
        result = decodeAndFree<uint64_t>(rest);
        return true;
    case 0x0405:
        result = decodeAndFree<qmx_flow_list_t>(rest);
        return true;
    // The tuple has no decodeAndFree form here, so a local one is filled through visitTuple. The
    // empty release fits because the tuple owns nothing, and the values are dropped once result is
    // known.
    case 0x0409: {
        FiveTuple t{};
        result = decodeAnswer(rest, [&t](CppXdr& x) { visitTuple(x, t); }, nothing);
        return true;
    }
    case 0x040b:
        result = decodeAndFree<qmx_flow_attr_t>(rest);
        return true;
    case 0x040d:
        result = decodeAndFree<qmx_session_attr_t>(rest);
        return true;
    default:
        return false;
    }
}

}  // namespace qmx
