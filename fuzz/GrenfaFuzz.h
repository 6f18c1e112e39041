// What the fuzz targets over the media services library share.
#pragma once

#include "qmx/Logger.h"

namespace grenfafuzz {

// Most fuzz input is wrong and the library logs it: every logger stays silent.
inline void silenceLoggers() {
    static const bool once = [] {
        qmx::LoggerRepository::setConfigurator([](qmx::Logger&) {});
        return true;
    }();
    (void)once;
}

}  // namespace grenfafuzz
