// Lock order of the call-control stand-in, run under ThreadSanitizer: the engine's
// lock is always taken before a media control's own lock, never after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morrow/CallControl.h"
#include "morrow/Control.h"

using namespace mrw;

namespace {

struct NoSinks : RenderSinkFactory {
    bool isAvailable(void*) override { return false; }
    RenderSink* createRenderSink(void*, int) override { return nullptr; }
};

// What the broker does when it is built and destroyed (the render-sink factory
// set and cleared) beside what the control interface does with the engine's lock
// held (the capture device list): ThreadSanitizer reports an inversion at once.
TEST(MorrowLockOrder, RenderSinkFactoryAndDeviceListsKeepOneOrder) {
    CallControlManagerPtr manager = CallControlManager::create(false, nullptr);
    VideoControlPtr video = manager->getVideoControl();
    ASSERT_TRUE(video);
    NoSinks sinks;
    video->setRenderSinkFactory(&sinks);
    control::setVideoCaptureDevices(manager, {"Camera A", "Camera B"});
    video->setRenderSinkFactory(nullptr);
    control::setAudioDevices(manager, {"Mic"}, {"Speaker"});
    AudioControlPtr audio = manager->getAudioControl();
    ASSERT_TRUE(audio);
    EXPECT_TRUE(audio->setPlayoutDevice("Speaker"));
    EXPECT_TRUE(video->setCaptureDevice("Camera B"));
    EXPECT_EQ("Camera B", video->getCaptureDevice());
}

}  // namespace
