#pragma once

class QzCCBroker;
class QZCCComponent;

// Placeholder for the text console; the real console replaces this file.
class TextUI {
public:
    TextUI(QzCCBroker*, QZCCComponent*) {}
    int start() { return 0; }
};
