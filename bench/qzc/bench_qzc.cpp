// qzc as a whole:
// - start-up: from the start of the process to its "Starting main loop" entry, in
//   repetitions interleaved with the same program's own floor ("qzc -v": loading
//   the program and its libraries, printing and exiting);
// - idle in a registered session (bench/qzc/idle-session.sh: the call server, the
//   hosted client, the VDI host with the channel library and qzc, registered, device
//   dialogs up, then left alone): threads, wake-ups per second (every thread's
//   voluntary context switches), CPU and memory over 10 seconds, the wake-ups beside
//   the stream workers' own floor (a worker waits 200 ms for input: 5 a second);
// - what one more stream pair adds: a sending and a receiving stream of the stream
//   library over the same channel, counted in this process with and without four
//   more pairs open and idle.
// qzc and the channel bind fixed ports, so the program re-runs itself in a network
// namespace of its own.
#include "../common/Summary.h"

#include "ChannelSession.h"
#include "ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIdleSeconds = 10;
constexpr double kIdleCpuGoalPercent = 1.0;
constexpr double kWakeUpsPerWorker = 5.0;  // one per 200 ms input wait
constexpr int kStartUps = 9;
constexpr double kStartUpLimitMs = 200;  // no page set one: ours, several times a quiet start
constexpr int kExtraPairs = 4;

std::string g_folder;  // the folder qzc's start-ups run in

// ---- /proc figures --------------------------------------------------------------

struct ProcessFigures {
    long threads = 0;
    long wakeUps = 0;   // voluntary context switches of every thread
    long cpuTicks = 0;  // user + system
    long rssKiB = 0;
    long contexts = 0;  // ZeroMQ contexts: one reaper thread each
};

long FieldOf(const std::string& file, const char* name) {
    std::ifstream in(file);
    std::string line;
    const size_t n = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, n, name) == 0) return std::atol(line.c_str() + n);
    return -1;
}

ProcessFigures Read(pid_t pid) {
    ProcessFigures f;
    const std::string base = "/proc/" + std::to_string(pid);
    f.rssKiB = FieldOf(base + "/status", "VmRSS:");
    if (DIR* dir = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = base + "/task/" + e->d_name;
            ++f.threads;
            const long v = FieldOf(task + "/status", "voluntary_ctxt_switches:");
            if (v > 0) f.wakeUps += v;
            std::ifstream comm(task + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "ZMQbg/Reaper") ++f.contexts;
        }
        closedir(dir);
    }
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) f.cpuTicks += std::atol(field.c_str());
    }
    return f;
}

struct IdleFigures {
    ProcessFigures end;
    double wakeUpsPerSecond = 0, cpuPercent = 0;
};

