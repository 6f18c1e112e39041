#pragma once
// Starts the benchmark library with nine interleaved repetitions (medians are
// steadier on a shared machine) unless the command line asks for repetitions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

inline void initializeInterleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) repetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char reps[] = "--benchmark_repetitions=9", interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) {
        args.push_back(reps);
        args.push_back(interleave);
    }
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
}
