// The one line format scripts/bench gathers into its summary table:
//   summary|hot path|anchor|ours|anchor's|ratio|goal|verdict
// ratio is ours / the anchor (a cost: lower is better); the goal is the most the
// ratio may be. Figures without an anchor (a fixed cost, an idle load) give "-" for
// anchor and ratio and compare the figure itself with the goal.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tolqbench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A time in the unit that keeps it readable; unit names the unit of value.
inline std::string formatTime(double value, const char* unit) {
    if (value <= 0) return "-";
    double ns = value;
    const std::string u = unit;
    if (u == "us") ns = value * 1e3;
    else if (u == "ms") ns = value * 1e6;
    else if (u == "s") ns = value * 1e9;
    else if (u != "ns") {
        char text[48];
        std::snprintf(text, sizeof text, "%.3g %s", value, unit);
        return text;
    }
    char text[48];
    if (ns < 1e4) std::snprintf(text, sizeof text, "%.1f ns", ns);
    else if (ns < 1e6) std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    else std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    return text;
}

// One pair whose ratio was measured on its own (a median of paired chunks, say):
// the figures are shown as they are, the verdict follows the ratio. A ratio of 0:
// not measured, so that a case that failed is never read as met.
inline void printRatio(const std::string& hotPath, const std::string& anchor, const std::string& ours,
                       const std::string& anchorValue, double ratio, double goal,
                       const std::string& goalNote = std::string()) {
    char ratioText[32] = "-", goalText[160] = "-";
    if (ratio > 0) std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
    if (goal > 0)
        std::snprintf(goalText, sizeof goalText, "<= %.2f%s%s%s", goal, goalNote.empty() ? "" : " (",
                      goalNote.c_str(), goalNote.empty() ? "" : ")");
    const char* verdict = ratio <= 0 ? "not measured" : goal <= 0 ? "-" : ratio <= goal ? "met" : "MISSED";
    std::printf("summary|%s|%s|%s|%s|%s|%s|%s\n", hotPath.c_str(), anchor.c_str(), ours.c_str(), anchorValue.c_str(),
                ratioText, goalText, verdict);
    std::fflush(stdout);
}

// One pair: ours beside the anchor, both in unit; the ratio is ours / anchor.
inline void printSummary(const std::string& hotPath, const std::string& anchor, double ours, double anchorValue,
                         const char* unit, double goal, const std::string& goalNote = std::string()) {
    printRatio(hotPath, anchor, formatTime(ours, unit), formatTime(anchorValue, unit),
               ours > 0 && anchorValue > 0 ? ours / anchorValue : 0, goal, goalNote);
}

// One figure with a limit of its own and no anchor (a fixed cost, an idle load):
// met when value <= limit (or < limit when strict).
inline void printFigure(const std::string& hotPath, const std::string& value, double figure, double limit,
                        const std::string& goalText, bool strict = false) {
    const bool met = strict ? figure < limit : figure <= limit;
    std::printf("summary|%s|-|%s|-|-|%s|%s\n", hotPath.c_str(), value.c_str(), goalText.c_str(),
                figure < 0 ? "not measured" : met ? "met" : "MISSED");
    std::fflush(stdout);
}

}  // namespace tolqbench
