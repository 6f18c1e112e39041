// Cost of one log call with trace off (a level test only) and on (formatted and
// written to a buffered file), on 1 and 8 threads, for ZvfLog and for spdlog
// doing the same work, as interleaved repetitions; one summary line per pair follows.
#include "cantlow/ZvfLogger.h"

#include "../common/RatioReporter.h"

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

}  // namespace

int main(int argc, char** argv) {
    initializeInterleaved(argc, argv);
    setUp();
    // Wall time per call with all threads together, ZvfLog beside spdlog.
    std::vector<tolqbench::RatioPair> pairs;
    for (const char* threads : {"1", "8"}) {
        for (const char* mode : {"Off", "On"}) {
            pairs.emplace_back(std::string("ZvfTrace") + mode + "/threads:" + threads,
                               std::string("SpdlogTrace") + mode + "/threads:" + threads,
                               std::string("qzc log call, trace ") + (mode[1] == 'f' ? "off" : "on, to the file") +
                                   ", " + threads + (threads[0] == '1' ? " thread" : " threads"),
                               1.0);
        }
    }
    tolqbench::RatioReporter reporter(pairs, true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    tearDown();
    benchmark::Shutdown();
    return 0;
}
