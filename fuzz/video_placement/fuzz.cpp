// Feeds arbitrary placement texts to the placement receiver, over the three video
// windows on the in-memory window layer with the ids R7, P7 and O7 active.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VideoMaskThread.h"
#include "VideoWindowWin32.h"
#include "brimlet/IStream.h"
#include "devicemgr/StreamFactory.h"

namespace {

// Stands in for a connection: sends are accepted and dropped, and Receive returns non-zero without
// touching its output arguments. Placement texts reach the mask through deliver instead.
class NullStream final : public QzcCommunication::IStream {
public:
    void RegisterObserver(QzcCommunication::IStreamObserver*) override {}
    void UnregisterObserver(QzcCommunication::IStreamObserver*) override {}
    bool IsAvailable() override { return true; }
    int Send(const char*, int) override { return 0; }
    int Receive(char**, int*, int) override { return 6; }
};

class Factory : public devicemgr::StreamFactory {
public:
    int createStream(QzcCommunication::IStream** stream, const char*, int, bool, bool) override {
        *stream = new NullStream;
        return 0;
    }
    // The cast holds because createStream hands out nothing but NullStream objects; the caller
    // owns each one until it comes back here.
    void releaseStream(QzcCommunication::IStream* stream) override { delete static_cast<NullStream*>(stream); }
};

// Created once and kept for the whole process, so its state carries over from one input to the
// next.
VideoMaskThread* mask = nullptr;

// The length goes along with the pointer, so embedded zeros do not shorten the text.
void deliver(const std::string& text) { mask->OnStreamMessageReceived(nullptr, text.data(), static_cast<int>(text.size())); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Set before the first window is created, so that all three use the in-memory layer.
    setenv("TOLQ_WINDOWS", "memory", 1);
    // Static because the mask is given a pointer to it and outlives this function.
    static Factory factory;
    mask = new VideoMaskThread(&factory);
    VideoWindowWin32** slots[] = {&VideoWindowWin32::video_, &VideoWindowWin32::selView_,
                                  &VideoWindowWin32::optionPreview_};
    const char* names[] = {"Remote Video", "Local Video", "Option Preview"};
    const char* ids[] = {"R0", "P0", "O0"};
    for (int k = 0; k < 3; ++k) {
        *slots[k] = new VideoWindowWin32(k, nullptr, names[k]);
        (*slots[k])->startThread();
        mask->addWindow(ids[k], (*slots[k])->waitForHandle());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The windows were added as R0, P0 and O0. Activating the 7 ids before every input gives each
    // run the same start, even if an earlier text activated others.
    deliver("R7 Activate");
    deliver("P7 Activate");
    deliver("O7 Activate");
    deliver(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
