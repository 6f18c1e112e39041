// Placeholder for the video renderer, to be replaced by the real class: it keeps
// its window handle and draws nothing.
#pragma once

#include "morrow/Interfaces.h"

class TCRenderSink : public mrw::RenderSink {
public:
    explicit TCRenderSink(void* windowHandle) : windowHandle_(windowHandle) {}
    void render(std::shared_ptr<mrw::VideoFrameDescription>, std::shared_ptr<mrw::VideoFrameBuffer>) override {}
    void* getWindowHandle() const { return windowHandle_; }

private:
    void* windowHandle_;
};
