// Goal: `create` on ordinary paths at most 2x the JIT-compiled QRegularExpression
// doing the same first-match search over the same 33 patterns; a hostile flow
// path at the length cap well under 10 ms.
#include "qmx/service/RestBinding.h"

#include "FakeRestModel.h"
#include "common/RatioReporter.h"

#include <QRegularExpression>
#include <QScopedPointer>

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace {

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
    const QString head = "/skarn-flows/flows/flow-element:[";
    const QString p = (head + QString("a::b.").repeated(300)).left(qmx::kMaxRestPathLength);
    for (auto _ : state) {
        QScopedPointer<qmx::UriHandler> h(f.create(p));
        benchmark::DoNotOptimize(h.data());
    }
}

BENCHMARK(Ours_Create);
BENCHMARK(Pcre_Create);
BENCHMARK(Ours_HostileFlowPath)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tolqbench::RatioReporter reporter(std::vector<std::pair<std::string, std::string>>{{"Ours_Create", "Pcre_Create"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
