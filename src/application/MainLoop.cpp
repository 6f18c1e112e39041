/*
 * Turns the command-line switches into running front ends that share one broker, then parks the
 * calling thread for good. The video window is created before the text console and the automation
 * port, which start only on request.
 */
#include "MainLoop.h"

#include "AutomationInterface.h"
#include "CommandLine.h"
#include "QZCCComponent.h"
#include "QzCCBroker.h"
#include "TextUI.h"
#include "VideoWindow.h"
#include "cantlow/ZvfLogger.h"
#include "zvf/Thread.h"

#include <cstdio>

namespace {
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc");
const char* const kSource = "src\\application\\windows\\MainLoop";
}  // namespace

void MainLoop::start(QzCCBroker* broker, QZCCComponent* component, int argc, char** argv) {
    MainLoopOptions options = getMainLoopOptions(argc, argv);
    ZVF_LOG_AT(logger, ZVF_LOG_DEBUG, kSource, "MainLoop::start", "Tolq application loop initializing");

    // These objects live until the process ends.
    if (options.ShowVideoWindow) {
        std::printf("Create videoWindow\n");
        // Redirected standard output is fully buffered, so without the flush this line could be
        // missing if the constructor hung or crashed.
        std::fflush(stdout);
        new VideoWindow(broker);
        std::printf("Created videoWindow\n");
        std::fflush(stdout);
    }
    if (options.StartTextConsole) {
        auto* console = new TextUI(broker, component);
        console->start();
    }
    if (options.StartAutomationPort) {
        auto* automation = new AutomationInterface(broker);
        automation->start();
    }
    ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, "MainLoop::start", "Starting main loop");
    // The function is declared [[noreturn]], so leaving this loop would be undefined behaviour.
    for (;;) zvf::Thread::sleep(1000);
}
