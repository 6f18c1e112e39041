// Goal: writing and reading the binary form of an object with 10,000 list
// entries and 10,000 two-alternative unions takes at most 3x protobuf's time
// for the same message. Equality (two encodings) is timed so that callers
// see what operator== costs.
#include "bulk.pb.h"
#include "common/RatioReporter.h"
#include "qmx/model/YangStream.h"
#include "qmx/model/gen/testmodel.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kEntries = 10000;

const ytest::Bulk& yangObject() {
    static const ytest::Bulk bulk = [] {
        ytest::Bulk b;
        QList<ytest::Bulk::Item> items;
        for (int i = 0; i < kEntries; ++i) {
            ytest::Bulk::Item item;
            item.setName(QStringLiteral("entry-%1").arg(i));
            qmx::Union<quint32, QString> u;
            if (i % 2)
                u.set<0>(quint32(i));
            else
                u.set<1>(QStringLiteral("text-%1").arg(i));
            item.setMixed(u);
            items.append(item);
        }
        b.setItems(items);
        return b;
    }();
    return bulk;
}

const yangbench::Bulk& protoObject() {
    static const yangbench::Bulk bulk = [] {
        yangbench::Bulk b;
        for (int i = 0; i < kEntries; ++i) {
            auto* item = b.add_item();
            item->set_name("entry-" + std::to_string(i));
            if (i % 2)
                item->set_number(i);
            else
                item->set_text("text-" + std::to_string(i));
        }
        return b;
    }();
    return bulk;
}

void Yang_WriteRead(benchmark::State& state) {
    const ytest::Bulk& object = yangObject();
    for (auto _ : state) {
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            qmx::yang2stream(object, out);
        }
        ytest::Bulk back;
        QDataStream in(bytes);
        if (!qmx::stream2yang(in, back)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    }
}

void Proto_SerializeParse(benchmark::State& state) {
    const yangbench::Bulk& object = protoObject();
    for (auto _ : state) {
        std::string bytes;
        object.SerializeToString(&bytes);
        yangbench::Bulk back;
        if (!back.ParseFromString(bytes)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(back);
    }
}

void Yang_Equality(benchmark::State& state) {
    const ytest::Bulk& object = yangObject();
    const ytest::Bulk copy = object;
    for (auto _ : state) benchmark::DoNotOptimize(object == copy);
}

BENCHMARK(Yang_WriteRead)->Unit(benchmark::kMillisecond);
BENCHMARK(Proto_SerializeParse)->Unit(benchmark::kMillisecond);
BENCHMARK(Yang_Equality)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tolqbench::RatioReporter reporter(
        std::vector<std::pair<std::string, std::string>>{{"Yang_WriteRead", "Proto_SerializeParse"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
