// The service discovery: 0x0701-0x0706.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

ServiceDiscoveryInterface::~ServiceDiscoveryInterface() = default;

ServiceDiscoveryInterface* InterfaceFactoryImpl::createServiceDiscovery() { return new (std::nothrow) ServiceDiscoveryStub; }

// The list is overwritten, not freed, so contents from an earlier call must be released by the
// caller beforehand.
int ServiceDiscoveryStub::getBackends(ClientSessionInfo&, qmx_sd_backend_list_t* list) {
    *list = qmx_sd_backend_list_t{};
    return rpcCall(0x0701, nullptr, visitOf(*list), releaseOf(*list));
}

int ServiceDiscoveryStub::getServiceTypes(ClientSessionInfo&, qmx_string_list_t* types) {
    *types = qmx_string_list_t{};
    return rpcCall(0x0702, nullptr, visitOf(*types), releaseOf(*types));
}

int ServiceDiscoveryStub::discoverServiceTypes(ClientSessionInfo&, const char* domain, uint64_t* handle) {
    *handle = 0;
    // The visit needs a modifiable pointer variable to refer to, so the pointer is copied and its
    // const removed. The characters are not copied and still belong to the caller. The variable
    // must outlive the call, since the lambda holds a reference to it.
    char* text = const_cast<char*>(domain);
    return rpcCall(0x0706, [&text](CppXdr& x) { x.handle(nullptr, text); }, visitOf(*handle), releaseOf(*handle));
}

int ServiceDiscoveryStub::executeQuery(ClientSessionInfo&, const qmx_sd_query_impl_t& query) {
    return rpcCall(0x0703, visitOfConst(query), nullptr, nullptr);
}

// This handle is 32 bits wide, whereas discoverServiceTypes returns one of 64 bits. The width
// decides how the value is encoded, so the types must not be swapped.
int ServiceDiscoveryStub::cancelQuery(ClientSessionInfo&, uint32_t handle) {
    return rpcCall(0x0704, visitOfConst(handle), nullptr, nullptr);
}

// The folder name travels in the same record type that the test loader uses for its text.
int ServiceDiscoveryStub::setServiceTemplateDir(ClientSessionInfo&, const qmx_test_data_t& dir) {
    return rpcCall(0x0705, visitOfConst(dir), nullptr, nullptr);
}

// Ids of calls that return no data give false, as do foreign ids, with the one exception below.
bool decodeServiceDiscoveryAnswer(quint16 fid, const QByteArray& rest, int& result) {
    switch (fid) {
    case 0x0701: result = decodeAndFree<qmx_sd_backend_list_t>(rest); return true;
    case 0x0702: result = decodeAndFree<qmx_string_list_t>(rest); return true;
    case 0x0706: result = decodeAndFree<uint64_t>(rest); return true;
    // The service's log list travels on the tech interface; its answer is decoded here.
    case 0xfd04: result = decodeAndFree<qmx_log_info_list_t>(rest); return true;
    default:
        return false;
    }
}

}  // namespace qmx
