/*
 * Registers the object with the device manager for its lifetime; a non-null manager must outlive
 * it.
 */
#include "SoundsAndAlerts.h"

#include "devicemgr/DeviceManager.h"

SoundsAndAlerts::SoundsAndAlerts(std::shared_ptr<dqv::PcmPlayer>, DeviceManager* deviceManager)
    : deviceManager_(deviceManager) {
    if (deviceManager_) deviceManager_->setSoundsAndAlerts(this);
}

SoundsAndAlerts::~SoundsAndAlerts() {
    if (deviceManager_) deviceManager_->setSoundsAndAlerts(nullptr);
}
