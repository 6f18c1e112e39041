/*
 * Runs each video window on a thread of its own and lets other threads place, shape, show and
 * close it. startThread() launches run(), which creates the window, publishes its handle and
 * handles its messages; callers fetch the handle with waitForHandle(). Position and size are
 * stored relative to a shared origin, and rectangles gather in a pending region until
 * applyRegion() hands it to the window. close() makes the message loop end and must come before
 * stopThread(), which joins the thread. The option preview, kind 2, also listens to the channel
 * and, while shown, observes the video control to pass camera sizes to the device manager.
 */
#include "VideoWindowWin32.h"

#include <climits>
#include <cstdint>

#include "DeviceManagerMessages.pb.h"
#include "QzCCBroker.h"
#include "RendererLog.h"
#include "devicemgr/DeviceManager.h"
#include "devicemgr/DeviceManagerProxy.h"

using namespace win32::gui;
using renderer::handleText;
using renderer::logger;

// Slots for the current set, null while there is none. They are written by VideoWindow, which owns
// the objects.
VideoWindowWin32* VideoWindowWin32::video_ = nullptr;
VideoWindowWin32* VideoWindowWin32::selView_ = nullptr;
VideoWindowWin32* VideoWindowWin32::optionPreview_ = nullptr;

namespace {

const wchar_t* const kClassName = L"QZC Video Window";
// One origin for all windows, added to each window's own position whenever it is moved.
std::atomic<int> originX{0}, originY{0};
// 0 means the class is not registered; close() puts it back to 0 when it has unregistered the
// class.
std::atomic<ATOM> classAtom{0};
// Guards class registration, window creation and region building; recursive.
tesk::Mutex windowLock;

// All bits set marks a window that could not be created. It differs from null, which stands for a
// window not yet created or already closed.
HWND failedHandle() { return reinterpret_cast<HWND>(~static_cast<std::uintptr_t>(0)); }

bool fitsInt(std::int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

}  // namespace

VideoWindowWin32::VideoWindowWin32(int kind, tolq::qzc::QzCCBroker* broker, const std::string& name)
    : pendingRegion_(CreateRectRgn(0, 0, 0, 0)), kind_(kind), name_(name), broker_(broker), created_(true) {
    // Only the option preview follows the channel; the other kinds do not register.
    if (kind_ == 2 && broker_) broker_->addChannelListener(this);
}

VideoWindowWin32::~VideoWindowWin32() {
    ZVF_LOG(logger(), ZVF_LOG_INFO, "VideoWindow is going to be destructed so unsubscribe from Channel listening.");
    if (broker_) broker_->addChannelListener(nullptr);
    handle_ = nullptr;
    DeleteObject(pendingRegion_);
}

// False when the thread can't start. The failed handle is stored before the event is set, so
// whoever waits in waitForHandle() wakes up and finds it.
bool VideoWindowWin32::startThread() {
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Entered");
    int rc = thread_.start(this);
    if (rc != 0) {
        running_ = false;
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "VideoWindow thread creation failed with " << rc);
        handle_ = failedHandle();
        created_.Set();
        return false;
    }
    started_ = true;
    running_ = true;
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Completed");
    return true;
}

// Does not ask the thread to end: join() returns once the message loop is over, which takes the
// WM_CLOSE posted by close(). Without that call first, this blocks for as long as the window
// lives. started_ says there is a thread to join, whatever running_ says.
void VideoWindowWin32::stopThread() {
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Stopping thread");
    if (running_.exchange(false))
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "  ... thread stopped");
    else
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "  ... thread was not running");
    if (started_) {
        thread_.join();
        started_ = false;
    }
}

