// Crash handling of qzc: the process-wide filter calls the crash callback, which
// flushes the log and writes "qzc_YYYYMMDD-HHMMSS.dmp" under LOCALAPPDATA\Norvel\Tolq.
#pragma once

#include "win32/CrashDump.h"

#include <ctime>
#include <functional>
#include <string>

using CrashCallback = std::function<void(win32::ExceptionPointers*)>;

long topLevelExceptionFilter(win32::ExceptionPointers* pointers);
// Puts writeCrashDump into the crash callback slot.
void installCrashHandler();
// Installs topLevelExceptionFilter as the process's filter.
void installExceptionFilter();
// Async-signal-safe: it writes the buffered log and the dump with what
// installCrashHandler prepared.
void writeCrashDump(win32::ExceptionPointers* pointers);
// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread made
// after it) and waits for them on a thread that flushes the log, then lets the
// signal end the process. Call first in main.
void installStopSignalFlush();

// Local time as YYYYMMDD-HHMMSS.
std::string getLocalTimeStamp();
std::string formatTimeStamp(const std::tm& time);
// folder + "\qzc_" + time stamp + ".dmp"
std::string crashDumpFileName(const std::string& folder, const std::tm& time);
