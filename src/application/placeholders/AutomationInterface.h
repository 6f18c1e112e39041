#pragma once

class QzCCBroker;

// Placeholder for the automation port; the real port replaces this file.
class AutomationInterface {
public:
    explicit AutomationInterface(QzCCBroker*) {}
    int start() { return 0; }
};
