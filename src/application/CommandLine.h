// Option matching of qzc: whole, case-sensitive texts; the first match wins.
#pragma once

#include <string>

// The value is the argument after the match, whatever it looks like; when the
// match is the last argument, value is left as it was.
bool getCommandLineOption(int argc, char** argv, const std::string& option, std::string& value);
bool hasCommandLineOption(int argc, char** argv, const std::string& option);

struct MainLoopOptions {
    bool ShowVideoWindow = true;
    bool StartTextConsole = false;     // "-t" or "-b"
    bool StartAutomationPort = false;  // "-A"
};

// From the arguments after the program path.
MainLoopOptions getMainLoopOptions(int argc, char** argv);
