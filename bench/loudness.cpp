// The loudness report of a 3-minute stereo 44.1 kHz song against libebur128
// measuring the same figures on the same samples.
#include <ebur128.h>

#include <cmath>

#include "audio/loudness.h"
#include "bench/ratio_reporter.h"

namespace {

// The samples are built once, on the first call, and both benchmarks then read the same object, so
// the two figures cover identical input.
const AudioData& song() {
    static AudioData a = [] {
        AudioData s;
        s.rate = 44100;
        s.channels = 2;
        s.format = "wav-pcm16";
        const size_t n = 180 * 44100;
        s.left.resize(n);
        s.right.resize(n);
        // The fixed seed makes the noise the same in each run; the multiplication wraps modulo
        // 2^32, which is well defined for an unsigned type.
        uint32_t x = 1;
        double pl = 0, pr = 0;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1664525u + 1013904223u;
            // Dividing by 2^32 and subtracting 0.5 gives noise from -0.5 up to just below 0.5.
            const double white = double(x) / 4294967296.0 - 0.5;
            // Two one-pole low-pass filters with different feedback turn the same noise into
            // channels that differ.
            pl = 0.97 * pl + 0.1 * white;
            pr = 0.95 * pr + 0.1 * white;
            // The gain changes every quarter second: frames 0 to 11024 get 0.4, frames 11025 to
            // 22049 get 1.0, then it repeats.
            const double beat = (i / 11025) % 2 ? 1.0 : 0.4;
            s.left[i] = float(beat * (pl + 0.2 * std::sin(i * 0.0627)));
            s.right[i] = float(beat * (pr + 0.2 * std::sin(i * 0.0511)));
        }
        return s;
    }();
    return a;
}

void BM_loudness_report(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(build_loudness_report(song(), {}));
}

// Integrated, momentary and short-term maxima (queried every 100 ms), sample and true peak.
void BM_libebur128(benchmark::State& state) {
    const AudioData& s = song();
    // 4410 frames are 100 ms at 44.1 kHz, so the song splits into exactly 1800 steps with no
    // remainder.
    const size_t step = 4410;
    std::vector<float> inter(step * 2);
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, 44100,
                                         EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_SAMPLE_PEAK |
                                             EBUR128_MODE_TRUE_PEAK);
        // A failed query leaves the maxima alone, and -200 stays as the floor when no louder value
        // comes back.
        double m_max = -200, s_max = -200, v = 0;
        for (size_t at = 0; at + step <= s.left.size(); at += step) {
            for (size_t i = 0; i < step; ++i) inter[2 * i] = s.left[at + i], inter[2 * i + 1] = s.right[at + i];
            ebur128_add_frames_float(st, inter.data(), step);
            if (ebur128_loudness_momentary(st, &v) == EBUR128_SUCCESS) m_max = std::max(m_max, v);
            if (ebur128_loudness_shortterm(st, &v) == EBUR128_SUCCESS) s_max = std::max(s_max, v);
        }
        double integrated = 0, peak = 0;
        ebur128_loudness_global(st, &integrated);
        ebur128_true_peak(st, 0, &peak);
        ebur128_true_peak(st, 1, &peak);
        ebur128_sample_peak(st, 0, &peak);
        // The sum is no loudness figure; it just uses the results so the optimizer keeps them.
        benchmark::DoNotOptimize(integrated + m_max + s_max + peak);
        ebur128_destroy(&st);
    }
}

}  // namespace

BENCHMARK(BM_loudness_report)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libebur128)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, {{"BM_loudness_report", "BM_libebur128"}});
}
