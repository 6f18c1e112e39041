// Test pictures of the call's video: sizes per format, bottom-up rows, movement.
#include <gtest/gtest.h>

#include <atomic>

#include "morrow/CallControl.h"
#include "morrow/Control.h"
#include "morrow/VideoSource.h"

using namespace mrw;

namespace {

TEST(VideoSource, PatternSizesFollowTheFormat) {
    struct Case {
        int format, w, h;
        size_t bytes;
    };
    // Format 1 adds two quarter planes with halves rounded up: 33x25 gives 825 + 2 * 17 * 13 =
    // 1267 bytes. Format 3 pads rows to a multiple of four: 33 * 3 = 99 becomes 100, while 640 * 3
    // = 1920 needs nothing. A zero width gives an empty buffer.
    const Case cases[] = {{1, 640, 480, 640 * 480 * 3 / 2}, {1, 33, 25, 33 * 25 + 2 * 17 * 13},
                          {3, 33, 24, 100 * 24},            {3, 640, 480, 640 * 3 * 480},
                          {2, 8, 8, 8 * 8 * 4},             {1, 0, 8, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.bytes, control::testPattern(c.format, c.w, c.h, 0).size()) << c.format << " " << c.w;
}

TEST(VideoSource, BlockMovesAndRowsAreBottomUp) {
    auto a = control::testPattern(3, 64, 48, 0);
    // Only the last argument differs from the first picture, so any difference comes from it.
    auto b = control::testPattern(3, 64, 48, 3);
    EXPECT_NE(a, b);
    // The first bar (white-ish) is at the top: the last row of the buffer.
    const size_t stride = 64 * 3;
    // 64 * 3 = 192 needs no row padding, so the last of the 48 rows starts at 47 * 192 = 9024.
    EXPECT_EQ(235, a[47 * stride + 2]);
    EXPECT_EQ(235, a[47 * stride + 1]);
    // The grey ramp lies at the bottom: the first rows, dark at the left.
    EXPECT_LT(a[2], 40);
}

TEST(VideoSource, SourceNeedsAKnownCallAndSaneValues) {
    CallControlManagerPtr manager = CallControlManager::create(false, std::shared_ptr<MediaProvider>());
    EXPECT_FALSE(control::startVideoPattern(manager, "1", 1, 640, 480, 15, 10));  // no such call
    EXPECT_FALSE(control::startVideoPattern(manager, "1", 1, 0, 480, 15, 10));
    EXPECT_FALSE(control::startVideoPattern(manager, "1", 1, 640, 480, 0, 10));
    // A null manager has to be refused, not dereferenced.
    EXPECT_FALSE(control::startVideoPattern(nullptr, "1", 1, 640, 480, 15, 10));
}

TEST(VideoSource, PreviewWindowsShowTheCameraThroughTheirOwnSinks) {
    CallControlManagerPtr manager = CallControlManager::create(false, std::shared_ptr<MediaProvider>());
    struct Sink : RenderSink {
        // Counts into the factory's counter, so the test needs no pointer to the sink itself.
        explicit Sink(std::atomic<int>* f) : frames(f) {}
        void render(std::shared_ptr<VideoFrameDescription> d, std::shared_ptr<VideoFrameBuffer> b) override {
            // Counts a frame only in the delivered format and size: 40 * 3 = 120 bytes a row, 30
            // rows, 3600 bytes.
            if (d->getPixelFormat() == 3 && b->getSize() == 40u * 3 * 30) ++*frames;
        }
        std::atomic<int>* frames;
    };
    struct Factory : RenderSinkFactory {
        std::atomic<int> frames{0}, made{0};
        RenderSink* createRenderSink(void*, int) override {
            ++made;
            return new Sink(&frames);
        }
        bool isAvailable(void*) override { return true; }
    } factory;
    VideoControlPtr video = manager->getVideoControl();
    ASSERT_TRUE(video);
    EXPECT_EQ(0, control::deliverPreviewFrame(manager, 3, 40, 30));  // no preview yet
    video->setRenderSinkFactory(&factory);
    // Only the address matters: it stands in for a window handle, and the removal must pass the
    // same one.
    int window = 0;
    ASSERT_TRUE(video->addPreviewWindow(&window, nullptr));
    EXPECT_EQ(1, factory.made.load());
    EXPECT_EQ(1, control::deliverPreviewFrame(manager, 3, 40, 30));
    // The sink's count is read only after this wait.
    ASSERT_TRUE(control::waitForEvents(manager));
    EXPECT_EQ(1, factory.frames.load());
    ASSERT_TRUE(video->removePreviewWindow(&window));
    EXPECT_EQ(0, control::deliverPreviewFrame(manager, 3, 40, 30));
    // The factory is a local declared after the manager and so destroyed before it; this takes
    // back the raw pointer first.
    video->setRenderSinkFactory(nullptr);
}

}  // namespace
