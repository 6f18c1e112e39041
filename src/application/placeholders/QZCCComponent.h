#pragma once

class QzCCBroker;

// Placeholder for the hosted-client endpoint; the real endpoint replaces this file.
class QZCCComponent {
public:
    explicit QZCCComponent(QzCCBroker*) {}
};
