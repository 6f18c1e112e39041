// Goal: a DynConf getter at most 1.5x QSettings::value on the same INI file,
// with one reader and with eight.
#include "qmx/DynConf.h"
#include "qmx/Logger.h"

#include "common/RatioReporter.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Created on first use and kept until the program exits, when the directory and the file in it are
// removed.
QTemporaryDir& dir() {
    static QTemporaryDir d;
    return d;
}

// Writes the file and loads it into DynConf on the first call. The static's initialisation runs
// once even when eight benchmark threads arrive together; the others wait for it. Values are key
// number times 100 plus section number, so key17 in Section3 holds 1703.
QString iniPath() {
    static const QString path = [] {
        const QString p = dir().filePath("bench.ini");
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly)) std::abort();
        for (int s = 0; s < 8; ++s) {
            f.write(QString("[Section%1]\n").arg(s).toLatin1());
            for (int k = 0; k < 32; ++k) f.write(QString("key%1=%2\n").arg(k).arg(k * 100 + s).toLatin1());
        }
        // Closing flushes the buffered text, so that init reads the complete file.
        f.close();
        if (qmx::DynConf::init(p, qmx::LoggerRepository::getLogger("bench")) != 0) std::abort();
        return p;
    }();
    return path;
}

// Built ahead of the loops, so neither side pays for constructing its key strings.
const QString kSection = QStringLiteral("Section3");
const QString kKey = QStringLiteral("key17");
const QString kSettingsKey = QStringLiteral("Section3/key17");

void Ours_Get(benchmark::State& state) {
    // Called for its side effect: DynConf must be loaded before the getter is timed.
    iniPath();
    const qmx::DynConf& c = qmx::DynConf::instance();
    for (auto _ : state) benchmark::DoNotOptimize(c.getInt32(kSection, kKey, 0));
    state.SetItemsProcessed(state.iterations());
}

void QSettings_Value(benchmark::State& state) {
    // Each benchmark thread opens its own QSettings object, while the getter case shares one
    // DynConf instance among its threads.
    QSettings s(iniPath(), QSettings::IniFormat);
    for (auto _ : state) benchmark::DoNotOptimize(s.value(kSettingsKey, 0).toInt());
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Ours_Get1", Ours_Get)->Threads(1);
    benchmark::RegisterBenchmark("QSettings_Value1", QSettings_Value)->Threads(1);
    // With eight readers the wall time is what counts, since CPU time would hide any waiting
    // between them.
    benchmark::RegisterBenchmark("Ours_Get8", Ours_Get)->Threads(8)->UseRealTime();
    benchmark::RegisterBenchmark("QSettings_Value8", QSettings_Value)->Threads(8)->UseRealTime();
    initializeInterleaved(argc, argv);
    tolqbench::RatioReporter reporter(std::vector<tolqbench::RatioPair>{
        {"Ours_Get1/threads:1", "QSettings_Value1/threads:1", "DynConf getter, 1 thread", 1.5},
        {"Ours_Get8/threads:8", "QSettings_Value8/threads:8", "DynConf getter, 8 threads", 1.5}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
