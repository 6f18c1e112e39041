// Placeholder for the accessories integration, to be replaced by the real class:
// the process-wide instance exists between getInstance and the broker's delete,
// and does nothing else.
#pragma once

#include <mutex>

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
    virtual ~AccessoriesIntegration() {}
    // The broker the real class reports to.
    tolq::qzc::QzCCBroker* broker() const { return broker_; }

private:
    AccessoriesIntegration(mrw::CallControlManagerPtr manager, tolq::qzc::QzCCBroker* broker)
        : manager_(std::move(manager)), broker_(broker) {}
    static std::mutex lock_;
    static AccessoriesIntegration* instance_;
    mrw::CallControlManagerPtr manager_;
    tolq::qzc::QzCCBroker* broker_;
};
