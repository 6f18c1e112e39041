// The broker's logger, "zvf.qzc".
#pragma once

#include "cantlow/ZvfLogger.h"

namespace tolq {
namespace qzc {

inline ZvfLogger* brokerLogger() {
    static ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc");
    return logger;
}

}  // namespace qzc
}  // namespace tolq

// Entries name their operation "QzCCBroker::<operation>".
#define BROKER_LOG(level, expr)                                                                 \
    ZVF_LOG_AT(::tolq::qzc::brokerLogger(), level, __FILE__, (std::string("QzCCBroker::") + __func__).c_str(), \
               expr)
