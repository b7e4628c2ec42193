/*
 * Measures loudness, sample peak and true peak, and writes them as one JSON object. Loudness takes
 * K-weighted energy in 100 ms blocks, joins neighbouring blocks into overlapping windows, and
 * gates those windows for the integrated value. build_loudness_report applies this to the whole
 * song, then measures the segments between the given edges in one forward pass with continuous
 * filter state. A result of -200 stands for silence or for too little audio.
 */
#include "audio/loudness.h"

#include <cmath>
#include <cstdlib>

#include "audio/report_text.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Sums of squares of the K-weighted samples, one per 100 ms block; a final
// partial block is dropped.
std::vector<double> block_sums(const AudioData& audio, double rate, uint64_t first, uint64_t end, uint64_t block) {
    std::vector<double> sums;
    sums.reserve((end - first) / block + 1);
    // Each channel needs its own filter memory, hence the copy. The filters start from rest at
    // `first`, so earlier audio has no influence on the result.
    KWeighting kl = k_weighting_filters(rate), kr = kl;
    const bool stereo = !audio.right.empty();
    const float* left = audio.left.data();
    const float* right = audio.right.data();
    uint64_t i = first;
    // Subtracting avoids the overflow that `i + block` could meet; it needs first <= end and a
    // non-zero block, which measure_loudness_at ensures.
    while (end - i >= block) {
        double acc = 0;
        const uint64_t stop = i + block;
        if (stereo) {
            for (; i < stop; ++i) {
                const double yl = k_weight(kl, left[i]), yr = k_weight(kr, right[i]);
                // Channel energies are added, not averaged, as BS.1770 asks: the same signal in
                // both channels reads about 3 dB above its mono version.
                acc += yl * yl + yr * yr;
            }
        } else {
            for (; i < stop; ++i) {
                const double y = k_weight(kl, left[i]);
                acc += y * y;
            }
        }
        sums.push_back(acc);
    }
    return sums;
}

// Mean squares of `width` neighbouring blocks with a hop of one block.
std::vector<double> windows(const std::vector<double>& sums, size_t width, uint64_t block) {
    std::vector<double> out;
    // Audio shorter than one window gives an empty list, which later reads as -200.
    if (sums.size() < width) return out;
    out.reserve(sums.size() - width + 1);
    // Ten blocks and a width of 4 give 7 windows. Each is summed afresh, so no rounding error
    // carries along.
    for (size_t i = 0; i + width <= sums.size(); ++i) {
        double s = 0;
        for (size_t j = 0; j < width; ++j) s += sums[i + j];
        out.push_back(s / (double(width) * double(block)));
    }
    return out;
}

double largest_loudness(const std::vector<double>& mean_squares) {
    double best = -200;
    for (double z : mean_squares) {
        const double l = loudness_of_mean_square(z);
        if (l > best) best = l;
    }
    return best;
}

// Mean of the gating blocks louder than `threshold` (and -70); NaN when none.
double gated_mean(const std::vector<double>& z, double threshold) {
    double sum = 0;
    size_t count = 0;
    for (double v : z) {
        const double l = loudness_of_mean_square(v);
        // The gate compares loudness but the mean is taken over power, since averaging decibels
        // would give a different result.
        if (l > -70.0 && l > threshold) sum += v, ++count;
    }
    return count ? sum / double(count) : std::nan("");
}

// Gates twice: first at -70 LUFS, then at 10 LU below the mean of what passed. With half the
// windows at -20 and half at -40, the first mean is about -23, the second gate -33, and the result
// -20.
double integrated_loudness(const std::vector<double>& z) {
    const double absolute = gated_mean(z, -70.0);
    if (std::isnan(absolute)) return -200;
    const double relative = gated_mean(z, loudness_of_mean_square(absolute) - 10.0);
    if (std::isnan(relative) || !(relative > 0)) return -200;
    return loudness_of_mean_square(relative);
}

// The taps regrouped as 12 rows of the four phases, for the inner loop.
using TapRows = std::array<std::array<double, 4>, 12>;

// The filter is stored phase by phase; here each row holds one tap of all four phases, so one
// input sample can update the four sums together.
TapRows tap_rows(const TruePeakFilter& filter) {
    TapRows rows{};
    for (int p = 0; p < 4; ++p)
        for (int j = 0; j < 12; ++j) rows[j][p] = filter[p * 12 + j];
    return rows;
}

