// The vendor runtime's records as the plug-in's bridge receives them: call-state,
// dial and attachment records with arbitrary contents (unterminated texts, any
// codes and call numbers), then the queued events' device texts parsed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Plugin.h"
#include "TarnbyProxy.h"
#include "Text.h"

using namespace harnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static safeQueue<EventPtr> queue;
    static QrnTorlixTarnbyProxy* proxy = [] {
        auto* p = QrnTorlixTarnbyProxy::getInstance();
        p->connectToTarnby(&queue);  // no runtime here: the queue is kept, nothing loaded
        return p;
    }();
    if (size < 1) return 0;
    uint8_t kind = data[0] % 4;
    ++data;
    --size;
    switch (kind) {
    case 0:
    case 1: {
        auto rec = std::make_unique<tarnby::CallStateRecord>();
        std::memset(rec.get(), 0, sizeof *rec);
        std::memcpy(rec.get(), data, std::min(size, sizeof *rec));
        if (kind == 0)
            proxy->OnCallStateChanged(rec.get());
        else
            QrnTorlixTarnbyProxy::SessionManagerEvents(proxy).OnCallStateChanged(rec.get());
        break;
    }
    case 2: {
        auto rec = std::make_unique<tarnby::DialRecord>();
        std::memset(rec.get(), 0, sizeof *rec);
        std::memcpy(rec.get(), data, std::min(size, sizeof *rec));
        proxy->onDialRequest(rec.get());
        break;
    }
    case 3: {
        tarnby::AttachmentRecord rec{};
        std::memcpy(&rec, data, std::min(size, sizeof rec));
        if (rec.state != tarnby::kAttached)  // attaching needs a session; without one it only logs
            QrnTorlixTarnbyProxy::SessionManagerEvents(proxy).onAttachmentChanged(&rec);
        break;
    }
    }
    while (queue.size() > 0) {
        EventPtr e = queue.waitAndPop();
        parseDevicePath(e->device, "VID_2E4A&");
        productIdOf(e->device);
        widenText(e->secondText);
    }
    return 0;
}
