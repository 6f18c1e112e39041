#include "qmx/DaemonRunner.h"

#include "qmx/HappensBefore.h"
#include "qmx/Errors.h"
#include "qmx/Logger.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>

namespace qmx {

DaemonRunner::Runnable::~Runnable() = default;
InterruptRecipient::~InterruptRecipient() = default;

namespace {

class WorkRecipient : public InterruptRecipient {
public:
    explicit WorkRecipient(DaemonRunner::Runnable& work) : _work(work) {}
    void interrupt() override { _work.interrupt(); }

private:
    DaemonRunner::Runnable& _work;
};


}  // namespace

int DaemonRunner::run(bool detached, int argc, char** argv, Runnable& work) {
    if (detached) return runDetached(argc, argv, work);
    WorkRecipient recipient(work);
    try {
        work.init(argc, argv);
        InterruptHelper::registerForNext(recipient, nullptr);
        try {
            work.run();
        } catch (const std::exception& e) {
            work.reportError(QString::fromLocal8Bit(e.what()));
            // A work object whose run failed has not done its work: say so.
            InterruptHelper::unregister();
            work.shutdown();
            return 1;
        }
        InterruptHelper::unregister();
        work.shutdown();
    } catch (const std::exception& e) {
        InterruptHelper::unregister();
        work.reportError(QString::fromLocal8Bit(e.what()));
        return 1;
    }
    return 0;
}

// runDetached: ServiceRunner.cpp.

// ---- interrupts

namespace {

class InterruptHelperImpl;
std::atomic<InterruptHelperImpl*> currentHelper{nullptr};
// The helper registered and not yet unregistered, whether or not a signal has
// taken it from currentHelper; read and written on the registering thread only.
InterruptHelperImpl* registeredHelper = nullptr;
int wakePipe[2] = {-1, -1};
const int interruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[3];
std::atomic<bool> handlersInstalled{false};

void removeSignalHandlers() {
    if (!handlersInstalled.exchange(false)) return;
    for (int i = 0; i < 3; ++i) ::sigaction(interruptSignals[i], &previousActions[i], nullptr);
}

// Runs in the signal context: take the helper once, put the handlers back (a
// second press ends the process the usual way) and wake the helper's thread.
void onInterruptSignal(int) {
    const int saved = errno;
    InterruptHelperImpl* helper = currentHelper.exchange(nullptr);
    if (helper) {
        for (int i = 0; i < 3; ++i) ::sigaction(interruptSignals[i], &previousActions[i], nullptr);
        handlersInstalled.store(false);
        ssize_t w = ::write(wakePipe[1], &helper, sizeof helper);
        (void)w;
    }
    errno = saved;
}

class InterruptHelperImpl : public InterruptHelperBase {
public:
    InterruptHelperImpl(InterruptRecipient& r, QObject* parent) : InterruptHelperBase(r, parent) {}
    ~InterruptHelperImpl() override {
        if (registeredHelper == this) registeredHelper = nullptr;
        uninstall();
    }

    void install() override {
        if (_installed) return;
        installEventFilter(this);
        if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
        if (wakePipe[0] >= 0) {
            _notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
            QObject::connect(_notifier, &QSocketNotifier::activated, this, [] {
                InterruptHelperImpl* taken = nullptr;
                // A helper unregistered since the signal took it is gone: its
                // pointer is dropped, never posted to.
                while (::read(wakePipe[0], &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken))
                    if (taken == registeredHelper) QCoreApplication::postEvent(taken, new QEvent(QEvent::Close));
            });
        }
        bool ok = wakePipe[0] >= 0;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = onInterruptSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int i = 0; ok && i < 3; ++i) ok = ::sigaction(interruptSignals[i], &action, &previousActions[i]) == 0;
        if (ok) handlersInstalled.store(true);
        else log_error(QStringLiteral("Console interrupt handler installer return code was 0instead of not zero!"));
        _installed = true;
    }

    void onInterrupt() override {
        const Logger& server = LoggerRepository::getLogger("server");
        if (server.isEnabled(2)) server.log(QStringLiteral("Termination signal, shutting down the process..."), 2);
        uninstall();
        _recipient->interrupt();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == this && event->type() == QEvent::Close) {
            // Handled once: from here on it deletes itself.
            if (registeredHelper == this) registeredHelper = nullptr;
            handleSignal();
            deleteLater();
            return true;
        }
        return false;
    }

private:
    void uninstall() {
        if (!_installed) return;
        const Logger& server = LoggerRepository::getLogger("server");
        if (server.isEnabled(0)) server.log(QStringLiteral("Uninstalling interrupt handlers..."), 0);
        InterruptHelperImpl* self = this;
        currentHelper.compare_exchange_strong(self, nullptr);
        removeSignalHandlers();
        delete _notifier;
        _notifier = nullptr;
        removeEventFilter(this);
        _installed = false;
    }

    bool _installed = false;
    QSocketNotifier* _notifier = nullptr;
};

}  // namespace

void InterruptHelperBase::handleSignal() {
    if (_handled) return;
    _handled = true;
    onInterrupt();
}

void InterruptHelper::registerForNext(InterruptRecipient& recipient, QObject* parent) {
    if (currentHelper.load()) return;
    auto* helper = new InterruptHelperImpl(recipient, parent);
    registeredHelper = helper;
    currentHelper.store(helper);
    helper->install();
}

// Also when a signal has just taken the helper: it goes, with the wake-up
// posted to it, and its recipient is never called once unregistered.
void InterruptHelper::unregister() {
    InterruptHelperImpl* helper = registeredHelper;
    registeredHelper = nullptr;
    InterruptHelperImpl* expected = helper;
    currentHelper.compare_exchange_strong(expected, nullptr);
    delete helper;
    // A wake-up the signal wrote for it is dropped now: a later helper may be
    // given the same address.
    InterruptHelperImpl* stale = nullptr;
    if (helper && wakePipe[0] >= 0)
        while (::read(wakePipe[0], &stale, sizeof stale) == static_cast<ssize_t>(sizeof stale)) {
        }
}

// ---- deletion waiter

DeletionWaiter::DeletionWaiter() { MainEventLoop::moveObject(this); }

bool DeletionWaiter::deleteNow(QObject* object) {
    if (!object) return true;
    if (QThread::currentThread() == MainEventLoop::getThread()) {
        delete object;
        return true;
    }
    DeletionWaiter* waiter = new DeletionWaiter();
    safeConnect(object, SIGNAL(destroyed(QObject*)), waiter, SLOT(destroyedSlot(QObject*)), Qt::DirectConnection);
    // Deleted by a queued run in the loop thread rather than deleteLater(): the
    // run carries what this thread did to the object across, for ThreadSanitizer too.
    struct Deleter : MainEventLoop::Runnable {
        explicit Deleter(QObject* o) : object(o) {}
        void run() override { delete object; }
        QObject* object;
    };
    MainEventLoop::runLater(new Deleter(object));
    const bool ok = waiter->wait();
    if (ok) delete waiter;
    else waiter->deleteLater();  // the object may still go later and signal it
    return ok;
}

bool DeletionWaiter::wait() {
    MutexLocker lock(&_mutex);
    while (!_signalled)
        if (!_cond.wait(5000)) return false;
    _signalled = false;
    return true;
}

void DeletionWaiter::destroyedSlot(QObject*) {
    MutexLocker lock(&_mutex);
    if (!_signalled) {
        _signalled = true;
        _cond.notify();
    }
}

}  // namespace qmx
