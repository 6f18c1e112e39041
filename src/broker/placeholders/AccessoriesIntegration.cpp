/*
 * Keeps one process-wide object that sets up the accessory provider for a call-control manager and
 * tears it down again. Creation, lookup and release share one lock around the instance pointer,
 * and a later release allows a fresh instance.
 */
#include "AccessoriesIntegration.h"

std::mutex AccessoriesIntegration::lock_;

// The accessories manager for the broker's call-control manager, with the plug-ins
// registered for this product; the loader logs what it loaded.
AccessoriesIntegration::AccessoriesIntegration(mrw::CallControlManagerPtr manager, tolq::qzc::QzCCBroker* broker)
    : manager_(std::move(manager)), broker_(broker) {
    provider_ = zvf::accessory::AccessoryProvider::getInstance(manager_);
    provider_->setProduct(NORVEL_TOLQ);
    provider_->loadPluginsFromSystemDefault();
}

AccessoriesIntegration::~AccessoriesIntegration() {
    (void)broker_;
    // Drops this object's own reference before the provider's singleton is deleted.
    provider_.reset();
    zvf::accessory::AccessoryProvider::deleteInstance();
}
AccessoriesIntegration* AccessoriesIntegration::instance_ = nullptr;

AccessoriesIntegration* AccessoriesIntegration::getInstance(mrw::CallControlManagerPtr manager,
                                                           tolq::qzc::QzCCBroker* broker) {
    std::lock_guard<std::mutex> g(lock_);
    // Arguments count only for the call that creates the instance; construction, plug-in loading
    // included, runs under the lock.
    if (!instance_) instance_ = new AccessoriesIntegration(std::move(manager), broker);
    return instance_;
}

void AccessoriesIntegration::releaseInstance() {
    AccessoriesIntegration* gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        gone = instance_;
        instance_ = nullptr;
    }
    // Deleted outside the lock, so teardown does not block exists().
    delete gone;
}

bool AccessoriesIntegration::exists() {
    std::lock_guard<std::mutex> g(lock_);
    return instance_ != nullptr;
}
