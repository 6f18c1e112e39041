// Placeholder for the telemetry collectors, to be replaced by the real class:
// the broker only constructs and destroys it.
#pragma once

namespace tolq {
namespace qzc {

class TelemetryDataManager {
public:
    TelemetryDataManager() {}
};

}  // namespace qzc
}  // namespace tolq
