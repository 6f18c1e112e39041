// Solvark: the thin client's log collector. Serves the hosted side's log peer on
// two streams until SIGTERM, SIGABRT or SIGINT.
#include "Connection.h"
#include "Logging.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

SOLVARK_LOGGER();

bool g_stop = false;
std::mutex g_mutex;
std::condition_variable g_condition;

void SetupLogger() {
    // The same folder the logs are collected from and deleted in.
    const std::string path = solvark::LogFolderPath() + "LogCollection.log";
    ZvfLogger_initialize(path.c_str());
    solvark::Controller().setLogLevel(ZVF_LOG_DEBUG);
    ZvfLog(g_log, ZVF_LOG_INFO, __FILE__, __LINE__, "SetupLogger", "*" + std::string(54, '-') + "*");
    ZvfLog(g_log, ZVF_LOG_INFO, __FILE__, __LINE__, "SetupLogger", "Logging Started: LogCollection");
}

// Runs on the main thread once sigwait has taken the signal, so logging and
// waking the waiter are safe here.
void SigHandler(int) {
    SLOG(ZVF_LOG_DEBUG, "SigHandler", "SIG_TERM caught.");
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stop = true;
    g_condition.notify_all();
}

}  // namespace

int main() {
    // The stop signals are blocked before any thread exists (the logger starts
    // its flush thread), so every thread inherits the mask and only the main
    // thread's sigwait takes them: one that comes during start-up waits for it,
    // and one that comes during the stop is left pending.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGABRT);
    sigset_t withInt = stopSignals;
    sigaddset(&withInt, SIGINT);
    const bool blocked = pthread_sigmask(SIG_BLOCK, &withInt, nullptr) == 0;
    if (blocked) {
        stopSignals = withInt;
    } else {
        // SIGTERM must still stop the program.
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    }

    SetupLogger();
    SLOG(ZVF_LOG_DEBUG, "main", "Entered main.");
    SLOG(ZVF_LOG_DEBUG, "main", "Adding signal handler.");
    if (!blocked) SLOG(ZVF_LOG_DEBUG, "main", "Error adding signal handler.");

    SLOG(ZVF_LOG_DEBUG, "main", "Starting main application...");
    auto* app = new solvark::LogCollectorApp;

    SLOG(ZVF_LOG_DEBUG, "main", "Locking mutex.");
    std::unique_lock<std::mutex> lock(g_mutex);
    SLOG(ZVF_LOG_DEBUG, "main", "Waiting on mutex.");
    ZvfLogger_flush();
    while (!g_stop) {
        lock.unlock();
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0) SigHandler(signal);
        lock.lock();
        g_condition.wait(lock, [] { return g_stop; });
    }
    SLOG(ZVF_LOG_DEBUG, "main", "Condition returned, stopping application.");
    delete app;
    SLOG(ZVF_LOG_DEBUG, "main", "Unlocking mutex.");
    lock.unlock();
    SLOG(ZVF_LOG_DEBUG, "main", "Exiting process.");
    ZvfLogger_flush();
    return 0;
}