void VideoWindowWin32::run() {
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Starting thread.");
    // Creation must happen on this thread, since a window's messages go to the queue of the thread
    // that created it.
    initilizeWindow();
    HWND h = handle_;
    if (h != nullptr && h != failedHandle()) {
        created_.Set();
        MSG msg;
        // GetMessageW gives 0 for WM_QUIT and -1 on an error, for example a handle that is no
        // longer valid; the test for > 0 ends the loop on both.
        while (GetMessageW(&msg, h, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        running_ = false;
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "Exiting thread");
        return;
    }
    ZVF_LOG(logger(), ZVF_LOG_ERROR, "Failed to Create Window " << name_);
    handle_ = failedHandle();
    // Set on failure too, or waitForHandle() would wait for ever.
    created_.Set();
}

// Returns 0 with handle_ set, or -1 with handle_ left as it was; run() turns the latter into the
// failed handle. The lock spans class registration and creation, so a close() on another thread
// can't unregister the class between the two.
int VideoWindowWin32::initilizeWindow() {
    std::lock_guard<tesk::Mutex> g(windowLock);
    if (!initWindowClass(GetModuleHandleW(nullptr))) return -1;
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Entered.");
    parent_ = findParent();
    // WS_DISABLED keeps mouse and keyboard input away from the video windows.
    DWORD style = kind_ == 0 ? (WS_CHILD | WS_DISABLED | WS_CLIPSIBLINGS) : (WS_CHILD | WS_DISABLED);
    if (kind_ == 1)
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Create the selfview, isSelfView is true");
    else
        ZVF_LOG(logger(), ZVF_LOG_DEBUG,
                "Create the remote party video Window, isSelfView is false - InitWindowClass is okay - Call "
                "CreateWindowEx parent="
                    << handleText(parent_));
    // Widens byte by byte, which is right for ASCII names only.
    std::wstring title(name_.begin(), name_.end());
    // placement() leaves these alone when the sum is out of range, so the window then starts at 0,
    // 0.
    int px = 0, py = 0;
    placement(&px, &py);
    HWND h = CreateWindowExW(0, kClassName, title.c_str(), style, px, py, width_, height_, parent_, nullptr, nullptr,
                             nullptr);
    if (!h) {
        if (kind_ == 1)
            ZVF_LOG(logger(), ZVF_LOG_DEBUG, "SelfView Window Handle = NULL");
        else
            ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Window is NULL - GetLastError = " << GetLastError());
        return -1;
    }
    handle_ = h;
    if (kind_ != 1) ZVF_LOG(logger(), ZVF_LOG_DEBUG, "CreateWindowEx is okay - call DrawWindow");
    SetWindowTextA(h, name_.c_str());
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Window Handle = " << handleText(h));
    return 0;
}

// Registers the class once for all windows and again after close() has unregistered it. Takes
// windowLock a second time when called from initilizeWindow(), which relies on the lock being
// recursive.
bool VideoWindowWin32::initWindowClass(HINSTANCE module) {
    std::lock_guard<tesk::Mutex> g(windowLock);
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Initiating window class");
    if (classAtom == 0) {
        WNDCLASSEXW wc;
        wc.cbSize = sizeof(WNDCLASSEXW);
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = &VideoWindowWin32::WindowProc;
        wc.cbClsExtra = 0;
        wc.cbWndExtra = 0;
        wc.hInstance = module;
        wc.hIcon = LoadIconW(nullptr, TOLQ_IDI_APPLICATION);
        wc.hCursor = LoadCursorW(nullptr, TOLQ_IDC_ARROW);
        // Without a background brush the system does not erase the window before painting.
        wc.hbrBackground = nullptr;
        wc.lpszMenuName = nullptr;
        wc.lpszClassName = kClassName;
        wc.hIconSm = LoadIconW(nullptr, TOLQ_IDI_APPLICATION);
        classAtom = RegisterClassExW(&wc);
    }
    return classAtom != 0;
}

// Runs on the window's thread, as DestroyWindow requires. WM_CLOSE destroys the window, this
// brings WM_DESTROY, and PostQuitMessage then ends the loop in run().
LRESULT VideoWindowWin32::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CLOSE:
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "WM_CLOSE received for hWnd = " << handleText(hwnd));
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "WM_DESTROY received for hWnd = " << handleText(hwnd));
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// Looks for a Citrix window first, then a VMWare one, and falls back to the desktop, so the result
// is a parent even without a session.
VideoWindowWin32::HWND VideoWindowWin32::findParent() {
    if (HWND h = findWindowByClass(nullptr, "CtxICADisp")) {
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "This is a Citrix Session");
        return h;
    }
    if (HWND h = findWindowByClass(nullptr, "MKSEmbedded")) {
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "This is a VMWare Session");
        // Adds WS_CLIPCHILDREN to the styles already there, so that the session window does not
        // draw over the video windows inside it.
        SetWindowLongW(h, GWL_STYLE, GetWindowLongW(h, GWL_STYLE) | static_cast<LONG>(WS_CLIPCHILDREN));
        return h;
    }
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Can't locate a VDI session Window");
    return GetDesktopWindow();
}

// Depth-first search: start itself is checked, then each child with everything below it. A null
// start means the top-level windows. The class name must match exactly, case included.
VideoWindowWin32::HWND VideoWindowWin32::findWindowByClass(HWND start, const char* className) {
    if (start && IsWindow(start)) {
        char name[1024];
        if (GetClassNameA(start, name, 1024) > 0 && std::string(name) == className) return start;
    }
    HWND child = nullptr;
    // Passing the last child back in gives its next sibling; null ends the list.
    while ((child = FindWindowExW(start, child, nullptr, nullptr)) != nullptr) {
        if (HWND found = findWindowByClass(child, className)) return found;
    }
    return nullptr;
}

