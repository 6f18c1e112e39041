// Placeholder for the accessories integration, to be replaced by the real class:
// the process-wide instance exists between getInstance and the broker's delete;
// while it exists it holds the accessories manager with the headset plug-ins
// registered for this product.
#pragma once

#include <mutex>

#include "fennick/AccessoryProvider.h"
#include "morrow/CallControl.h"

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq

class AccessoriesIntegration {
public:
    static AccessoriesIntegration* getInstance(mrw::CallControlManagerPtr manager, tolq::qzc::QzCCBroker* broker);
    // Deletes the instance, if any, and clears it.
    static void releaseInstance();
    static bool exists();
    virtual ~AccessoriesIntegration();
    // The broker the real class reports to.
    tolq::qzc::QzCCBroker* broker() const { return broker_; }

private:
    AccessoriesIntegration(mrw::CallControlManagerPtr manager, tolq::qzc::QzCCBroker* broker);
    static std::mutex lock_;
    static AccessoriesIntegration* instance_;
    mrw::CallControlManagerPtr manager_;
    tolq::qzc::QzCCBroker* broker_;
    std::shared_ptr<zvf::accessory::AccessoryProvider> provider_;
};
