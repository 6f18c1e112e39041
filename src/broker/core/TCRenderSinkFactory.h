// The factory through which the call-control library makes a renderer for each
// video window it draws into. The library owns what it gets.
#pragma once

#include "morrow/Interfaces.h"

class TCRenderSinkFactory : public mrw::RenderSinkFactory {
public:
    ~TCRenderSinkFactory() override {}
    mrw::RenderSink* createRenderSink(void* windowHandle, int streamKind) override;
    bool isAvailable(void* windowHandle) override { return true; }
};
