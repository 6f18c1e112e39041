#include "AccessoriesIntegration.h"

std::mutex AccessoriesIntegration::lock_;
AccessoriesIntegration* AccessoriesIntegration::instance_ = nullptr;

AccessoriesIntegration* AccessoriesIntegration::getInstance(mrw::CallControlManagerPtr manager,
                                                           tolq::qzc::QzCCBroker* broker) {
    std::lock_guard<std::mutex> g(lock_);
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
    delete gone;
}

bool AccessoriesIntegration::exists() {
    std::lock_guard<std::mutex> g(lock_);
    return instance_ != nullptr;
}