// Stores the origin without moving anything; a window follows at its next moveToPlacement().
void VideoWindowWin32::setOrigin(int x, int y) {
    originX = x;
    originY = y;
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Origin has been changed, x = " << x << " y = " << y);
}

// Origin plus own position, for example 20 + 100 = 120. The sum is made in 64 bits, so origin
// 2147483647 and position 1 give 2147483648 and the result false instead of an overflow. On false
// the outputs are not written.
bool VideoWindowWin32::placement(int* x, int* y) const {
    std::lock_guard<tesk::Mutex> g(stateLock_);
    const std::int64_t px = static_cast<std::int64_t>(originX.load()) + x_;
    const std::int64_t py = static_cast<std::int64_t>(originY.load()) + y_;
    if (!fitsInt(px) || !fitsInt(py)) return false;
    *x = static_cast<int>(px);
    *y = static_cast<int>(py);
    return true;
}

void VideoWindowWin32::moveToPlacement() {
    // placement() takes stateLock_ again, so this lock has to be recursive as well.
    std::lock_guard<tesk::Mutex> g(stateLock_);
    int px, py;
    if (!placement(&px, &py)) {
        ZVF_LOG(logger(), ZVF_LOG_WARN, "Handle: " << handleText(handle_) << "; placement out of range, not moved");
        return;
    }
    MoveWindow(handle_, px, py, width_, height_, 1);
}

void VideoWindowWin32::setPosition(int x, int y) {
    std::lock_guard<tesk::Mutex> g(stateLock_);
    // Moves the window to the values stored so far. The new position is stored below and reaches
    // the window at the next move, such as the one in applyRegion().
    moveToPlacement();
    UpdateWindow(handle_);
    if (x != x_ || y != y_) {
        ZVF_LOG(logger(), ZVF_LOG_TRACE,
                "Handle: " << handleText(handle_) << "; Position has been changed, X = " << x << " Y = " << y);
        x_ = x;
        y_ = y;
    } else {
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "Handle: " << handleText(handle_) << ";Position has not been changed");
    }
}

void VideoWindowWin32::setSize(int width, int height) {
    std::lock_guard<tesk::Mutex> g(stateLock_);
    // As in setPosition(), the move uses the old size and the new one waits for the next move.
    moveToPlacement();
    UpdateWindow(handle_);
    if (width != width_ || height != height_) {
        ZVF_LOG(logger(), ZVF_LOG_TRACE,
                "Handle: " << handleText(handle_) << ";Size has been changed, Width = " << width << " Height=" << height);
        width_ = width;
        height_ = height;
    } else {
        ZVF_LOG(logger(), ZVF_LOG_TRACE, "Handle: " << handleText(handle_) << ";Size has not been changed");
    }
}

// Adds one rectangle to the pending region; the window changes only at applyRegion(). For example
// 0, 0, 320, 120 and then 0, 120, 160, 120 make an L shape whose box is 320 x 240. A rectangle
// whose right or bottom edge does not fit an int is dropped and the rest kept.
void VideoWindowWin32::addRegion(int x, int y, int width, int height) {
    std::lock_guard<tesk::Mutex> g(windowLock);
    ZVF_LOG(logger(), ZVF_LOG_TRACE,
            "Handle: " << handleText(handle_) << "; region = > x:" << x << " y = " << y << " w = " << width
                       << " h = " << height);
    const std::int64_t right = static_cast<std::int64_t>(x) + width, bottom = static_cast<std::int64_t>(y) + height;
    if (!fitsInt(right) || !fitsInt(bottom)) {
        ZVF_LOG(logger(), ZVF_LOG_WARN, "Handle: " << handleText(handle_) << "; region out of range, dropped");
        return;
    }
    HRGN rect = CreateRectRgn(x, y, static_cast<int>(right), static_cast<int>(bottom));
    CombineRgn(pendingRegion_, pendingRegion_, rect, RGN_OR);
    DeleteObject(rect);
}

void VideoWindowWin32::applyRegion() {
    HRGN applied;
    {
        std::lock_guard<tesk::Mutex> g(windowLock);
        RECT box;
        GetRgnBox(pendingRegion_, &box);
        ZVF_LOG(logger(), ZVF_LOG_TRACE,
                "Handle: " << handleText(handle_) << "; rect: top = " << box.top << " left = " << box.left
                           << " bottom = " << box.bottom << " right = " << box.right);
        // The gathered region leaves the member here and an empty one takes its place, so the next
        // shape starts from nothing rather than adding to this one.
        applied = pendingRegion_;
        pendingRegion_ = CreateRectRgn(0, 0, 0, 0);
    }
    // On success the system owns the region and it must not be deleted here; on failure it is
    // still ours.
    if (!SetWindowRgn(handle_, applied, 1)) DeleteObject(applied);  // not taken by a dead window
    UpdateWindow(handle_);
    // Brings a position and size stored since the last move into effect together with the shape.
    moveToPlacement();
}

