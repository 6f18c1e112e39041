// Processes as the system starts, finds and ends them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace win32 {

// A process this one created; the pidfd stays valid even when the pid is reused.
struct ProcessHandle {
    int pid = 0;
    int pidfd = -1;
};

// Starts argv[0] (a path) with the given arguments, no shell involved. False with
// errno set when the program cannot be started.
bool createProcess(const std::vector<std::string>& argv, ProcessHandle& out);
// Ends the process through its handle (never by pid); false when it is gone or
// the signal cannot be sent.
bool terminateProcess(const ProcessHandle& process);
// Reaps it when it has ended, closes the handle.
void closeProcess(ProcessHandle& process);

// The ids and executable file names of running processes; false when the list
// cannot be read. A process whose file cannot be read is named "<unknown>".
bool enumProcesses(std::vector<std::pair<int, std::string>>& processes);

// Bringing a window to the front has no meaning here: the request is counted.
void requestForegroundWindow(const std::string& title);
int foregroundRequests();

}  // namespace win32
