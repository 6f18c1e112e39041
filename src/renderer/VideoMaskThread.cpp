/*
 * Takes placement texts from a message stream and turns them into calls on the video windows. A
 * text holds a window id and then commands with their numbers, such as "R7 Position 100 50 Show".
 * The constructor subscribes to the stream, and OnStreamMessageReceived parses each message and
 * carries it out. The window is looked up once per message by findWindow, which accepts just the
 * id last activated for its first letter. lock_ guards the window map and the active ids and is
 * held while the commands run, so addWindow and removeWindow wait for them.
 */
#include "VideoMaskThread.h"

#include <climits>
#include <cstdint>
#include <sstream>

#include "RendererLog.h"
#include "devicemgr/BrimletStreamFactory.h"
#include "windows/VideoWindowWin32.h"

using renderer::handleText;
using renderer::logger;

namespace {

bool fitsInt(std::int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

}  // namespace

VideoMaskThread::VideoMaskThread(devicemgr::StreamFactory* streams) : streams_(streams) {
    if (!streams_) {
        ownStreams_.reset(new devicemgr::BrimletStreamFactory());
        streams_ = ownStreams_.get();
    }
    QzcCommunication::IStream* stream = nullptr;
    int rc = streams_->createStream(&stream, "TorlixVideoWndInfo", QzcCommunication::STREAM_RECEIVE, false, true);
    if (rc != 0 || !stream) {
        ZVF_LOG(logger(), ZVF_LOG_ERROR, "Could no create communications stream. Error #" << rc);
        return;
    }
    stream_ = stream;
    // Registered last, when stream_ is set. If creating the stream failed, stream_ stays null and
    // the destructor has nothing to undo.
    stream_->RegisterObserver(this);
}

VideoMaskThread::~VideoMaskThread() {
    if (stream_) {
        // Unregister before the release, while the stream is still held. A factory passed in must
        // outlive this object, because it is used here.
        stream_->UnregisterObserver(this);
        streams_->releaseStream(stream_);
        stream_ = nullptr;
    }
}

void VideoMaskThread::OnStreamStateChange(QzcCommunication::IStream*, bool) {}

void VideoMaskThread::addWindow(const std::string& id, HWND handle) {
    zvf::ScopedLock g(lock_);
    windows_[id] = handle;
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "addWindow: " << id << " WindowId: " << handleText(handle));
}

void VideoMaskThread::removeWindow(const std::string& id) {
    zvf::ScopedLock g(lock_);
    windows_.erase(id);
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "removeWindow: " << id);
}

// Ids change with each activation but the map keys do not: "R7" is looked up as "R0", and only
// while activeR_ is "R7". An empty id can equal an active id that was never set, but its key is
// then empty too and normally finds nothing.
VideoMaskThread::HWND VideoMaskThread::findWindow(const std::string& windowId) {
    std::string key;
    if (!windowId.empty()) {
        if (windowId[0] == 'P') key = "P0";
        if (windowId[0] == 'R') key = "R0";
        if (windowId[0] == 'O') key = "O0";
    }
    if (windowId == "Desktop") {
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "windowName: " << windowId << " - windowID: " << handleText(nullptr));
        return nullptr;
    }
    if (windowId != activeR_ && windowId != activeP_ && windowId != activeO_) return nullptr;
    auto it = windows_.find(key);
    return it == windows_.end() ? nullptr : it->second;
}

