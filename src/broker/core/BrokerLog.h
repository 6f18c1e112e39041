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
