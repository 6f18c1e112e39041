// Prints, after the usual table, each of our cases beside its anchor as a
// ratio of time per item (above 1: we are faster).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolqbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // realTime: compare wall time per item (for cases whose work runs on other
    // threads and that use UseRealTime()).
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs, bool realTime = false)
        : pairs_(std::move(pairs)), realTime_(realTime) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            double t = realTime_ ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
            if (t > 0) perItem_[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& p : pairs_) {
            auto ours = perItem_.find(p.first), anchor = perItem_.find(p.second);
            if (ours == perItem_.end() || anchor == perItem_.end()) continue;
            std::printf("ratio %-28s vs %-28s %.2fx\n", p.first.c_str(), p.second.c_str(),
                        anchor->second / ours->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    bool realTime_;
    std::map<std::string, double> perItem_;
};

}  // namespace tolqbench
