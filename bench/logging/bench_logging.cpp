// Cost of one log call with trace off (a level test only) and on (formatted and
// written to a buffered file), on 1 and 8 threads, for ZvfLog and for spdlog
// doing the same work. A table of the ratios follows the usual output.
#include "cantlow/ZvfLogger.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

std::string g_folder;
ZvfLogger* g_zvf = ZvfLogger_getLogger("zvf.qzc.bench");
std::shared_ptr<spdlog::logger> g_spd;

void setUp() {
    char tmpl[] = "/tmp/bench-logging-XXXXXX";
    g_folder = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    ZvfLogger_initialize((g_folder + "/zvf.log").c_str());
    g_spd = std::make_shared<spdlog::logger>(
        "zvf.qzc.bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_folder + "/spdlog.log", true));
    // The same fields as the ZvfLog entries: time, thread, level, logger, function, place.
    g_spd->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %l %n %! (%s:%#) - %v");
    g_spd->flush_on(spdlog::level::off);
}

void tearDown() {
    Zvf::cantlow::LogController::GetInstance()->flush();
    ZvfLogger_initialize("");
    g_spd->flush();
    g_spd.reset();
    std::remove((g_folder + "/zvf.log").c_str());
    std::remove((g_folder + "/spdlog.log").c_str());
    ::rmdir(g_folder.c_str());
}

void ZvfLog_Trace(benchmark::State& state, bool on) {
    Zvf::cantlow::LogController::GetInstance()->setLogLevel(on ? ZVF_LOG_TRACE : ZVF_LOG_INFO);
    int64_t i = 0;
    for (auto _ : state) {
        ZVF_LOG(g_zvf, ZVF_LOG_TRACE, "Benchmark entry " << i << " of " << state.thread_index());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void Spdlog_Trace(benchmark::State& state, bool on) {
    g_spd->set_level(on ? spdlog::level::trace : spdlog::level::info);
    int64_t i = 0;
    for (auto _ : state) {
        SPDLOG_LOGGER_CALL(g_spd, spdlog::level::trace, "Benchmark entry {} of {}", i, state.thread_index());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void ZvfTraceOff(benchmark::State& s) { ZvfLog_Trace(s, false); }
void ZvfTraceOn(benchmark::State& s) { ZvfLog_Trace(s, true); }
void SpdlogTraceOff(benchmark::State& s) { Spdlog_Trace(s, false); }
void SpdlogTraceOn(benchmark::State& s) { Spdlog_Trace(s, true); }

BENCHMARK(ZvfTraceOff)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SpdlogTraceOff)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(ZvfTraceOn)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SpdlogTraceOn)->Threads(1)->Threads(8)->UseRealTime();

// Keeps the time per call of each run and prints ZvfLog / spdlog afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            // Wall time per call with all threads together: the inverse of the call rate.
            auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end() || rate->second.value <= 0) continue;
            double ns = 1e9 / rate->second.value;
            std::string name = run.run_name.function_name;
            bool zvf = name.rfind("Zvf", 0) == 0;
            std::string mode = name.find("Off") != std::string::npos ? "trace off" : "trace on";
            (zvf ? zvf_ : spd_)[{mode, run.threads}] = ns;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-10s %8s %16s %16s %8s\n", "mode", "threads", "ZvfLog ns/call", "spdlog ns/call", "ratio");
        for (const auto& entry : zvf_) {
            auto other = spd_.find(entry.first);
            if (other == spd_.end()) continue;
            std::printf("%-10s %8d %16.2f %16.2f %8.2f\n", entry.first.first.c_str(), entry.first.second, entry.second,
                        other->second, other->second > 0 ? entry.second / other->second : 0.0);
        }
        std::printf("(ratio = ZvfLog / spdlog; below 1 means ZvfLog is faster)\n");
    }

private:
    std::map<std::pair<std::string, int>, double> zvf_, spd_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setUp();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    tearDown();
    benchmark::Shutdown();
    return 0;
}
