// A Console paint with 5000 held lines, with and without a filter, on the
// cairo image canvas, against a Home paint and against the 90 ms repaint
// throttle (a paint must fit well inside it).
#include <map>

#include "bench/ratio_reporter.h"
#include "core/status_store.h"
#include "window/console.h"
#include "window/ui_paint.h"
#include "window/ui_state.h"

namespace {

constexpr double THROTTLE_MS = 90;

// Cycles through four kinds of line, 1250 of each, so the filter has mixed text to search.
void fill_console() {
    UiState& s = ui_state();
    s.client_width = 900;
    s.client_height = 580;
    s.follow_bottom["console"] = true;
    const char* kinds[4] = {"mcp fl_state -> ok", "cmd rules: Rule switched off", "sep demucs: 42% separating",
                            "python: Traceback (most recent call last)"};
    for (int i = 0; i < 5000; ++i)
        console_append(s.console, "12:00:00 " + std::string(kinds[i % 4]) + " line " + std::to_string(i));
}

void paint_page(benchmark::State& state, int32_t page, const std::string& filter) {
    // The reset comes before the filling, so each benchmark starts from the same state whatever
    // ran before it.
    reset_ui_state();
    fill_console();
    status_set("activity", "1700000000\t1\tAdded Serum 2");
    UiState& s = ui_state();
    s.current_page = page;
    s.console_filter = filter;
    Canvas canvas;
    std::string error;
    // The canvas is opened once, outside the timed loop, so only painting is measured. On failure
    // the benchmark reports the error instead of a time.
    if (!canvas_open_image(canvas, 900, 580, 1, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        paint_window(canvas);
        benchmark::DoNotOptimize(s.regions.data());
    }
    canvas_close(canvas);
}

// All three share the canvas size and the 5000 held lines; only the page and the filter differ.
void BM_console_paint(benchmark::State& state) { paint_page(state, PAGE_CONSOLE, ""); }
void BM_console_paint_filtered(benchmark::State& state) { paint_page(state, PAGE_CONSOLE, "SEP"); }
void BM_home_paint(benchmark::State& state) { paint_page(state, PAGE_HOME, ""); }

// Also says how much of the repaint throttle each Console paint takes.
class ThrottleReporter : public RatioReporter {
public:
    using RatioReporter::RatioReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        // THROTTLE_MS can be compared with these times only while the benchmarks below are
        // registered with kMillisecond.
        for (const Run& r : runs) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();  // the unit is ms
        RatioReporter::ReportRuns(runs);
    }
    // The base class finishes its own output first, then the throttle lines follow. A paint of 45
    // ms would print as 50 % of the 90 ms.
    void Finalize() override {
        RatioReporter::Finalize();
        for (const auto& [name, ms] : ms_)
            if (name.starts_with("BM_console"))
                std::printf("throttle %s = %.3f ms of %.0f ms (%.1f %%)\n", name.c_str(), ms, THROTTLE_MS,
                            100 * ms / THROTTLE_MS);
    }

private:
    std::map<std::string, double> ms_;
};

}  // namespace

BENCHMARK(BM_console_paint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_console_paint_filtered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_home_paint)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Each pair names a Console paint and the Home paint it is measured against. The names must
    // match the registered functions, so renaming one means changing it here as well.
    ThrottleReporter reporter({{"BM_console_paint", "BM_home_paint"}, {"BM_console_paint_filtered", "BM_home_paint"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
