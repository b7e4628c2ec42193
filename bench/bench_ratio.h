// Runs the registered benchmarks and prints how our code compares with its anchor.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> real_time;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) real_time[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs every registered benchmark; real time per iteration by name.
inline std::map<std::string, double> run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.real_time;
}

// ratio = time of `ours` / time of `anchor`; below 1 means faster than the anchor.
inline void print_ratio(const std::map<std::string, double>& times, const char* ours, const char* anchor,
                        const char* target) {
    const auto a = times.find(ours), b = times.find(anchor);
    if (a == times.end() || b == times.end() || b->second <= 0) return;
    std::printf("ratio %s / %s = %.3f (target: %s)\n", ours, anchor, a->second / b->second, target);
}

inline int run_and_print_ratio(int argc, char** argv, const char* ours, const char* anchor, const char* target) {
    print_ratio(run_benchmarks(argc, argv), ours, anchor, target);
    return 0;
}
