#pragma once

class QzCCBroker;

// Placeholder for the video window; the real window replaces this file.
class VideoWindow {
public:
    explicit VideoWindow(QzCCBroker*) {}
};
