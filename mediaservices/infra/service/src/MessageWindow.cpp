/*
 * Wraps native windows as message receivers and builds a suspend and resume notifier on top. The
 * factory creates a window and its wrapper, which enters itself in a handle table; windowProc
 * looks the handle up there and passes each message to the callback. The table is shared and
 * guarded by one mutex, which is released before a callback runs. PowerStateNotifier gets the
 * factory from a GlobalsLocator, and getInfraGlobalsLocator supplies one with the process-wide
 * services registered.
 */
#include "qmx/service/MessageWindow.h"
#include "qmx/service/WindowsService.h"

#include "qmx/HappensBefore.h"
#include "qmx/EventLog.h"
#include "qmx/service/Network.h"
#include "win32/MessageWindow.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <memory>
#include <stdexcept>

namespace qmx {

namespace {

const char kClassName[] = "QmxMessageWindowClass";

class MessageWindowImpl;

// The window's user data: which object a handle belongs to.
QMutex g_windowsMutex;
// Callers must hold g_windowsMutex for as long as they use the returned table.
QHash<win32::HWND, MessageWindowImpl*>& windows() {
    static QHash<win32::HWND, MessageWindowImpl*> w;
    return w;
}

// The platform gives no error code of its own for these calls.
constexpr int kInvalidWindowHandle = 1400;

class MessageWindowImpl : public MessageWindow {
public:
    // Takes over the handle and remembers the creating thread for post(). Until the insert is
    // done, windowProc finds no object and leaves messages to the default handling.
    MessageWindowImpl(win32::HWND hwnd, const QSharedPointer<Callback>& cb)
        : _thread(QThread::currentThreadId()), _hwnd(hwnd), _callback(cb) {
        qmx::MutexLocker lock(&g_windowsMutex);
        windows().insert(hwnd, this);
    }
    ~MessageWindowImpl() override {
        {
            qmx::MutexLocker lock(&g_windowsMutex);
            // The entry goes before the window does, so messages sent during destruction no longer
            // reach this object. The lock ends first because windowProc takes the same mutex.
            windows().remove(_hwnd);
        }
        win32::destroyWindow(_hwnd);
        _callback.reset();
    }

    // Only the thread that constructed the object may post; another thread gets an exception and
    // nothing is queued.
    void post(unsigned int message, unsigned int wParam, long lParam) override {
        if (QThread::currentThreadId() != _thread)
            throw std::runtime_error("current thread does not own the target window");
        if (!win32::postMessage(_hwnd, message, wParam, lParam))
            throw std::runtime_error(qmxStrerror(kInvalidWindowHandle).toLocal8Bit().toStdString());
    }

    // The window and its table entry remain; later messages just find no callback.
    void clearCallback() override { _callback.reset(); }

    win32::HWND handle() const { return _hwnd; }
    QSharedPointer<Callback> callback() const { return _callback; }

private:
    Qt::HANDLE _thread;
    win32::HWND _hwnd;
    QSharedPointer<Callback> _callback;
};

win32::LRESULT windowProc(win32::HWND hwnd, win32::UINT msg, win32::WPARAM w, win32::LPARAM l) {
    if (msg == win32::WM_DESTROY) return 0;
    // The shared pointer is copied under the lock and called outside it. The copy keeps the
    // callback object alive during the call, and the callback can create or delete windows, which
    // needs the same mutex.
    QSharedPointer<MessageWindow::Callback> cb;
    {
        qmx::MutexLocker lock(&g_windowsMutex);
        MessageWindowImpl* self = windows().value(hwnd);
        if (self && self->handle() == hwnd) cb = self->callback();
    }
    if (cb) cb->onMessage(msg, static_cast<unsigned int>(w), static_cast<long>(l));
    // Default handling follows even after a callback, whose outcome does not affect the result.
    return win32::defWindowProc(hwnd, msg, w, l);
}

class MessageWindowFactoryImpl : public MessageWindowFactory {
public:
    MessageWindow* create(const MessageWindowCreateParams& params) override {
        // A static initialiser, so the class is registered once, at the first create() call, and
        // before any window needs it.
        static const bool registered = [] {
            win32::WNDCLASSEX wc;
            wc.lpfnWndProc = windowProc;
            wc.lpszClassName = kClassName;
            return win32::registerClassEx(&wc) != 0;
        }();
        (void)registered;  // a second registration in the process is refused, and harmless
        // A message-only window, with HWND_MESSAGE as parent, does not receive broadcasts. Callers
        // that need them get a hidden top-level window instead.
        win32::HWND hwnd = win32::createWindowEx(0, kClassName, "", 0, 0, 0, 0, 0,
                                                 params.supportBroadcast() ? nullptr : win32::HWND_MESSAGE, nullptr,
                                                 nullptr, nullptr);
        if (!hwnd) throw std::runtime_error(qmxStrerror(kInvalidWindowHandle).toLocal8Bit().toStdString());
        // The caller owns the returned object and must delete it.
        return new MessageWindowImpl(hwnd, params.getCallback());
    }
};

WinIpHelper& winIpHelper() { return *getWinIpHelper(); }

}  // namespace

MessageWindowFactory& getMessageWindowFactory() {
    static MessageWindowFactoryImpl factory;
    return factory;
}

PowerStateNotifier::PowerStateNotifier(Handler& handler, GlobalsLocator& locator)
    : _handler(handler), _window(createMessageWindow(*this, locator)) {}

// Detaches the callback first, so that nothing arriving while the window is torn down calls into
// this half-destroyed notifier.
PowerStateNotifier::~PowerStateNotifier() {
    _window->clearCallback();
    delete _window;
}

MessageWindow* PowerStateNotifier::createMessageWindow(PowerStateNotifier& notifier, GlobalsLocator& locator) {
    MessageWindowFactory& factory = locator.getGlobal<MessageWindowFactory>();
    MessageWindowCreateParams params;
    // Power events are sent as broadcasts, so a message-only window would miss them.
    params.enableBroadcastSupport(true);
    params.setCallback(&notifier, &PowerStateNotifier::onMessage);
    return factory.create(params);
}

void PowerStateNotifier::onMessage(unsigned int message, unsigned int wParam, long) {
    if (_blocked || message != win32::WM_POWERBROADCAST) return;
    if (wParam == win32::PBT_APMRESUMEAUTOMATIC) {
        _handler.onResume();
    } else if (wParam == win32::PBT_APMSUSPEND) {
        _handler.onSuspend();
    }
}

GlobalsLocator& getInfraGlobalsLocator() {
    static std::unique_ptr<GlobalsLocator> locator;
    if (!locator) {
        // Filled separately and moved into place last: if a registration throws, the static stays
        // empty and the next call starts again.
        std::unique_ptr<GlobalsLocator> made(new GlobalsLocator(true));
        made->registerGlobal<MessageWindowFactory>(getMessageWindowFactory);
        made->registerGlobal<WinIpHelper>(winIpHelper);
        made->registerGlobal<WindowsServiceManager>(getWindowsServiceManager);
        locator = std::move(made);
    }
    return *locator;
}

}  // namespace qmx
