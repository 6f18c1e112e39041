#pragma once

#include "brimlet/testing/StreamDouble.h"
#include "telemetry/TelemetryDataManager.h"

namespace telemetry_test {
using brimlet_test::StreamDouble;
using StreamBench = brimlet_test::StreamBench<tolq::qzc::TelemetryDataManager::StreamFunctions>;
}  // namespace telemetry_test