double largest_phase(const double* y) {
    double m = 0;
    // fmax prefers a number over NaN, so one NaN phase does not hide the others.
    for (int p = 0; p < 4; ++p) m = std::fmax(m, std::fabs(y[p]));
    return m;
}

// The four interpolated values at sample n from taps 0..last.
double interpolated_peak(const float* x, uint64_t n, const TapRows& rows, int last) {
    // `last` must not exceed n, or x[n - j] would reach before the first sample. Leaving out the
    // older taps amounts to treating the samples before the start as zero.
    double y[4] = {0, 0, 0, 0};
    for (int j = 0; j <= last; ++j) {
        const double v = x[n - j];
        for (int p = 0; p < 4; ++p) y[p] += v * rows[j][p];
    }
    return largest_phase(y);
}

// The same sum with a fixed count of 12 taps; it requires n >= 11.
double full_interpolated_peak(const float* x, uint64_t n, const TapRows& rows) {
    double y[4] = {0, 0, 0, 0};
    for (int j = 0; j < 12; ++j) {
        const double v = x[n - j];
        for (int p = 0; p < 4; ++p) y[p] += v * rows[j][p];
    }
    return largest_phase(y);
}

struct Levels {
    double peak = 0, sum_squares = 0;
    int64_t clipped = 0;
};

// Adds to `levels`, so a second call merges the other channel. Clipping counts samples, and a
// frame clipped on both sides counts twice.
void add_levels(const std::vector<float>& samples, Levels& levels) {
    for (float s : samples) {
        const double a = std::fabs(double(s));
        if (a > levels.peak) levels.peak = a;
        // Full scale itself counts: a 16-bit -32768 reads as exactly 1.0 and is counted, while
        // 32767 stays just below.
        if (a >= 1.0) ++levels.clipped;
        levels.sum_squares += double(s) * double(s);
    }
}

double true_peak_of(const AudioData& audio, const TruePeakFilter& filter, uint64_t first, uint64_t end) {
    double peak = channel_true_peak(audio.left, filter, first, end);
    if (!audio.right.empty()) peak = std::fmax(peak, channel_true_peak(audio.right, filter, first, end));
    return peak;
}

struct Segment {
    double lufs = -200, peak_db = -200, true_peak_db = -200;
};

// Runs the K-weighting of both channels from `from` to `to`; with `measure`
// adds the squares and takes the sample peak.
void run_filters(const AudioData& audio, KWeighting& kl, KWeighting& kr, uint64_t from, uint64_t to, bool measure,
                 double& sum, double& peak) {
    const bool stereo = !audio.right.empty();
    // The filters advance even when nothing is measured; otherwise their memory would not match
    // the audio just before the next segment.
    for (uint64_t i = from; i < to; ++i) {
        const double l = audio.left[i];
        const double yl = k_weight(kl, l);
        if (measure) sum += yl * yl, peak = std::fmax(peak, std::fabs(l));
        if (stereo) {
            const double r = audio.right[i];
            const double yr = k_weight(kr, r);
            if (measure) sum += yr * yr, peak = std::fmax(peak, std::fabs(r));
        }
    }
}

// Gives one segment per neighbouring pair of edges. `p` is the next frame the filters have not
// seen, and it only moves forward.
std::vector<Segment> measure_segments(const AudioData& audio, double rate, const std::vector<double>& edges,
                                      const TruePeakFilter& filter) {
    std::vector<Segment> out;
    if (edges.size() < 2) return out;
    const uint64_t n = audio.left.size();
    KWeighting kl = k_weighting_filters(rate), kr = kl;
    uint64_t p = 0;
    for (size_t k = 0; k + 1 < edges.size(); ++k) {
        const uint64_t s = frames_in_seconds(rate, std::fmax(edges[k], 0.0));
        const uint64_t e = frames_in_seconds(rate, std::fmax(edges[k + 1], 0.0));
        // Frames already filtered are not visited again. With edges 0, 2, 1, 3 the middle segment
        // is empty and the last covers only seconds 2 to 3.
        const uint64_t a = std::max(s, p);
        double sum = 0, peak = 0;
        const uint64_t skip_to = std::min(a, n);
        if (skip_to > p) run_filters(audio, kl, kr, p, skip_to, false, sum, peak), p = skip_to;
        const uint64_t b = std::min(e, n);
        // Here `p` equals `a` whenever the segment is not empty, so the sum covers exactly [a, b).
        if (p < b) run_filters(audio, kl, kr, p, b, true, sum, peak), p = b;
        Segment seg;
        seg.true_peak_db = amplitude_db(a < b ? true_peak_of(audio, filter, a, b) : 0.0);
        seg.peak_db = amplitude_db(peak);
        // A plain mean over the segment, without the gating of the integrated value. The check
        // also keeps the unsigned b - a from wrapping.
        seg.lufs = loudness_of_mean_square(a < b ? sum / double(b - a) : 0.0);
        out.push_back(seg);
    }
    return out;
}

