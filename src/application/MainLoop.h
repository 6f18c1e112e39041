#pragma once

namespace tolq {
namespace qzc {
class QzCCBroker;
}
}  // namespace tolq
using tolq::qzc::QzCCBroker;
class QZCCComponent;

class MainLoop {
public:
    // Creates the video window and, on request, the text console and the
    // automation port, then sleeps on the calling thread for ever.
    [[noreturn]] static void start(QzCCBroker* broker, QZCCComponent* component, int argc, char** argv);
};
