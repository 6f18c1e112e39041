#pragma once

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq
using tolq::qzc::QzCCBroker;
class QZCCComponent;

// Placeholder for the text console; the real console replaces this file.
class TextUI {
public:
    TextUI(QzCCBroker*, QZCCComponent*) {}
    int start() { return 0; }
};
