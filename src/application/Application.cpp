// qzc: the media engine's main program. It ends only through _exit or a crash.
#include "CrashHandler.h"
#include "MainLoop.h"
#include "QZCCComponent.h"
#include "QzCCBroker.h"
#include "Startup.h"
#include "utilities/LoggingUtilities.h"

#include <google/protobuf/stubs/common.h>

namespace {
// Made once, never destroyed.
FileWatcher* g_flushWatcher = nullptr;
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
    attemptRegistration(*broker, argc, argv);
    MainLoop::start(broker, component, argc, argv);
}