std::string segments_text(const std::vector<double>& edges, const std::vector<Segment>& segments) {
    std::string out = "[";
    for (size_t k = 0; k < segments.size(); ++k) {
        std::string o = "{";
        append_member(o, "start", report_number(edges[k], 3));
        // There is one segment fewer than edges, so k + 1 is in range. The times shown are those
        // requested, even where measuring was cut short.
        append_member(o, "end", report_number(edges[k + 1], 3));
        append_member(o, "lufs", report_number(segments[k].lufs, 2));
        append_member(o, "peak_db", report_number(segments[k].peak_db, 2));
        append_member(o, "true_peak_db", report_number(segments[k].true_peak_db, 2));
        out += (k ? ", " : "") + o + "}";
    }
    return out + "]";
}

}  // namespace

// Derives both BS.1770 stages for the given rate with the bilinear transform, instead of relying
// on coefficients for a single rate.
KWeighting k_weighting_filters(double fs) {
    KWeighting k;
    {
        const double f0 = 1681.974450955533, G = 3.999843853973347, Q = 0.7071752369554196;
        const double K = std::tan(PI * f0 / fs);
        const double Vh = std::pow(10.0, G / 20.0);
        const double Vb = std::pow(Vh, 0.4996667741545416);
        const double a0 = 1.0 + K / Q + K * K;
        // Dividing by a0 gives the normalised form that biquad_step expects.
        k.shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
        k.shelf.b1 = 2.0 * (K * K - Vh) / a0;
        k.shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
        k.shelf.a1 = 2.0 * (K * K - 1.0) / a0;
        k.shelf.a2 = (1.0 - K / Q + K * K) / a0;
    }
    {
        const double f0 = 38.13547087602444, Q = 0.5003270373238773;
        const double K = std::tan(PI * f0 / fs);
        const double a0 = 1.0 + K / Q + K * K;
        // These three sum to 0, so a constant offset is removed. They are deliberately left
        // undivided by a0, as in the BS.1770 filter.
        k.high_pass.b0 = 1.0;
        k.high_pass.b1 = -2.0;
        k.high_pass.b2 = 1.0;
        k.high_pass.a1 = 2.0 * (K * K - 1.0) / a0;
        k.high_pass.a2 = (1.0 - K / Q + K * K) / a0;
    }
    return k;
}

LoudnessResult measure_loudness_at(const AudioData& audio, double rate, uint64_t first, uint64_t end) {
    LoudnessResult r;
    const uint64_t block = frames_in_seconds(rate, 0.1);
    end = std::min<uint64_t>(end, audio.left.size());
    // Rates below 10 Hz have no whole frame in 100 ms; they and empty ranges keep the -200
    // defaults.
    if (block == 0 || first >= end) return r;
    const std::vector<double> sums = block_sums(audio, rate, first, end, block);
    // Four blocks make 400 ms windows that overlap by 75%. They serve both the momentary maximum
    // and the gating.
    const std::vector<double> gating = windows(sums, 4, block);
    r.momentary_max = largest_loudness(gating);
    // Thirty blocks make 3 seconds; shorter audio leaves this at -200.
    r.short_term_max = largest_loudness(windows(sums, 30, block));
    r.integrated = integrated_loudness(gating);
    return r;
}

LoudnessResult measure_loudness(const AudioData& audio, uint64_t first, uint64_t end) {
    return measure_loudness_at(audio, audio.rate, first, end);
}

