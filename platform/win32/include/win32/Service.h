// Service control: the calls a service process and a controlling process make
// of the service control manager, which tools/scm plays over a Unix socket
// ($TOLQ_SCM_SOCKET, else "tolq-scm.sock" in $XDG_RUNTIME_DIR or /tmp). A process
// counts as started by the manager when $TOLQ_SCM_SERVICE names its service.
// Failures set GetLastError() to the Windows code.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

typedef struct ScHandleObject* SC_HANDLE;
typedef struct ServiceStatusObject* SERVICE_STATUS_HANDLE;

constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr uint32_t SERVICE_START = 0x0010;
constexpr uint32_t SERVICE_STOP = 0x0020;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr int SC_STATUS_PROCESS_INFO = 0;

constexpr uint32_t ERROR_INTERNAL_ERROR = 1359;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr uint32_t ERROR_SERVICE_DATABASE_LOCKED_CODE = 1055;

struct SERVICE_STATUS {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
};
struct SERVICE_STATUS_PROCESS {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
    uint32_t dwProcessId;
    uint32_t dwServiceFlags;
};

typedef void (*LPSERVICE_MAIN_FUNCTIONA)(uint32_t argc, char** argv);
typedef void (*LPHANDLER_FUNCTION)(uint32_t control);
struct SERVICE_TABLE_ENTRYA {
    char* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// The controlling side. `machine` must be null (this computer).
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, uint32_t access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, uint32_t access);
// Installs `name` to run `commandLine` (arguments separated by tabs).
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const std::string& commandLine);
bool DeleteService(SC_HANDLE service);
bool CloseServiceHandle(SC_HANDLE handle);
bool StartServiceA(SC_HANDLE service, uint32_t argc, const char** argv);
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);
bool QueryServiceStatusEx(SC_HANDLE service, int level, uint8_t* buffer, uint32_t size, uint32_t* needed);

// The service side. The dispatcher runs the table's first service main on a
// thread of its own and delivers controls on the calling thread until that
// main returns.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

uint32_t GetTickCount();
void Sleep(uint32_t ms);

namespace scm {
std::string socketPath();
}  // namespace scm

}  // namespace win32