// Null when there is no broker or no call manager, so callers test the result before each use.
mrw::VideoControlPtr VideoWindowWin32::videoControl() {
    if (!broker_) return mrw::VideoControlPtr();
    mrw::CallControlManagerPtr manager = broker_->getCallControlManager();
    return manager ? manager->getVideoControl() : mrw::VideoControlPtr();
}

void VideoWindowWin32::show() {
    std::lock_guard<tesk::Mutex> g(stateLock_);
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Handle: " << handleText(handle_) << " Visible =  " << visible_);
    UpdateWindow(handle_);
    ShowWindow(handle_, SW_SHOW);
    // visible_ makes repeated calls add the preview to the video control once; hide() removes it
    // under the same flag, which keeps the two in pairs.
    if (!visible_) {
        visible_ = true;
        if (kind_ == 2)
            if (mrw::VideoControlPtr vc = videoControl()) vc->addPreviewWindow(handle_, this);
    }
}

void VideoWindowWin32::hide() {
    std::lock_guard<tesk::Mutex> g(stateLock_);
    ZVF_LOG(logger(), ZVF_LOG_TRACE, "Handle: " << handleText(handle_) << " Visible =  " << visible_);
    moveToPlacement();
    ShowWindow(handle_, SW_HIDE);
    if (visible_) {
        visible_ = false;
        if (kind_ == 2)
            if (mrw::VideoControlPtr vc = videoControl()) vc->removePreviewWindow(handle_);
    }
}

void VideoWindowWin32::close() {
    HWND h = handle_;
    if (h == nullptr) {
        ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Already closed");
        return;
    }
    ZVF_LOG(logger(), ZVF_LOG_DEBUG, "Closing Window, Handle = " << handleText(h));
    // The video control must not keep this window as an observer once it is gone.
    {
        std::lock_guard<tesk::Mutex> g(stateLock_);
        // Does the part of hide() that concerns the video control. Clearing visible_ under
        // stateLock_ keeps a hide() from the broker's thread from removing the preview a second
        // time.
        if (kind_ == 2 && visible_) {
            visible_ = false;
            if (mrw::VideoControlPtr vc = videoControl()) vc->removePreviewWindow(h);
        }
    }
    // Posted rather than destroyed here, because only the thread that created a window can destroy
    // it.
    PostMessageW(h, WM_CLOSE, 0, 0);
    std::lock_guard<tesk::Mutex> g(windowLock);
    // Fails while a window of the class still exists, and classAtom then stays valid for the next
    // window. After a success the 0 makes initWindowClass() register anew.
    if (UnregisterClassW(kClassName, GetModuleHandleW(nullptr))) classAtom = 0;
    handle_ = nullptr;
}

void VideoWindowWin32::channelStateChange(bool up) {
    if (!up && kind_ == 2) hide();
}

// Called by the video control while the preview is shown. Sends the full picture size, not the
// region of interest, to the device manager; without a layout, broker, manager or proxy nothing is
// sent.
void VideoWindowWin32::onVideoResolutionChanged(int, std::shared_ptr<mrw::VideoLayout> layout) {
    if (!layout) return;
    const mrw::VideoRegion& roi = layout->getRegionOfInterest();
    ZVF_LOG(logger(), ZVF_LOG_DEBUG,
            "Layout()    " << layout->getLayoutCode() << "Resolution:" << layout->getWidth() << " x "
                           << layout->getHeight() << "ROI():" << roi.getWidth() << " x " << roi.getHeight()
                           << "ROI ( ( " << roi.left << ", " << roi.top << "),  ( " << roi.right << ", "
                           << roi.bottom << ") ) ");
    DeviceManagerVC::DeviceManagerMessage message;
    message.set_type(DeviceManagerVC::eCameraAspectChange);
    message.set_camerawidth(layout->getWidth());
    message.set_cameraheight(layout->getHeight());
    if (!broker_) return;
    if (DeviceManager* manager = broker_->getDeviceManager())
        if (DeviceManagerProxy* proxy = manager->getDeviceManagerProxy()) proxy->SendData(message);
}

// Blocks until the thread has created the window or given up. Afterwards it returns at once: the
// handle, the failed handle, or null once close() has run, since created_ is set by then.
VideoWindowWin32::HWND VideoWindowWin32::waitForHandle() {
    while (handle_.load() == nullptr && !created_.IsSet()) created_.Wait(-1);
    return handle_;
}

VideoWindowWin32* VideoWindowWin32::fromHandle(HWND handle) {
    // Empty slots are skipped, but a window still being created makes the search wait for its
    // handle.
    for (VideoWindowWin32* w : {video_, selView_, optionPreview_})
        if (w && w->waitForHandle() == handle) return w;
    return nullptr;
}
