// What idle queues cost: vdihost with libTavrel.so and hostedsim, 64 queue pairs
// open (each echoed back by the hosted side) and no traffic; the host process's
// CPU time over 10 seconds, read from /proc. The bus's ports are fixed, so the
// program re-runs itself in a network namespace of its own.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "../../tools/hostedsim/testing/ChildProcess.h"
#include "../common/Summary.h"

namespace {

// It is read by both loops in Run and by the printed figure, so main changes it before calling
// Run.
int kPairs = 64;  // IDLE_BENCH_PAIRS overrides it
constexpr int kSeconds = 10;
constexpr double kGoalPercent = 1.0;

std::string AddressOf(zmq::context_t& ctx, const std::string& name, const std::string& type) {
    zmq::socket_t req(ctx, ZMQ_REQ);
    // Without this, a request that nobody picked up would keep the context from shutting down when
    // Run returns early.
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 10000);
    req.connect("tcp://127.0.0.1:5558");
    req.send(zmq::buffer("{ \"command\": \"getQueueAddress\", \"name\": \"" + name + "\", \"type\": \"" + type + "\" }"));
    zmq::message_t reply;
    if (!req.recv(reply)) return "";
    std::string r = reply.to_string();
    auto at = r.find("tcp://");
    return at == std::string::npos ? "" : r.substr(at, r.find('"', at) - at);
}

// User + system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so
    // counting fields is only reliable after the last one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping the parenthesis and the space makes the first token field 3, which is why the loop
    // counts from 3. User time is field 14 and system time field 15.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) stime = std::atol(f.c_str());
    }
    return utime + stime;
}

int Run() {
    // The simulator starts first because the host needs its port on the command line.
    ChildProcess sim({HOSTEDSIM_PATH, "--agent", "--packet-size", "4992"});
    const std::string l = sim.Expect("LISTENING");
    // "LISTENING " is ten characters, so "LISTENING 5000" yields port "5000" below, and a line of
    // ten or fewer carries no port.
    if (l.size() <= 10) return std::puts("FAIL hostedsim did not listen"), 1;
    ChildProcess host({VDIHOST_PATH, "--lib", TAVREL_PATH, "--type", "1", "--port", l.substr(10)});
    if (sim.Expect("AGENT connected", 15000).empty()) return std::puts("FAIL the agents did not connect"), 1;

    zmq::context_t ctx(1);
    // Declared after the context so that the sockets are destroyed before it, on the early returns
    // too; the context's shutdown waits until its sockets are closed.
    std::vector<std::unique_ptr<zmq::socket_t>> out, in;
    for (int i = 0; i < kPairs; ++i) {
        const std::string x = "IdleX" + std::to_string(i), y = "IdleY" + std::to_string(i);
        sim.Send("echo " + x + " " + y);
        out.push_back(std::make_unique<zmq::socket_t>(ctx, ZMQ_PUSH));
        in.push_back(std::make_unique<zmq::socket_t>(ctx, ZMQ_PULL));
        out.back()->set(zmq::sockopt::linger, 0);
        in.back()->set(zmq::sockopt::linger, 0);
        in.back()->set(zmq::sockopt::rcvtimeo, 10000);
        const std::string xa = AddressOf(ctx, x, "PUSH"), ya = AddressOf(ctx, y, "PULL");
        if (xa.empty() || ya.empty()) return std::puts("FAIL no queue address"), 1;
        // The sending end binds the address it was given, while the receiving end connects to its
        // own.
        out.back()->bind(xa);
        in.back()->connect(ya);
    }
    // This is a fixed wait, not a check. The ping round below is what proves each pair, and the
    // receive timeout of 10 seconds turns a dead pair into a failure.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Every pair carries a message before the quiet time starts.
    for (int i = 0; i < kPairs; ++i) {
        out[i]->send(zmq::buffer(std::string("ping")));
        zmq::message_t back;
        if (!in[i]->recv(back)) return std::printf("FAIL pair %d did not echo\n", i), 1;
    }
    const long t0 = CpuTicks(host.Pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const long t1 = CpuTicks(host.Pid());
    // The elapsed time is measured because a sleep may last longer than asked.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (t0 < 0 || t1 < 0) return std::puts("FAIL cannot read the host process's CPU time"), 1;
    // Ticks become seconds, then a share of the elapsed time: 5 ticks at 100 a second over 10 s
    // are 0.05 s of CPU, or 0.5 %. One tick is then 0.1 %, the finest step the figure can show.
    const double percent = 100.0 * (t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    std::printf("host process CPU with %d idle queue pairs over %.1f s: %.2f %% of a core\n", kPairs, wall, percent);
    char value[32], goal[48];
    std::snprintf(value, sizeof value, "%.2f %% of a core", percent);
    // The goal is printed without decimals, so a fractional kGoalPercent would show up rounded
    // here.
    std::snprintf(goal, sizeof goal, "< %.0f %% of a core", kGoalPercent);
    tolqbench::printFigure("idle CPU of the host process, " + std::to_string(kPairs) + " queue pairs, " +
                               std::to_string(kSeconds) + " s",
                           value, percent, kGoalPercent, goal, true);
    host.Send("quit");
    sim.Send("quit");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The variable marks the second run. It is set before execv, which hands the environment on,
    // so the program re-runs itself once and not endlessly.
    if (std::getenv("TAVREL_BENCH_IN_NETNS") == nullptr) {
        setenv("TAVREL_BENCH_IN_NETNS", "1", 1);
        std::vector<char*> args{const_cast<char*>(NETNS_RUN), argv[0]};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(NETNS_RUN, args.data());
        // Reached only when execv fails, since on success it does not return.
        return 1;
    }
    // Text that is not a number counts as 0, and the figure is then for a host without queues.
    if (const char* pairs = std::getenv("IDLE_BENCH_PAIRS")) kPairs = std::atoi(pairs);
    char tmpl[] = "/tmp/tavrel-idle-XXXXXX";
    if (mkdtemp(tmpl)) setenv("LOCALAPPDATA", tmpl, 1);
    const int rc = Run();
    // With an error code remove_all reports trouble instead of throwing, so the result of Run is
    // still returned.
    std::error_code ignored;
    std::filesystem::remove_all(tmpl, ignored);
    return rc;
}
