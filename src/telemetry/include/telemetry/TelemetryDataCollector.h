// Collectors that describe the thin client for the hosted client's telemetry
// requests: each reads one record of platform facts afresh and turns it into
// its serialised telemetry record.
#pragma once

#include "utilities/PlatformHelpers.h"

#include <cstdint>
#include <string>

namespace tolq {
namespace qzc {

// Names a collector; not the field number it lands in.
typedef int32_t TelemetryDataType;
constexpr TelemetryDataType kSystemData = 1;
constexpr TelemetryDataType kPlatformData = 2;
constexpr TelemetryDataType kProductData = 3;

// "System Data", "Platform Data", "Product Data" or "Unknown".
std::string toString(TelemetryDataType type);

class TelemetryDataCollector {
public:
    virtual void collectData() = 0;
    // The serialised record, built from what the last collectData read.
    virtual std::string getData() = 0;
    virtual ~TelemetryDataCollector() {}
};

class SystemDataCollector : public TelemetryDataCollector {
public:
    SystemDataCollector();
    void collectData() override;
    std::string getData() override;

private:
    tolq::utilities::OperatingSystemInfo info_;
};

class PlatformDataCollector : public TelemetryDataCollector {
public:
    PlatformDataCollector();
    void collectData() override;
    std::string getData() override;

private:
    tolq::utilities::PlatformInfo info_;
};

class ProductDataCollector : public TelemetryDataCollector {
public:
    ProductDataCollector();
    void collectData() override;
    std::string getData() override;

private:
    tolq::utilities::ProductInfo info_;
};

class TelemetryDataCollectorFactory {
public:
    TelemetryDataCollectorFactory();
    // A new collector owned by the caller; null for an unknown type.
    TelemetryDataCollector* createDataCollector(TelemetryDataType type);
};

}  // namespace qzc
}  // namespace tolq
