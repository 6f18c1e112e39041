// Prints, after the usual table, each of our cases beside its anchor measured in
// the same run: a "ratio" line (anchor time / ours: above 1, we are faster) and a
// "summary|" line that scripts/bench gathers into one table (ours / anchor time
// beside the goal). With --benchmark_repetitions the medians are compared.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolqbench {

struct RatioPair {
    RatioPair(std::string ours_, std::string anchor_, std::string hotPath_, double goal_)
        : ours(std::move(ours_)), anchor(std::move(anchor_)), hotPath(std::move(hotPath_)), goal(goal_) {}
    std::string ours;
    std::string anchor;
    std::string hotPath;  // what the pair measures, for the summary table
    double goal;          // the most ours may cost, as a multiple of the anchor; 0: none
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // realTime: compare wall time per item even where a case reports CPU time (its
    // work runs on other threads).
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs, bool realTime = false)
        : realTime_(realTime) {
        for (auto& p : pairs) pairs_.emplace_back(p.first, p.second, p.first, 0);
    }
    explicit RatioReporter(std::vector<RatioPair> pairs, bool realTime = false)
        : pairs_(std::move(pairs)), realTime_(realTime) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median) continue;
            if (r.error_occurred) continue;
            // Wall time where the benchmark measures it (threads hand over), else CPU time.
            const double t = realTime_ || r.run_name.time_type == "real_time" ? r.GetAdjustedRealTime()
                                                                               : r.GetAdjustedCPUTime();
            if (t <= 0) continue;
            const std::string key = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            Entry& e = perItem_[key];
            if (median) {
                e.median = t;
            } else {
                e.last = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& p : pairs_) {
            auto ours = perItem_.find(p.ours), anchor = perItem_.find(p.anchor);
            if (ours == perItem_.end() || anchor == perItem_.end()) continue;
            const double o = ours->second.Time(), a = anchor->second.Time();
            std::printf("ratio %-28s vs %-28s %.2fx\n", p.ours.c_str(), p.anchor.c_str(), a / o);
            char goal[32] = "-";
            if (p.goal > 0) std::snprintf(goal, sizeof goal, "<= %.2f", p.goal);
            std::printf("summary|%s|%.1f ns|%.1f ns|%.2f|%s|%s\n", p.hotPath.c_str(), o, a, o / a, goal,
                        p.goal <= 0 ? "" : (o / a <= p.goal ? "met" : "MISSED"));
        }
        std::fflush(stdout);
    }

private:
    struct Entry {
        double last = 0, median = 0;
        double Time() const { return median > 0 ? median : last; }
    };
    std::vector<RatioPair> pairs_;
    bool realTime_ = false;
    std::map<std::string, Entry> perItem_;
};

}  // namespace tolqbench
