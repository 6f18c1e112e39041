/*
 * Runs work on one event-loop thread, either a thread of its own or the application's main thread.
 * Callers hand over a `Runnable`: `runInEventLoopThread` blocks until it has run, `runLater`
 * queues it and gives up ownership. Both find the loop through `_instance`, so work handed over
 * before a start or after a stop is refused with a log entry. `Runner` carries an exception from
 * the loop thread back to its caller.
 */
#include "qmx/MainEventLoop.h"

#include "qmx/Errors.h"
#include "qmx/HappensBefore.h"
#include "qmx/Logger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

Q_DECLARE_METATYPE(qmx::MainEventLoop::Runnable*)

namespace qmx {

std::atomic<MainEventLoop*> MainEventLoop::_instance{nullptr};
int MainEventLoop::_startCounter = 0;
bool MainEventLoop::_useMainThread = false;
std::atomic<quint32> MainEventLoop::_runner_id{0xFFFFFFFFu};

MainEventLoop::Runnable::~Runnable() noexcept(false) {}
Runner::RunnableBase::~RunnableBase() = default;

MainEventLoop::MainEventLoop(QThread* mainThread) : _mainThread(mainThread) {
    // Queued connections copy their arguments by registered type name, so this has to come before
    // the two connections below.
    qRegisterMetaType<qmx::MainEventLoop::Runnable*>("qmx::MainEventLoop::Runnable*");
    safeConnect(this, SIGNAL(runSignal(qmx::MainEventLoop::Runnable*)), this,
                SLOT(runSlot(qmx::MainEventLoop::Runnable*)), Qt::BlockingQueuedConnection);
    safeConnect(this, SIGNAL(runLaterSignal(qmx::MainEventLoop::Runnable*)), this,
                SLOT(runLaterSlot(qmx::MainEventLoop::Runnable*)), Qt::QueuedConnection);
}

MainEventLoop::~MainEventLoop() = default;

void MainEventLoop::startThread() {
    // Starts are counted and only the first makes a thread. The counter is a plain int, so starts
    // and stops must not overlap.
    if (++_startCounter > 1) return;
    if (_startCounter < 1) _startCounter = 1;  // a stop without a start before
    auto* loop = new MainEventLoop(nullptr);
    _instance.store(loop);
    // The loop object moves into its own thread; otherwise its slots would run in the thread that
    // called start.
    loop->moveToThread(loop);
    loop->start(QThread::InheritPriority);
}

bool MainEventLoop::stopThread() {
    // After two starts the first stop takes the count from 2 to 1 and returns false; the second
    // reaches 0 and ends the thread.
    if (--_startCounter > 0) return false;
    MainEventLoop* loop = _instance.load();
    if (!loop || loop->_mainThread) {
        // More stops than starts: nothing runs; the next start starts afresh.
        _startCounter = 0;
        return false;
    }
    loop->doStop();
    // Cleared only after the thread has ended, so work still running there during the stop finds
    // the loop.
    _instance.store(nullptr);
    delete loop;
    return true;
}

void MainEventLoop::doStop() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    quit();
    // No native message loop runs in the loop thread here, so quit() ends it.
    wait();
    // Pairs with the hand-over at the end of `run()`.
    QMX_TAKE_OVER(this);
}

QThread* MainEventLoop::getThread() {
    MainEventLoop* loop = _instance.load();
    if (!loop) return nullptr;
    return loop->_mainThread ? loop->_mainThread : loop;
}

bool MainEventLoop::usesMainThread() { return _useMainThread; }

bool MainEventLoop::inEventLoopThread() {
    MainEventLoop* loop = _instance.load();
    if (!loop) return false;
    // `_runningThread` is written before the release store of `_running`, so it is read only once
    // the acquire load has seen true.
    if (loop->_mainThread) return loop->_mainThread == QThread::currentThread();
    // Asked on every send and wait: pthread_self needs no thread-local lookup.
    return loop->_running.load(std::memory_order_acquire) && pthread_equal(loop->_runningThread, pthread_self());
}

void MainEventLoop::switchToUsingMainThread(bool use) {
    if (use) {
        _useMainThread = true;
        // The loop object belongs to the calling thread and its slots run there, so call this on
        // the main thread, with the application object already made.
        _instance.store(new MainEventLoop(QCoreApplication::instance()->thread()));
    } else {
        _useMainThread = false;
        delete _instance.exchange(nullptr);
    }
}