void VideoMaskThread::OnStreamMessageReceived(QzcCommunication::IStream*, const char* data, int size) {
    const std::string text = (data && size > 0) ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "RX: " << text);
    std::istringstream in(text);
    std::string windowId;
    in >> windowId;

    zvf::ScopedLock g(lock_);
    // Looked up before any command runs, so an Activate in this message serves the next one: in
    // "R9 Activate Position 10 10" the Position is still ignored.
    HWND handle = findWindow(windowId);
    int px = 0, py = 0;
    if (!in.eof()) {
        for (;;) {
            std::string command;
            in >> command;
            if (!handle && command != "Activate" && command != "Origin") {
                ZVF_LOG(logger(), ZVF_LOG_TRACE,
                        "Ignored - windowId(" << handleText(handle) << ") msgType(" << command << ") " << text);
                break;
            }
            if (command == "Origin") {
                int x = 0, y = 0;
                in >> x >> y;
                ZVF_LOG(logger(), ZVF_LOG_ERROR, "Origin X: " << x << " Y: " << y);
                VideoWindowWin32::setOrigin(x, y);
                // Leaves at once: the rest of the text is not read and no region is applied.
                return;
            } else if (command == "Position") {
                int x = 0, y = 0;
                in >> x >> y;
                px = x;
                py = y;
                if (VideoWindowWin32* w = VideoWindowWin32::fromHandle(handle)) w->setPosition(x, y);
            } else if (command == "Size") {
                int width = 0, height = 0;
                in >> width >> height;
                if (VideoWindowWin32* w = VideoWindowWin32::fromHandle(handle)) w->setSize(width, height);
            } else if (command == "Region") {
                std::string* last = nullptr;
                if (!text.empty() && text[0] == 'P') last = &lastRegionP_;
                if (!text.empty() && text[0] == 'R') last = &lastRegionR_;
                if (!text.empty() && text[0] == 'O') last = &lastRegionO_;
                if (last && *last != text) {
                    *last = text;
                    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "RX: " << text);
                }
                int n = 0;
                in >> n;
                // A count larger than the rectangles present stops at the first failed read; a
                // negative one reads none.
                for (int i = 0; i < n; ++i) {
                    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
                    if (!(in >> x1 >> y1 >> x2 >> y2)) break;
                    // Corners in the coordinates of Position become an offset and a size within
                    // the window: after Position 100 50, the corners 100 50 420 290 give 0 0 320
                    // 240. The subtraction is done in 64 bits because two ints can differ by more
                    // than an int holds.
                    const std::int64_t rx = static_cast<std::int64_t>(x1) - px, ry = static_cast<std::int64_t>(y1) - py;
                    const std::int64_t rw = static_cast<std::int64_t>(x2) - x1, rh = static_cast<std::int64_t>(y2) - y1;
                    if (!fitsInt(rx) || !fitsInt(ry) || !fitsInt(rw) || !fitsInt(rh)) {
                        ZVF_LOG(logger(), ZVF_LOG_WARN, "Region rectangle out of range, dropped: " << text);
                        continue;
                    }
                    if (VideoWindowWin32* w = VideoWindowWin32::fromHandle(handle))
                        w->addRegion(static_cast<int>(rx), static_cast<int>(ry), static_cast<int>(rw),
                                     static_cast<int>(rh));
                }
            } else if (command == "Hide") {
                ZVF_LOG(logger(), ZVF_LOG_DEBUG, "RX: " << text);
                if (VideoWindowWin32* w = VideoWindowWin32::fromHandle(handle)) w->hide();
            } else if (command == "Show") {
                if (VideoWindowWin32* w = VideoWindowWin32::fromHandle(handle)) w->show();
            } else if (command == "Close") {
                ZVF_LOG(logger(), ZVF_LOG_DEBUG, "RX: " << text);
                if (VideoWindowWin32* w = VideoWindowWin32::fromHandle(handle)) w->hide();
            } else if (command == "Activate") {
                ZVF_LOG(logger(), ZVF_LOG_ERROR, "Activate -> " << text);
                if (windowId[0] == 'P') activeP_ = windowId;
                if (windowId[0] == 'R') activeR_ = windowId;
                if (windowId[0] == 'O') activeO_ = windowId;
            } else {
                // The number of arguments is unknown here, so reading simply goes on with the next
                // word. A trailing space also ends up here, with an empty command.
                ZVF_LOG(logger(), ZVF_LOG_ERROR, "Unknown message received (..." << command << "...)");
            }
            // A number that could not be read ends the message; commands already carried out stay
            // in force.
            if (in.eof() || in.fail()) break;
        }
    }
    // Applied once, after all rectangles are collected, and also when the message had no Region
    // command.
    if (handle)
        if (VideoWindowWin32* w = VideoWindowWin32::fromHandle(handle)) w->applyRegion();
}
