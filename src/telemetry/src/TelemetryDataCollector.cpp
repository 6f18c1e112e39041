/*
 * Turns platform facts into the protobuf records that a telemetry answer carries. Each collector
 * works in two steps that share its info_ member: collectData refills it through the platform
 * helpers, and getData copies it into a protobuf message and returns the bytes without asking the
 * platform again. collectData therefore has to run first; before that, getData gives a record of
 * empty values. The factory maps a type number to a new collector, which the caller must delete.
 */
#include "telemetry/TelemetryDataCollector.h"

#include "TelemetryDataMessage.pb.h"
#include "cantlow/ZvfLogger.h"

namespace tolq {
namespace qzc {

namespace {
ZvfLogger* const logger = ZvfLogger_getLogger("zvf.qzc.telemetry");
}

std::string toString(TelemetryDataType type) {
    switch (type) {
        case kSystemData: return "System Data";
        case kPlatformData: return "Platform Data";
        case kProductData: return "Product Data";
        // The type is a plain integer, not an enum, so values outside the three constants can
        // reach this switch.
        default: return "Unknown";
    }
}

SystemDataCollector::SystemDataCollector() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Creating SystemDataCollector...");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "SystemDataCollector has been created.");
}

void SystemDataCollector::collectData() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Collecting system data...");
    tolq::utilities::readOperatingSystemInfo(info_);
    ZVF_LOG(logger, ZVF_LOG_TRACE, "System data collected.");
}

std::string SystemDataCollector::getData() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Retreiving system data in binary format.");
    tolq::communication::TelemetrySystemData record;
    // Each field is set even when its value is empty, because the schema tracks presence: the
    // receiver then finds a field of length 0 instead of a missing one.
    record.set_type(info_.Type);
    record.set_name(info_.Name);
    record.set_distribution(info_.Distribution);
    record.set_version(info_.Version);
    return record.SerializeAsString();
}

PlatformDataCollector::PlatformDataCollector() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Creating PlatformDataCollector...");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "PlatformDataCollector has been created.");
}

void PlatformDataCollector::collectData() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Collecting platform data...");
    // info_ is reused between calls, so the helper has to overwrite facts that are no longer
    // available; otherwise the previous answer's value would be sent again.
    tolq::utilities::readProcessorAndMemory(info_);
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Platform data collected.");
}

std::string PlatformDataCollector::getData() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Retreiving platform data in binary format.");
    tolq::communication::TelemetryPlatformData record;
    record.set_cpu(info_.CPU);
    // Counted in whole gibibytes with the fraction dropped: 8388608 kilobytes is written as 8, and
    // 3670016 (3.5 GiB) as 3.
    record.set_physicalmemory(info_.PhysicalMemory);
    return record.SerializeAsString();
}

ProductDataCollector::ProductDataCollector() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Creating ProductDataCollector...");
    ZVF_LOG(logger, ZVF_LOG_TRACE, "ProductDataCollector has been created.");
}

void ProductDataCollector::collectData() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Collecting product data...");
    tolq::utilities::readProductInfo(info_);
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Product data collected.");
}

std::string ProductDataCollector::getData() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Retreiving product data in binary format.");
    tolq::communication::TelemetryProductData record;
    record.set_version(info_.Version);
    record.set_installationid(info_.InstallationID);
    return record.SerializeAsString();
}

TelemetryDataCollectorFactory::TelemetryDataCollectorFactory() {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Creating telemetry data collector factory...");
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Telemetry data collector factory has been created.");
}

TelemetryDataCollector* TelemetryDataCollectorFactory::createDataCollector(TelemetryDataType type) {
    ZVF_LOG(logger, ZVF_LOG_TRACE, "Creating data collector...");
    TelemetryDataCollector* collector = nullptr;
    switch (type) {
        case kSystemData: collector = new SystemDataCollector(); break;
        case kPlatformData: collector = new PlatformDataCollector(); break;
        case kProductData: collector = new ProductDataCollector(); break;
        // An unlisted type such as 0, 4 or -1 leaves the pointer null, which callers have to
        // check.
        default: break;
    }
    ZVF_LOG(logger, ZVF_LOG_DEBUG, "Data collector has been created.");
    return collector;
}

}  // namespace qzc
}  // namespace tolq
