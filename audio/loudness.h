// BS.1770 loudness, true peak and the loudness report of a song.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_data.h"

struct LoudnessResult {
    double integrated = -200, momentary_max = -200, short_term_max = -200;  // LUFS
};

// Direct form II transposed, a0 normalised to 1.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double s1 = 0, s2 = 0;
};

inline double biquad_step(Biquad& f, double x) {
    const double y = f.b0 * x + f.s1;
    f.s1 = f.b1 * x - f.a1 * y + f.s2;
    f.s2 = f.b2 * x - f.a2 * y;
    return y;
}

struct KWeighting {
    Biquad shelf, high_pass;
};

inline double k_weight(KWeighting& k, double x) { return biquad_step(k.high_pass, biquad_step(k.shelf, x)); }

KWeighting k_weighting_filters(double rate);

// Over the frames [first, end) at the audio's own rate.
LoudnessResult measure_loudness(const AudioData& audio, uint64_t first, uint64_t end);
LoudnessResult measure_loudness_at(const AudioData& audio, double rate, uint64_t first, uint64_t end);

// Four phases of 12 taps, phase 0 first.
using TruePeakFilter = std::array<double, 48>;
TruePeakFilter design_true_peak_filter();

// Largest |x| and |interpolated x| over [first, end); 0 when first >= end.
double channel_true_peak(const std::vector<float>& samples, const TruePeakFilter& filter, uint64_t first,
                         uint64_t end);

// Times may not be converted to sample positions beyond this many seconds.
constexpr double MAX_TIME_SECONDS = 1e9;

// The caller's "edges" text: comma-separated seconds, each read as by atof.
bool parse_edge_list(const std::string& text, std::vector<double>& edges, std::string& error);

std::string build_loudness_report(const AudioData& audio, const std::vector<double>& edges);
