#pragma once

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq
using tolq::qzc::QzCCBroker;

// Placeholder for the automation port; the real port replaces this file.
class AutomationInterface {
public:
    explicit AutomationInterface(QzCCBroker*) {}
    int start() { return 0; }
};
