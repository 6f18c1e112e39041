// Goal: `create` on ordinary paths at most 2x the JIT-compiled QRegularExpression
// doing the same first-match search over the same 33 patterns; a hostile flow
// path at the length cap well under 10 ms.
#include "qmx/service/RestBinding.h"

#include "FakeRestModel.h"
#include "common/RatioReporter.h"

#include <QRegularExpression>
#include <QScopedPointer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Times how fast request paths become handlers through the binder's factory and, for comparison,
// through a plain loop over the same rows' patterns as regular expressions. Both loops walk the
// same list of paths, so their times can be set side by side. A third case feeds in one long path
// that is meant to be turned down. The reporter hands the runs on to the ratio report and keeps
// the third case's times for a line of its own at the end.
typedef qmx::BasicCNameUriBinder<fake::Model> Binder;

const QStringList& paths() {
    static const QStringList p = {
        "/skarn-sessions/sessions/session-element:[7]/flows",
        "/skarn-performance-monitoring/monitors/mon-element:[3]/reports/report-element:[9]",
        "/skarn-flows/flows/flow-element:[10.0.0.1]:[5004]:[10.0.0.2]:[5006]:[UDP]",
        "/skarn-flows/flows/flow-element:[4]/flow-attributes",
        "/qmx-clients/clients",
        "/skarn-notifications/rpc/subscribe",
    };
    return p;
}

void Ours_Create(benchmark::State& state) {
    Binder binder;
    auto& f = binder.getUriHandlersFactory();
    for (auto _ : state) {
        for (const QString& p : paths()) {
            // The scoped pointer deletes the handler at the end of the round, so its release is
            // timed along with its making.
            QScopedPointer<qmx::UriHandler> h(f.create(p));
            benchmark::DoNotOptimize(h.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * paths().size());
}

void Pcre_Create(benchmark::State& state) {
    Binder binder;
    std::vector<QRegularExpression> res;
    for (auto* row : binder.getUriHandlersFactory().getRows()) {
        QRegularExpression re(QRegularExpression::anchoredPattern(row->pattern()));
        // Without this, QRegularExpression puts off JIT compilation until a pattern has been used
        // several times, and that cost would fall inside the timed loop.
        re.optimize();
        res.push_back(re);
    }
    for (auto _ : state) {
        for (const QString& p : paths()) {
            for (const QRegularExpression& re : res) {
                const auto m = re.match(p);
                if (m.hasMatch()) {
                    // The handler's common name is made from the captures, as ours does.
                    benchmark::DoNotOptimize(m.captured(1));
                    break;
                }
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * paths().size());
}

void Ours_HostileFlowPath(benchmark::State& state) {
    Binder binder;
    auto& f = binder.getUriHandlersFactory();
    // The head has 33 characters and the repeated part 1500, so cutting to one below the cap and
    // adding the bracket gives exactly the cap's length while the cap is at most 1534.
    const QString head = "/skarn-flows/flows/flow-element:[";
    // Closed with "]" so that the pattern itself, not a cheaper check, turns it down.
    const QString p = (head + QString("a::b.").repeated(300)).left(qmx::kMaxRestPathLength - 1) + "]";
    for (auto _ : state) {
        QScopedPointer<qmx::UriHandler> h(f.create(p));
        benchmark::DoNotOptimize(h.data());
    }
}

BENCHMARK(Ours_Create);
BENCHMARK(Pcre_Create);
// The unit matters beyond display: RestReporter stores GetAdjustedCPUTime as it comes, which is in
// the case's own unit.
BENCHMARK(Ours_HostileFlowPath)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio goal, and the hostile path's own time against its 10 ms bound.
class RestReporter : public tolqbench::RatioReporter {
public:
    RestReporter()
        : RatioReporter(std::vector<tolqbench::RatioPair>{
              {"Ours_Create", "Pcre_Create", "create on ordinary paths vs JIT regex", 2}}) {}
    // Keeps the hostile case's median aggregate if there is one and its single runs as a fallback;
    // other aggregates, such as the mean, are passed over. The base class still gets the full
    // list.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_name.function_name != "Ours_HostileFlowPath" || r.error_occurred) continue;
            if (median)
                _hostileMedianMs = r.GetAdjustedCPUTime();  // the case reports milliseconds
            else if (r.run_type == Run::RT_Iteration)
                _hostileRunsMs.push_back(r.GetAdjustedCPUTime());
        }
        RatioReporter::ReportRuns(runs);
    }
    void Finalize() override {
        RatioReporter::Finalize();
        // Zero means that no median aggregate came in, so the median is then taken over the single
        // runs.
        const double hostileMs = _hostileMedianMs > 0 ? _hostileMedianMs : tolqbench::median(_hostileRunsMs);
        if (hostileMs > 0)
            tolqbench::printFigure("hostile flow path at the length cap", tolqbench::formatTime(hostileMs, "ms"),
                                   hostileMs, 10, "<= 10 ms");
        std::fflush(stdout);
    }

private:
    double _hostileMedianMs = 0;
    std::vector<double> _hostileRunsMs;
};

int main(int argc, char** argv) {
    initializeInterleaved(argc, argv);
    RestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
