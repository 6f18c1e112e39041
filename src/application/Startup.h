// The steps of qzc's start-up, apart from main so tests can drive them.
#pragma once

class QzCCBroker;

// The texts of the informational options.
extern const char* const kTitle;
extern const char* const VERSION_TEXT;

// Handles -h, -v, -l and -c (the first present wins): prints, shuts protobuf down
// and ends the process with 0. Returns only when none is present.
void handleInformationalOptions(int argc, char** argv);

// Logs "Product Version: ", "SVN version: " and "Build Version: " from VERSION_TEXT.
void logVersion();
// A score below 100 counts three quarters, truncated toward zero.
int correctCpuScore(int score);
void applyCpuScore(QzCCBroker& broker);
// From -a and -d when both are given, else from "norvel.conf".
void attemptRegistration(QzCCBroker& broker, int argc, char** argv);
