#pragma once

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq
using tolq::qzc::QzCCBroker;

// Placeholder for the video window; the real window replaces this file.
class VideoWindow {
public:
    explicit VideoWindow(QzCCBroker*) {}
};
