#include "CrashHandler.h"

#include "cantlow/ZvfLogger.h"
#include "win32/Environment.h"

#include "tesk/Tesk.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
std::shared_ptr<Zvf::cantlow::LogController> controller = Zvf::cantlow::LogController::GetInstance();
constexpr size_t kMaxPath = 260;
void prepareCrashDump();
ZvfLogger* logger = ZvfLogger_getLogger("zvf.qzc");
const char* const kSource = "src\\application\\CrashHandler";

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

void installCrashHandler() {
    prepareCrashDump();
    crashCallback() = writeCrashDump;
}

void installExceptionFilter() {
    win32::setUnhandledExceptionFilter(topLevelExceptionFilter);
    // Threads of the common library get their own signal stack as they start.
    tesk::setThreadStartHook(win32::installThreadCrashStack);
}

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

namespace {
// Made before any crash, read inside the signal handler: the dump folder as a
// native path, and the offset of local time from UTC.
char g_dumpFolder[kMaxPath + 1];
long g_utcOffset = 0;

void prepareCrashDump() {
    std::string localAppData = win32::localAppDataFolder();
    g_dumpFolder[0] = '\0';
    if (localAppData.empty()) return;
    std::string folder = win32::toNativePath(localAppData + "\\Norvel\\Tolq");
    if (folder.size() > kMaxPath) return;
    std::memcpy(g_dumpFolder, folder.c_str(), folder.size() + 1);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    g_utcOffset = local.tm_gmtoff;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(long days, int& year, int& month, int& day) {
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Appends value with width digits (zero-padded).
char* putDigits(char* out, long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}
}  // namespace

// Runs inside the signal handler: no allocation, no lock that may be held, no
// stdio; only what was prepared at installation, write(2) and open(2).
void writeCrashDump(win32::ExceptionPointers* pointers) {
    // With writing off nothing is buffered, so this writes nothing.
    Zvf::cantlow::flushInSignalHandler();
    if (g_dumpFolder[0] == '\0') return;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long local = static_cast<long>(now.tv_sec) + g_utcOffset;
    long days = local / 86400, secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int year, month, day;
    civilFromDays(days, year, month, day);
    char path[kMaxPath + 32];
    size_t folderLength = std::strlen(g_dumpFolder);
    std::memcpy(path, g_dumpFolder, folderLength);
    char* p = path + folderLength;
    const char prefix[] = "/qzc_";
    std::memcpy(p, prefix, sizeof prefix - 1);
    p += sizeof prefix - 1;
    p = putDigits(p, year, 4);
    p = putDigits(p, month, 2);
    p = putDigits(p, day, 2);
    *p++ = '-';
    p = putDigits(p, secs / 3600, 2);
    p = putDigits(p, secs / 60 % 60, 2);
    p = putDigits(p, secs % 60, 2);
    std::memcpy(p, ".dmp", 5);
    if (static_cast<size_t>(p + 4 - path) > kMaxPath) return;
    // The folder is not created here: without it there is no dump.
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    win32::miniDumpWriteDump(fd, pointers);
    ::close(fd);
}

namespace {
// SIGTERM and SIGINT wait on a thread of their own (they are blocked in every
// other thread), so that the log is flushed with ordinary, locking calls before
// the signal ends the process as it would have.
void* waitForStopSignal(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    int sig = 0;
    if (::sigwait(set, &sig) != 0) return nullptr;
    ZVF_LOG_AT(logger, ZVF_LOG_INFO, kSource, "waitForStopSignal",
               "Stopping on signal " << sig << (sig == SIGTERM ? " (SIGTERM)" : " (SIGINT)"));
    controller->flush();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}
}  // namespace

void installStopSignalFlush() {
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, waitForStopSignal, &set) == 0) ::pthread_detach(thread);
}