IdleFigures MeasureIdle(pid_t pid, int seconds) {
    const ProcessFigures a = Read(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    IdleFigures r;
    r.end = Read(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // The measuring thread's own sleep is one wake-up when it is in the process.
    const long own = pid == getpid() ? 1 : 0;
    r.wakeUpsPerSecond = (r.end.wakeUps - a.wakeUps - own) / wall;
    r.cpuPercent = 100.0 * (r.end.cpuTicks - a.cpuTicks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    return r;
}

// ---- start-up -------------------------------------------------------------------

// Runs qzc with args in the start-up folder until a line holding until appears on its
// output (or, with until empty, until it exits); the time taken, or -1.
double TimeRun(const std::vector<std::string>& args, const std::string& until) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (chdir((g_folder + "/cwd").c_str()) != 0) _exit(127);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    bool seen = false;
    const auto deadline = t0 + std::chrono::seconds(60);  // a fault only
    char chunk[4096];
    while (!seen && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        const ssize_t r = read(out[0], chunk, sizeof chunk);
        if (r <= 0) break;  // the program ended
        text.append(chunk, static_cast<size_t>(r));
        seen = !until.empty() && text.find(until) != std::string::npos;
    }
    const auto t1 = Clock::now();
    if (!until.empty()) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    const bool ok = until.empty() ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : seen;
    return ok ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

void StartUp() {
    g_folder = std::filesystem::temp_directory_path() / ("tolq-bench-qzc-" + std::to_string(getpid()));
    for (const char* sub : {"/local", "/roaming", "/cwd", "/tmp"})
        std::filesystem::create_directories(g_folder + sub);
    std::ofstream(g_folder + "/cwd/norvel.conf") << "[vosk]\nip =\n";
    setenv("LOCALAPPDATA", (g_folder + "/local").c_str(), 1);
    setenv("APPDATA", (g_folder + "/roaming").c_str(), 1);
    setenv("TEMP", (g_folder + "/tmp").c_str(), 1);
    setenv("TOLQ_REGISTRY_ROOT", (g_folder + "/registry").c_str(), 1);
    setenv("TOLQ_PROTECTION_KEY_FILE", (g_folder + "/protection.key").c_str(), 1);
    setenv("MORROW_CONTROL_SOCKET", (g_folder + "/morrow.sock").c_str(), 1);
    setenv("TOLQ_WINDOWS_STATE", (g_folder + "/windows").c_str(), 1);
    setenv("CANTLOW_ECHO", "4", 1);  // the info entry "Starting main loop" on its output

    // Pairs in random order, so that both share the machine's ups and downs.
    std::vector<double> starts, floors;
    std::mt19937 order(std::random_device{}());
    for (int i = 0; i < kStartUps; ++i) {
        const bool floorFirst = order() & 1;
        double floor = floorFirst ? TimeRun({QZC_PATH, "-v"}, "") : 0;
        const double start = TimeRun({QZC_PATH}, "Starting main loop");
        if (!floorFirst) floor = TimeRun({QZC_PATH, "-v"}, "");
        if (start > 0) starts.push_back(start);
        if (floor > 0) floors.push_back(floor);
    }
    const double start = tolqbench::median(starts), floor = tolqbench::median(floors);
    std::printf("qzc start-up to \"Starting main loop\": median %.1f ms of %zu; qzc -v (load and exit): %.1f ms\n",
                start * 1e3, starts.size(), floor * 1e3);
    char value[96], goal[64];
    std::snprintf(value, sizeof value, "%.1f ms (qzc -v: %.1f ms)", start * 1e3, floor * 1e3);
    std::snprintf(goal, sizeof goal, "<= %.0f ms (no page set one)", kStartUpLimitMs);
    tolqbench::printFigure("qzc start-up to \"Starting main loop\"", starts.size() == kStartUps ? value : "-",
                           starts.size() == kStartUps ? start * 1e3 : -1, kStartUpLimitMs, goal);
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

// ---- idle in a registered session ----------------------------------------------------

bool IdleSession() {
    ChildProcess session({"/bin/bash", IDLE_SESSION_SCRIPT, BUILD_DIR});
    const std::string line = session.Expect("QZC_PID ", 240000);
    if (line.size() <= 8) {
        std::puts("FAIL the registered session did not come up");
        tolqbench::printFigure("qzc idle in a registered session, CPU", "-", -1, kIdleCpuGoalPercent, "-");
        return false;
    }
    const pid_t pid = static_cast<pid_t>(std::atol(line.c_str() + 8));
    // Registration's own traffic settles first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const IdleFigures f = MeasureIdle(pid, kIdleSeconds);
    session.Send("stop");
    session.Stop(20000);
    const double floor = kWakeUpsPerWorker * static_cast<double>(f.end.contexts);
    std::printf("qzc idle in a registered session over %d s: %ld threads, %ld streams (ZeroMQ contexts), "
                "%.1f wake-ups/s (floor %.0f/s), %.2f %% of a core, RSS %.1f MiB\n",
                kIdleSeconds, f.end.threads, f.end.contexts, f.wakeUpsPerSecond, floor, f.cpuPercent,
                f.end.rssKiB / 1024.0);
    char value[96], goal[48];
    std::snprintf(value, sizeof value, "%.2f %% of a core (%ld threads, RSS %.0f MiB)", f.cpuPercent, f.end.threads,
                  f.end.rssKiB / 1024.0);
    std::snprintf(goal, sizeof goal, "<= %.0f %% of a core", kIdleCpuGoalPercent);
    tolqbench::printFigure("qzc idle in a registered session, CPU", value, f.cpuPercent, kIdleCpuGoalPercent, goal);
    char ours[48], anchor[48];
    std::snprintf(ours, sizeof ours, "%.1f /s", f.wakeUpsPerSecond);
    std::snprintf(anchor, sizeof anchor, "%.0f /s", floor);
    tolqbench::printRatio("qzc idle in a registered session, wake-ups",
                          "5 /s per stream worker, " + std::to_string(f.end.contexts) + " workers", ours, anchor,
                          floor > 0 ? f.wakeUpsPerSecond / floor : 0, 0);
    return true;
}

// ---- one more stream pair ---------------------------------------------------------

bool StreamPairs() {
    using namespace QzcCommunication;
    hosted_test::ChannelSession channel;
    if (!channel.Start(1)) return std::printf("FAIL the channel did not start: %s\n", channel.failure.c_str()), false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const IdleFigures before = MeasureIdle(getpid(), kIdleSeconds);
    std::vector<IStream*> streams;
    bool ok = true;
    for (int i = 0; i < kExtraPairs && ok; ++i) {
        const std::string out = "IdlePairQ" + std::to_string(i), back = "IdlePairBackQ" + std::to_string(i);
        ok = !channel.SimSays("echo " + out + " " + back, "OK").empty();
        IStream *sender = nullptr, *receiver = nullptr;
        ok = ok && CreateStream(&receiver, back.c_str(), STREAM_RECEIVE, false, true) == STREAM_OK;
        if (receiver) streams.push_back(receiver);
        ok = ok && CreateStream(&sender, out.c_str(), STREAM_SEND, false, true) == STREAM_OK;
        if (sender) streams.push_back(sender);
    }
    ok = ok && hosted_test::WaitUntil(
                   [&] { return std::all_of(streams.begin(), streams.end(), [](IStream* s) { return s->IsAvailable(); }); },
                   60000);
    IdleFigures after;
    if (ok) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        after = MeasureIdle(getpid(), kIdleSeconds);
    }
    for (IStream* s : streams) ReleaseStream(s);
    if (!ok) {
        std::puts("FAIL the stream pairs did not become available");
        return false;
    }
    const double threads = double(after.end.threads - before.end.threads) / kExtraPairs;
    const double wakeUps = (after.wakeUpsPerSecond - before.wakeUpsPerSecond) / kExtraPairs;
    const double cpu = (after.cpuPercent - before.cpuPercent) / kExtraPairs;
    const double rss = double(after.end.rssKiB - before.end.rssKiB) / kExtraPairs / 1024.0;
    std::printf("one more stream pair (of %d, idle over %d s): %.1f threads, %.1f wake-ups/s (floor %.0f/s), "
                "%.3f %% of a core, RSS %.2f MiB\n",
                kExtraPairs, kIdleSeconds, threads, wakeUps, 2 * kWakeUpsPerWorker, cpu, rss);
    char ours[64], anchor[48];
    std::snprintf(ours, sizeof ours, "%.1f /s (%.1f threads)", wakeUps, threads);
    std::snprintf(anchor, sizeof anchor, "%.0f /s", 2 * kWakeUpsPerWorker);
    tolqbench::printRatio("one more idle stream pair, wake-ups", "5 /s per stream worker, 2 workers", ours, anchor,
                          wakeUps > 0 ? wakeUps / (2 * kWakeUpsPerWorker) : 0, 0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QZC_BENCH_IN_NETNS") == nullptr) {
        setenv("QZC_BENCH_IN_NETNS", "1", 1);
        std::vector<char*> args{const_cast<char*>(NETNS_RUN), argv[0]};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(NETNS_RUN, args.data());
        return 1;
    }
    // Benchmark-library options (a short check run) do not apply here.
    StartUp();
    unsetenv("CANTLOW_ECHO");
    const bool idle = IdleSession();
    const bool pairs = StreamPairs();
    return idle && pairs ? 0 : 1;
}
