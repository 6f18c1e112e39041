// Cost of one log call with the level off (a level test only) and on (the
// line formatted, written to a file and flushed, as the file back end does
// for every line), for a media services logger and for spdlog doing the same.
#include "common/RatioReporter.h"
#include "qmx/Logger.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace {

// Raw pointer because main deletes it by hand, after g_spd is reset and the repository cleared;
// the delete removes the directory together with the log files in it.
QTemporaryDir* g_dir = nullptr;
std::shared_ptr<spdlog::logger> g_spd;

// Has to run before the benchmarks, which look up the two names configured here and dereference
// g_spd.
void setUp() {
    g_dir = new QTemporaryDir;
    qmx::LoggerRepository::allowedDirsUnrestricted = true;
    qmx::LoggerRepository::configure("bench.off", "stdout;warn");
    const QByteArray conf = ("file;" + g_dir->filePath("qmx.log") + ";1000000000000").toLocal8Bit();
    qmx::LoggerRepository::configure("bench.file", conf.constData());
    g_spd = std::make_shared<spdlog::logger>(
        "bench.file", std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_dir->filePath("spd.log").toStdString(), true));
    // The same line: time stamp, logger name, text; flushed like the file back end.
    g_spd->set_pattern("[%y/%m/%d %H:%M:%S.%e %n] %v");
    // Trace is spdlog's lowest level, so each line logged is flushed at once instead of waiting in
    // the stdio buffer.
    g_spd->flush_on(spdlog::level::trace);
}

void Qmx_Off(benchmark::State& state) {
    const qmx::Logger& logger = qmx::LoggerRepository::getLogger("bench.off");
    int64_t i = 0;
    for (auto _ : state) {
        // The guard keeps the strings from being joined while Debug is off, so the loop times the
        // level test alone. DoNotOptimize on the counter keeps the loop from being folded away.
        if (logger.isEnabled(qmx::LoggerBase::Debug))
            logger.log(QStringLiteral("Benchmark entry ") + QString::number(i) + QStringLiteral(" of ") + QString::number(7),
                       qmx::LoggerBase::Debug);
        benchmark::DoNotOptimize(++i);
    }
    state.SetItemsProcessed(state.iterations());
}

void Spdlog_Off(benchmark::State& state) {
    // g_spd is shared with Spdlog_File, which sets trace. Each of the two sets its own level on
    // entry, so they can run in any order or interleaved.
    g_spd->set_level(spdlog::level::warn);
    int64_t i = 0;
    for (auto _ : state) {
        // SPDLOG_LOGGER_CALL leaves the level test to run time. SPDLOG_LOGGER_DEBUG would be
        // compiled out under spdlog's default active level, info, and nothing would be measured.
        SPDLOG_LOGGER_CALL(g_spd, spdlog::level::debug, "Benchmark entry {} of {}", i, 7);
        benchmark::DoNotOptimize(++i);
    }
    state.SetItemsProcessed(state.iterations());
}

void Qmx_File(benchmark::State& state) {
    const qmx::Logger& logger = qmx::LoggerRepository::getLogger("bench.file");
    int64_t i = 0;
    for (auto _ : state) {
        if (logger.isEnabled(qmx::LoggerBase::Info))
            logger.log(QStringLiteral("Benchmark entry ") + QString::number(i) + QStringLiteral(" of ") + QString::number(7),
                       qmx::LoggerBase::Info);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void Spdlog_File(benchmark::State& state) {
    g_spd->set_level(spdlog::level::trace);
    int64_t i = 0;
    for (auto _ : state) {
        SPDLOG_LOGGER_CALL(g_spd, spdlog::level::info, "Benchmark entry {} of {}", i, 7);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Qmx_Off);
BENCHMARK(Spdlog_Off);
BENCHMARK(Qmx_File);
BENCHMARK(Spdlog_File);

}  // namespace

int main(int argc, char** argv) {
    initializeInterleaved(argc, argv);
    setUp();
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"Qmx_Off", "Spdlog_Off", "media services log call, level off", 1.0},
        {"Qmx_File", "Spdlog_File", "media services file logging, line written and flushed", 1.0}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The logger was never registered with spdlog, so this drops the last reference and closes
    // spd.log before the directory that holds it is deleted.
    g_spd.reset();
    qmx::LoggerRepository::clearRepository();
    delete g_dir;
    return 0;
}
