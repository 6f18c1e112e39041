// qzc: the media engine's main program. It ends only through _exit or a crash.
#include "CrashHandler.h"
#include "MainLoop.h"
#include "QZCCComponent.h"
#include "QzCCBroker.h"
#include "Startup.h"
#include "utilities/LoggingUtilities.h"
#include "zvf/Thread.h"

#include <google/protobuf/stubs/common.h>

namespace {
// Made once, never destroyed.
FileWatcher* g_flushWatcher = nullptr;

// Registration waits on the call server (up to its fetch time-out per server), so
// it runs beside the main loop: the console and the automation port are there at once.
class BackgroundRegistration : public zvf::Runnable {
public:
    BackgroundRegistration(QzCCBroker* broker, int argc, char** argv) : broker_(broker), argc_(argc), argv_(argv) {}
    void run() override { attemptRegistration(*broker_, argc_, argv_); }

private:
    QzCCBroker* broker_;
    int argc_;
    char** argv_;
};
}  // namespace

int main(int argc, char** argv) {
    handleInformationalOptions(argc, argv);

    installStopSignalFlush();
    installExceptionFilter();
    installCrashHandler();
    TolqLogger_init();
    logVersion();
    // Checked against the installed runtime: the headers this was built with
    // must not be newer than the library.
    google::protobuf::internal::VerifyVersion(GOOGLE_PROTOBUF_VERSION, GOOGLE_PROTOBUF_MIN_LIBRARY_VERSION,
                                              "src\\application\\Application");

    auto* broker = new QzCCBroker();
    applyCpuScore(*broker);

    auto* flushObserver = new FlushLogsObserver();
    g_flushWatcher = new FileWatcher(flushObserver);
    g_flushWatcher->Start(flushObserver->GetFileLocation());

    broker->setVolume(50);
    auto* component = new QZCCComponent(broker);
    auto* registration = new BackgroundRegistration(broker, argc, argv);
    auto* registrationThread = new zvf::Thread("Registration");
    if (registrationThread->start(registration) != 0) registration->run();
    MainLoop::start(broker, component, argc, argv);
}
