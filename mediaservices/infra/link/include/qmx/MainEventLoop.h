// The one event-loop thread that owns every socket and RPC object of the
// runtime, the blocking hand-over to it (Runner) and a wait condition.
#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>

class QEventLoop;

namespace qmx {

class MainEventLoop : public QThread {
    Q_OBJECT
public:
    class Runnable {
    public:
        // A Runner throws from its destructor to carry an exception back.
        virtual ~Runnable() noexcept(false);
        virtual void run() = 0;
    };

    static void startThread();
    static bool stopThread();
    static QThread* getThread();
    static bool usesMainThread();
    static void switchToUsingMainThread(bool use);
    static void runInEventLoopThread(Runnable& runnable);
    static void runLater(Runnable* runnable);
    static void moveObject(QObject* object);
    static bool processEvents(QEventLoop& loop);
    static bool processEvents(QEventLoop& loop, int maxTimeMs);
    // True when the calling thread is the loop thread (false without a loop).
    static bool inEventLoopThread();

signals:
    void runSignal(qmx::MainEventLoop::Runnable* runnable);
    void runLaterSignal(qmx::MainEventLoop::Runnable* runnable);

protected slots:
    void runSlot(qmx::MainEventLoop::Runnable* runnable);
    void runLaterSlot(qmx::MainEventLoop::Runnable* runnable);

protected:
    explicit MainEventLoop(QThread* mainThread);
    ~MainEventLoop() override;
    void run() override;
    void doStop();

private:
    QThread* _mainThread;
    // The running loop thread, for a look that costs no thread-local lookup.
    std::atomic<bool> _running{false};
    pthread_t _runningThread{};

    static std::atomic<MainEventLoop*> _instance;
    static int _startCounter;
    static bool _useMainThread;
    static std::atomic<quint32> _runner_id;
};

// A blocking call on the loop thread that carries a standard exception back:
// destroying the runner throws std::runtime_error with the caught text.
class Runner : public MainEventLoop::Runnable {
public:
    class RunnableBase {
    public:
        virtual ~RunnableBase();
        virtual void run() = 0;
    };
    template <typename R>
    class Runnable : public RunnableBase {
    public:
        explicit Runnable(std::function<R()> call) : _call(std::make_shared<std::function<R()>>(std::move(call))) {}
        void run() override { _result = (*_call)(); }
        R result() const { return _result; }

    private:
        std::shared_ptr<std::function<R()>> _call;
        R _result{};
    };

    explicit Runner(RunnableBase& call) : _call(call) {}
    ~Runner() noexcept(false) override;
    void run() override;

    // Runs the call on the loop thread and returns its result; rethrows as above.
    template <typename R>
    static R call(std::function<R()> f) {
        Runnable<R> bound(std::move(f));
        {
            Runner runner(bound);
            MainEventLoop::runInEventLoopThread(runner);
        }
        return bound.result();
    }
    static void call(const std::function<void()>& f);

private:
    RunnableBase& _call;
    QString _error;
};

class Condition {
public:
    explicit Condition(QMutex& mutex) : _mutex(&mutex) {}
    ~Condition() = default;
    void wait();
    // At most ms milliseconds (0xFFFFFFFF: no limit); false when the time ran out.
    bool wait(quint64 ms);
    void notify() { _cond.wakeOne(); }
    void notifyAll() { _cond.wakeAll(); }

private:
    QMutex* _mutex;
    QWaitCondition _cond;
};

}  // namespace qmx
