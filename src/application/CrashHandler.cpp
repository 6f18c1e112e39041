#include "CrashHandler.h"

#include "cantlow/ZvfLogger.h"
#include "win32/Environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {
std::shared_ptr<Zvf::cantlow::LogController> controller = Zvf::cantlow::LogController::GetInstance();
constexpr size_t kMaxPath = 260;

CrashCallback& crashCallback() {
    static CrashCallback* slot = new CrashCallback;
    return *slot;
}
}  // namespace

long topLevelExceptionFilter(win32::ExceptionPointers* pointers) {
    CrashCallback& callback = crashCallback();
    if (callback) callback(pointers);
    return 0;
}

void installCrashHandler() { crashCallback() = writeCrashDump; }

void installExceptionFilter() { win32::setUnhandledExceptionFilter(topLevelExceptionFilter); }

std::string formatTimeStamp(const std::tm& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string getLocalTimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return formatTimeStamp(local);
}

std::string crashDumpFileName(const std::string& folder, const std::tm& time) {
    char name[kMaxPath + 1];
    int n = std::snprintf(name, sizeof name, "%s\\%s_%s.dmp", folder.c_str(), "qzc", formatTimeStamp(time).c_str());
    if (n < 0 || static_cast<size_t>(n) > kMaxPath) return std::string();
    return name;
}

void writeCrashDump(win32::ExceptionPointers* pointers) {
    if (controller->isLogWritingEnabled()) controller->flush();
    std::string localAppData = win32::localAppDataFolder();
    if (localAppData.empty()) return;
    char folder[kMaxPath + 1];
    int n = std::snprintf(folder, sizeof folder, "%s\\Norvel\\Tolq", localAppData.c_str());
    if (n < 0 || static_cast<size_t>(n) > kMaxPath) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string name = crashDumpFileName(folder, local);
    if (name.empty()) return;
    // The folder is not created here: without it there is no dump.
    int fd = ::open(win32::toNativePath(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    win32::miniDumpWriteDump(fd, pointers);
    ::close(fd);
}
