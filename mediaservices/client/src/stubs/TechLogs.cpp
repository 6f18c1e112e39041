// The tech operations of the test loader and of the service's own loggers:
// 0xff01, 0xfd03, 0xfd04.
#include "qmx/QmxClient.h"

#include "../StubSupport.h"

namespace qmx {

int TechStub::loadTest(ClientSessionInfo&, const qmx_test_data_t& data) {
    return rpcCall(0xff01, visitOfConst(data), nullptr, nullptr);
}

int TechStub::setLoggerConfig(ClientSessionInfo&, const qmx_logger_config_t& c) {
    return rpcCall(0xfd03, visitOfConst(c), nullptr, nullptr);
}

int TechStub::getLogInfo(ClientSessionInfo&, qmx_log_info_list_t* logs) {
    *logs = qmx_log_info_list_t{};
    return rpcCall(0xfd04, nullptr, visitOf(*logs), releaseOf(*logs));
}

}  // namespace qmx
