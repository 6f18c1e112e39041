#pragma once
// Starts the benchmark library with nine repetitions, interleaved at random so
// that ours and the anchor share the machine's ups and downs (medians are
// steadier on a shared machine). The command line may set either itself.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

inline void initializeInterleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false, interleaving = false;
    for (int i = 1; i < argc; ++i) {
        repetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        interleaving |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    }
    static char reps[] = "--benchmark_repetitions=9", interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) args.push_back(reps);
    if (!interleaving) args.push_back(interleave);
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
}
