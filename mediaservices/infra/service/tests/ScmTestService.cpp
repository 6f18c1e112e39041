// A service program for the service runtime's tests:
//   scm_test_service NAME TRACE MODE [ARG...]
// runs detached as NAME and appends what happens to the file TRACE. MODE:
// wait (run until stopped), init-syserror, init-runtime, run-throws, deaf (a
// stop request is heard but run goes on until the process is killed), nested
// (a second runDetached while the first runs), slow-launch (wait, but its first
// report, made before it takes controls, takes 300 ms).
#include "qmx/DaemonRunner.h"
#include "qmx/EventLog.h"

#include <QFile>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

class Work : public qmx::DaemonRunner::Runnable {
public:
    Work(const QString& name, const QString& trace, const QString& mode) : _name(name), _trace(trace), _mode(mode) {}
    void init(int& argc, char** argv) override {
        QString line = QString("init %1:").arg(argc);
        for (int i = 0; i < argc; ++i) line += QString(" ") + argv[i];
        note(line);
        if (_mode == "init-syserror") throw qmx::SystemError(5);
        if (_mode == "init-runtime") throw std::runtime_error("init failed");
    }
    void run() override {
        note("run");
        if (_mode == "run-throws") throw std::runtime_error("run failed");
        if (_mode == "nested") {
            Work other("Other", _trace, "wait");
            char name[] = "other";
            char* argv[] = {name, nullptr};
            note(QString("nested %1").arg(qmx::DaemonRunner::runDetached(1, argv, other)));
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _cond.wait(lock, [this] { return _stop && _mode != "deaf"; });
    }
    void shutdown() override { note("shutdown"); }
    void interrupt() override {
        note("interrupt");
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
        _cond.notify_all();
    }
    QString getServiceName() override { return _name; }
    void reportError(const QString& text) override { note("error: " + text); }
    void reportInfo(const QString& text) override {
        note("info: " + text);
        if (_mode == "slow-launch" && text.startsWith("Service launched"))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    void note(const QString& line) {
        std::lock_guard<std::mutex> lock(_noteMutex);
        QFile f(_trace);
        if (f.open(QIODevice::Append)) f.write((line + "\n").toLocal8Bit());
    }

private:
    QString _name, _trace, _mode;
    std::mutex _mutex, _noteMutex;
    std::condition_variable _cond;
    bool _stop = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: scm_test_service NAME TRACE MODE [ARG...]\n");
        return 2;
    }
    Work work(argv[1], argv[2], argv[3]);
    const int code = qmx::DaemonRunner::run(true, argc, argv, work);
    work.note(QString("exit %1").arg(code));
    return code;
}
