/*
 * Looks options up with a linear scan of the argument array and derives the main loop's switches
 * from it.
 */
#include "CommandLine.h"

bool getCommandLineOption(int argc, char** argv, const std::string& option, std::string& value) {
    for (int i = 0; i < argc; ++i) {
        if (!argv[i] || option != argv[i]) continue;
        if (i + 1 < argc && argv[i + 1]) value = argv[i + 1];
        return true;
    }
    return false;
}

bool hasCommandLineOption(int argc, char** argv, const std::string& option) {
    std::string ignored;
    return getCommandLineOption(argc, argv, option, ignored);
}

MainLoopOptions getMainLoopOptions(int argc, char** argv) {
    MainLoopOptions options;
    // The program path is skipped so that it can't match an option; argc 3 leaves two arguments,
    // argc 0 an empty scan.
    int count = argc > 0 ? argc - 1 : 0;
    char** args = argc > 0 ? argv + 1 : argv;
    options.StartTextConsole = hasCommandLineOption(count, args, "-t") || hasCommandLineOption(count, args, "-b");
    options.StartAutomationPort = hasCommandLineOption(count, args, "-A");
    return options;
}
