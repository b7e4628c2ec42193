// A console reporter that also prints each benchmark's time against its anchor
// measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Times are gathered as runs are reported and compared in Finalize, so a pair may run in either
// order.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Pairs of (benchmark name, anchor name).
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // The time is per iteration in the benchmark's own unit, so both names of a pair need the
        // same Unit. A repeated name keeps its last time.
        for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, anchor] : pairs_) {
            auto a = times_.find(name), b = times_.find(anchor);
            // A pair is passed over when a filter left out either name, or when the anchor's time
            // cannot be a divisor.
            if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
            // 3 ms against an anchor of 2 ms prints 1.500; below 1 means faster than the anchor.
            std::printf("ratio %s / %s = %.3f\n", name.c_str(), anchor.c_str(), a->second / b->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> times_;
};

// Initialize comes first because it takes the library's own flags out of argv.
inline int run_with_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