void MainEventLoop::runInEventLoopThread(Runnable& runnable) {
    MainEventLoop* loop = _instance.load();
    if (!loop) {
        log_error(QStringLiteral("MainEventLoop::runInEventLoopThread() called when the event loop has not been started"));
        return;
    }
    // A blocking queued signal to the own thread would wait for itself forever, so the work runs
    // directly here.
    if (inEventLoopThread()) {
        runnable.run();
        return;
    }
    QMX_HAND_OVER(&runnable);
    emit loop->runSignal(&runnable);
    QMX_TAKE_OVER(&runnable);
}

void MainEventLoop::runLater(Runnable* runnable) {
    MainEventLoop* loop = _instance.load();
    if (!loop) {
        log_error(QStringLiteral("MainEventLoop::runLater() called when the event loop has not been started"));
        // Ownership has passed to this call even when it fails, so the caller must not touch the
        // runnable afterwards.
        delete runnable;
        return;
    }
    QMX_HAND_OVER(runnable);
    emit loop->runLaterSignal(runnable);
}

void MainEventLoop::moveObject(QObject* object) {
    QThread* t = getThread();
    if (!object || !t) return;
    object->moveToThread(t);
    if (object->thread() != t) log_error(QStringLiteral("Failed to move an object to the event loop thread"));
}

bool MainEventLoop::processEvents(QEventLoop& loop) {
    // `processEvents()` does not deliver pending `deleteLater()` requests itself, so those of the
    // calling thread are sent first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return loop.processEvents(QEventLoop::AllEvents);
}

bool MainEventLoop::processEvents(QEventLoop& loop, int maxTimeMs) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    loop.processEvents(QEventLoop::AllEvents, maxTimeMs);
    return true;
}

void MainEventLoop::runSlot(Runnable* runnable) {
    if (!runnable) return;
    QMX_TAKE_OVER(runnable);
    runnable->run();
    // The blocked caller still owns this runnable: it is handed back, not deleted as in
    // `runLaterSlot`.
    QMX_HAND_OVER(runnable);
}

void MainEventLoop::runLaterSlot(Runnable* runnable) {
    if (!runnable) return;
    QMX_TAKE_OVER(runnable);
    runnable->run();
    delete runnable;
}

void MainEventLoop::run() {
    _runner_id.store(static_cast<quint32>(::syscall(SYS_gettid)));
    _runningThread = pthread_self();
    _running.store(true, std::memory_order_release);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(static_cast<uint>(QDateTime::currentDateTime().toSecsSinceEpoch()));
    QT_WARNING_POP
    try {
        exec();
    } catch (...) {
        std::fputs("Unexpected exception, program will abort\n", stderr);
        std::fflush(stderr);
        std::_Exit(-1);
    }
    _running.store(false, std::memory_order_release);
    QMX_HAND_OVER(this);
}

Runner::~Runner() noexcept(false) {
    // Throwing from here brings the error of the loop thread to the caller; `noexcept(false)` is
    // needed, or the throw would end the process.
    if (!_error.isNull()) throw std::runtime_error(_error.toLatin1().toStdString());
}

void Runner::run() {
    try {
        _call.run();
    } catch (const std::exception& e) {
        // An empty `what()` gives an empty but not null string, so the destructor still sees an
        // error. Other exception types are not caught here.
        _error = QString::fromLatin1(e.what());
    }
}

void Runner::call(const std::function<void()>& f) {
    Runner::call<int>([&f]() {
        f();
        return 0;
    });
}

void Condition::wait() {
    // The wait releases the mutex and takes it again, which the two marks around it mirror.
    QMX_HAND_OVER(_mutex);
    _cond.wait(_mutex);
    QMX_TAKE_OVER(_mutex);
}

bool Condition::wait(quint64 ms) {
    QMX_HAND_OVER(_mutex);
    bool woken = true;
    // The whole value counts: a time-out of 2^32 ms or more is not cut to its low bits.
    if (ms == 0xFFFFFFFFull || ms >= static_cast<quint64>(std::numeric_limits<qint64>::max()))
        _cond.wait(_mutex);
    else
        woken = _cond.wait(_mutex, QDeadlineTimer(static_cast<qint64>(ms)));
    QMX_TAKE_OVER(_mutex);
    // False means the time ran out; a true result may be a spurious wake-up, so callers check
    // their condition again.
    return woken;
}

}  // namespace qmx
