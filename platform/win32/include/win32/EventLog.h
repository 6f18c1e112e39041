// The event log: one file per source or log under a log folder
// ($TOLQ_EVENTLOG_DIR, else "tolq/eventlog" under the user's state folder),
// each event also sent to the local syslog daemon when its socket answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win32 {

typedef struct EventLogHandle* HANDLE_EVENTLOG;

constexpr uint16_t EVENTLOG_SUCCESS = 0;
constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

// Null on failure, with the reason in GetLastError().
HANDLE_EVENTLOG RegisterEventSourceA(const char* server, const char* source);
HANDLE_EVENTLOG OpenEventLogA(const char* server, const char* logName);
bool DeregisterEventSource(HANDLE_EVENTLOG handle);
bool CloseEventLog(HANDLE_EVENTLOG handle);
bool ReportEventA(HANDLE_EVENTLOG handle, uint16_t type, uint16_t category, uint32_t eventId, const void* sid,
                  uint16_t numStrings, uint32_t dataSize, const char** strings, const void* data);
bool ClearEventLogA(HANDLE_EVENTLOG handle, const char* backupFile);
uint32_t GetLastError();
void SetLastError(uint32_t code);

namespace eventlog {
// The texts of an event as the source's message file gives them; without one
// the file line carries the numbers and strings.
typedef std::string (*MessageFormatter)(uint16_t category, uint32_t eventId, const std::vector<std::string>& strings);
void setMessageFormatter(MessageFormatter formatter);
// The daemon's socket; empty: no mirror.
void setSyslogPath(const std::string& path);
std::string syslogPath();
// The folder the log files are in.
std::string folder();
}  // namespace eventlog

}  // namespace win32