// Builds a Hann-windowed sinc for fourfold oversampling and deals its 48 taps out to four phases:
// phase p takes taps p, p + 4, p + 8 and so on.
TruePeakFilter design_true_peak_filter() {
    double h[48];
    for (int i = 0; i < 48; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * PI * (i + 0.5) / 48.0);
        const double c = (i - 23.5) / 4.0;
        const double sinc = std::fabs(c) < 1e-12 ? 1.0 : std::sin(PI * c) / (PI * c);
        h[i] = w * sinc;
    }
    TruePeakFilter f{};
    for (int p = 0; p < 4; ++p) {
        double sum = 0;
        for (int j = 0; j < 12; ++j) sum += h[p + 4 * j];
        // Each phase is scaled to sum to 1, so a constant signal keeps its level at all four
        // positions between samples.
        for (int j = 0; j < 12; ++j) f[p * 12 + j] = sum == 0.0 ? 0.0 : h[p + 4 * j] / sum;
    }
    return f;
}

double channel_true_peak(const std::vector<float>& samples, const TruePeakFilter& filter, uint64_t first,
                         uint64_t end) {
    end = std::min<uint64_t>(end, samples.size());
    if (first >= end) return 0;
    const TapRows rows = tap_rows(filter);
    const float* x = samples.data();
    double peak = 0;
    uint64_t n = first;
    // The first 11 samples of the channel lack a full history. The test is on n, not on the
    // distance from `first`, so a later range does use the samples before it. Including |x[n]|
    // keeps the result from falling below the sample peak.
    for (; n < end && n < 11; ++n)
        peak = std::fmax(peak, std::fmax(std::fabs(double(x[n])), interpolated_peak(x, n, rows, int(n))));
    for (; n < end; ++n)
        peak = std::fmax(peak, std::fmax(std::fabs(double(x[n])), full_interpolated_peak(x, n, rows)));
    return peak;
}

bool parse_edge_list(const std::string& text, std::vector<double>& edges, std::string& error) {
    edges.clear();
    size_t start = 0;
    // `<=` lets the last piece be handled before `start` passes the end. Empty text yields no
    // edges and still succeeds.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece = text.substr(start, comma - start);
        // Empty pieces are skipped, so "1,,2" gives 1 and 2. Order is not checked here;
        // measure_segments copes with edges that go back.
        if (!piece.empty()) {
            const double v = std::atof(piece.c_str());
            if (!std::isfinite(v) || std::fabs(v) > MAX_TIME_SECONDS)
                return error = "edge times must be finite numbers of seconds up to 1000000000: " + piece, false;
            edges.push_back(v);
        }
        start = comma + 1;
    }
    return true;
}

std::string build_loudness_report(const AudioData& audio, const std::vector<double>& edges) {
    // Keeps the divisions and the filter design defined when no rate is known.
    const double rate = audio.rate > 0 ? audio.rate : 44100.0;
    const uint64_t n = audio.left.size();
    const bool stereo = !audio.right.empty();
    const LoudnessResult whole = measure_loudness_at(audio, rate, 0, n);
    Levels levels;
    add_levels(audio.left, levels);
    if (stereo) add_levels(audio.right, levels);
    // Averages over the samples of both channels, whereas loudness adds the channels up.
    const double rms = n ? std::sqrt(levels.sum_squares / (double(n) * (stereo ? 2.0 : 1.0))) : 0.0;
    const TruePeakFilter filter = design_true_peak_filter();
    const double true_peak_db = amplitude_db(true_peak_of(audio, filter, 0, n));
    // Without a gated loudness the difference would be a meaningless figure near 200, so 0 is
    // reported.
    const double plr = whole.integrated > -100 ? true_peak_db - whole.integrated : 0.0;

    std::string o = "{";
    append_member(o, "seconds", report_number(double(n) / rate, 3));
    append_member(o, "rate", report_number(rate, 0));
    append_member(o, "channels", std::to_string(audio.channels));
    append_member(o, "format", report_string(audio.format));
    append_member(o, "lufs_integrated", report_number(whole.integrated, 2));
    append_member(o, "lufs_short_term_max", report_number(whole.short_term_max, 2));
    append_member(o, "lufs_momentary_max", report_number(whole.momentary_max, 2));
    append_member(o, "sample_peak_db", report_number(amplitude_db(levels.peak), 2));
    append_member(o, "true_peak_db", report_number(true_peak_db, 2));
    append_member(o, "rms_db", report_number(amplitude_db(rms), 2));
    append_member(o, "clipped_samples", std::to_string(levels.clipped));
    append_member(o, "plr_db", report_number(plr, 2));
    append_member(o, "segments", segments_text(edges, measure_segments(audio, rate, edges, filter)));
    return o + "}";
}
