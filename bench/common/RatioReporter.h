// Prints, after the usual table, each of our cases beside its anchor measured in
// the same run: a "ratio" line (anchor time / ours: above 1, we are faster) and a
// "summary|" line that scripts/bench gathers into one table (ours / anchor time
// beside the goal and the verdict). Cases run as interleaved repetitions
// (initializeInterleaved), and the medians of the repetitions are compared.
#pragma once

#include "Repetitions.h"
#include "Summary.h"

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
    RatioPair(std::string ours_, std::string anchor_, std::string hotPath_, double goal_, std::string goalNote_)
        : ours(std::move(ours_)),
          anchor(std::move(anchor_)),
          hotPath(std::move(hotPath_)),
          goal(goal_),
          goalNote(std::move(goalNote_)) {}
    std::string ours;
    std::string anchor;
    std::string hotPath;   // what the pair measures, for the summary table
    double goal;           // the most ours may cost, as a multiple of the anchor; 0: shown without a goal
    std::string goalNote;  // how the goal was set, when it reads better another way ("at least 0.8x its rate")
    bool cpu = false;      // compare CPU time per item (the process's, where the cases measure it)

    RatioPair& Cpu() {
        cpu = true;
        return *this;
    }
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // realTime: compare wall time per item even where a case reports CPU time (its
    // work runs on other threads).
    explicit RatioReporter(std::vector<RatioPair> pairs, bool realTime = false)
        : pairs_(std::move(pairs)), realTime_(realTime) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median) continue;
            if (r.error_occurred) continue;
            // Wall time where the benchmark measures it (threads hand over), else CPU time.
            const bool wall = realTime_ || !r.run_name.time_type.empty();
            // In nanoseconds whatever unit the case prints in: the summary shows ns, us or ms by size.
            const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            const double t = (wall ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime()) * toNs;
            if (t <= 0) continue;
            // name/args, then /threads:N where the case sets its threads
            const std::string key = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args) +
                                    (r.run_name.threads.empty() ? "" : "/" + r.run_name.threads);
            Entry& e = perItem_[key];
            if (median) {
                e.median = t;
                e.cpu.median = r.GetAdjustedCPUTime() * toNs;
            } else {
                e.repetitions.push_back(t);
                e.cpu.repetitions.push_back(r.GetAdjustedCPUTime() * toNs);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& p : pairs_) {
            auto ours = perItem_.find(p.ours), anchor = perItem_.find(p.anchor);
            if (ours == perItem_.end() || anchor == perItem_.end()) {
                // A pair that did not run (filtered out, or a case failed) says so.
                if (p.goal > 0 && (ours != perItem_.end() || anchor != perItem_.end()))
                    printSummary(p.hotPath, p.anchor, 0, 0, "ns", p.goal, p.goalNote);
                continue;
            }
            const double o = p.cpu ? ours->second.cpu.Time() : ours->second.Time();
            const double a = p.cpu ? anchor->second.cpu.Time() : anchor->second.Time();
            if (o <= 0 || a <= 0) {
                if (p.goal > 0) printSummary(p.hotPath, p.anchor, 0, 0, "ns", p.goal, p.goalNote);
                continue;
            }
            std::printf("ratio %-28s vs %-28s %.2fx (%smedians of %zu)\n", p.ours.c_str(), p.anchor.c_str(), a / o,
                        p.cpu ? "CPU time, " : "", ours->second.repetitions.size());
            if (p.goal > 0) printSummary(p.hotPath, p.anchor, o, a, "ns", p.goal, p.goalNote);
        }
        std::fflush(stdout);
    }

protected:
    // The median time per item of one case (its key: name/args/threads:N), 0 when it did not run.
    double timeOf(const std::string& key) const {
        auto it = perItem_.find(key);
        return it == perItem_.end() ? 0 : it->second.Time();
    }

private:
    struct Figure {
        double median = 0;
        std::vector<double> repetitions;
        double Time() const { return median > 0 ? median : tolqbench::median(repetitions); }
    };
    struct Entry : Figure {
        Figure cpu;
    };
    std::vector<RatioPair> pairs_;
    bool realTime_ = false;
    std::map<std::string, Entry> perItem_;
};

}  // namespace tolqbench
