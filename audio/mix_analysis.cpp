/*
 * Analyses the spectrum, stereo image and level of a stretch of audio and writes one JSON object.
 * build_mix_report fixes the frame range and the FFT size, and analyse_frames then runs
 * half-overlapping windowed FFTs over it, collecting per-bin figures in Spectra. The band and
 * curve texts are read from those figures afterwards, so they depend on the analysis having run.
 * Peak, RMS and loudness come straight from the samples of the same range.
 */
#include "audio/mix_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "audio/loudness.h"
#include "audio/report_text.h"

namespace {

constexpr double PI = 3.14159265358979323846;

using Complex = std::complex<double>;

// One entry per bin from 0 to Nyquist. `tilt` is in dB and the rest are powers; `maxhold` keeps
// the highest value of `smoothed`. `mean` holds a sum until analyse_frames divides it.
struct Spectra {
    explicit Spectra(size_t bins)
        : tilt(bins), smoothed(bins), maxhold(bins), mean(bins), cross(bins), left_pow(bins), right_pow(bins),
          mid_sum(bins), side_sum(bins) {}
    std::vector<double> tilt, smoothed, maxhold, mean, cross, left_pow, right_pow, mid_sum, side_sum;
    long frames = 0;
};

size_t fft_size(int requested) {
    size_t c = 1;
    while (double(c) < double(requested) && c < 65536) c *= 2;
    // The result is a power of two from 256 to 65536, as fft_radix2 needs: 3000 gives 4096. Zero
    // and negative requests give 256, because the loop compares as doubles.
    return std::max<size_t>(256, c);
}

void fill_frame(const std::vector<float>& channel, uint64_t t, uint64_t e, const std::vector<double>& w,
                std::vector<Complex>& buf) {
    // Zeros follow from `e` on, even if the channel goes on, so audio outside the range does not
    // leak in.
    for (size_t j = 0; j < buf.size(); ++j) buf[j] = t + j < e ? Complex(channel[t + j] * w[j], 0.0) : Complex();
}

void add_frame(Spectra& sp, const std::vector<Complex>& xl, const std::vector<Complex>& xr, double g, double alpha) {
    const bool first = sp.frames == 0;
    for (size_t k = 0; k < sp.tilt.size(); ++k) {
        const Complex L = g * xl[k], R = g * xr[k];
        const Complex M = (L + R) / 2.0, S = (L - R) / 2.0;
        const double P = std::norm(M);
        // The first frame seeds the average, which would otherwise have to climb from zero. Max
        // hold is updated after this because it tracks the smoothed power, not single frames.
        sp.smoothed[k] = first ? P : sp.smoothed[k] + (1.0 - alpha) * (P - sp.smoothed[k]);
        sp.maxhold[k] = std::max(sp.maxhold[k], sp.smoothed[k]);
        sp.mean[k] += P;
        sp.mid_sum[k] += P;
        sp.side_sum[k] += std::norm(S);
        sp.cross[k] += (L * std::conj(R)).real();
        sp.left_pow[k] += std::norm(L);
        sp.right_pow[k] += std::norm(R);
    }
    ++sp.frames;
}

void analyse_frames(const AudioData& audio, uint64_t s, uint64_t e, size_t N, double rate, double avg, Spectra& sp) {
    const size_t H = N / 2;
    const std::vector<double> w = hann_window(N);
    double wsum = 0;
    for (double v : w) wsum += v;
    // Undoes the window's gain and the split between positive and negative frequencies, so a
    // full-scale sine centred on a bin reads as amplitude 1.
    const double g = 2.0 / wsum;
    // Decay per hop for a time constant of `avg` seconds, at least 0.05: a hop of 2048 at 48000 Hz
    // with 0.5 s gives exp(-0.085), about 0.92.
    const double alpha = std::exp(-double(H) / (rate * std::max(avg, 0.05)));
    // A mono source is analysed against itself, which makes the side signal zero.
    const std::vector<float>& right = audio.right.empty() ? audio.left : audio.right;
    std::vector<Complex> xl(N), xr(N);
    auto one = [&](uint64_t t) {
        fill_frame(audio.left, t, e, w, xl);
        fill_frame(right, t, e, w, xr);
        fft_radix2(xl.data(), N);
        fft_radix2(xr.data(), N);
        add_frame(sp, xl, xr, g, alpha);
    };
    // Only full frames count: 10000 samples with N = 4096 give starts 0, 2048 and 4096, and the
    // samples from 8192 on are left out.
    for (uint64_t t = s; t + N <= e; t += H) one(t);
    // A range shorter than one FFT still gets a single zero-padded frame.
    if (sp.frames == 0 && s < e) one(s);
    // The other sums stay undivided because they are used only in ratios, where the frame count
    // cancels.
    if (sp.frames > 0)
        for (double& m : sp.mean) m /= double(sp.frames);
}

// `clipped` counts frames here: a stereo frame with both sides at full scale counts once.
struct Levels {
    double peak = 0, rms = 0;
    long long clipped = 0;
};

Levels measure_levels(const AudioData& audio, uint64_t s, uint64_t e) {
    Levels lv;
    double sum = 0;
    const bool stereo = !audio.right.empty();
    for (uint64_t i = s; i < e; ++i) {
        const double l = audio.left[i], al = std::fabs(l);
        if (!stereo) {
            sum += l * l;
            lv.peak = std::max(lv.peak, al);
            lv.clipped += al >= 1.0;
            continue;
        }
        const double r = audio.right[i], ar = std::fabs(r);
        sum += (l * l + r * r) / 2.0;
        lv.peak = std::max(lv.peak, std::max(al, ar));
        lv.clipped += (al >= 1.0 || ar >= 1.0);
    }
    lv.rms = e > s ? std::sqrt(sum / double(e - s)) : 0.0;
    return lv;
}

double correlation(const Spectra& sp, size_t first, size_t last) {
    double c = 0, lp = 0, rp = 0;
    for (size_t k = first; k <= last; ++k) c += sp.cross[k], lp += sp.left_pow[k], rp += sp.right_pow[k];
    // Normalised to -1 for opposite and 1 for identical channels; when either side is silent the
    // result is 1.
    return (lp > 0 && rp > 0) ? c / std::sqrt(rp * lp) : 1.0;
}

double tilted_maxhold(const Spectra& sp, size_t k) { return power_db(sp.maxhold[k]) + sp.tilt[k]; }

// The bins of a band: computed in floating point so that any lo and hi are safe.
void band_bins(const MixBand& b, double bw, size_t H, size_t& first, size_t& last) {
    // Starting at bin 1 keeps the constant offset out of every band.
    const double f = std::max(1.0, std::ceil(b.lo / bw));
    const double l = std::min(std::floor(b.hi / bw), double(H));
    // No bin lies inside a very narrow band or one above Nyquist, so the bin nearest its middle is
    // used. With bins 11.72 Hz wide, 20 to 23 Hz gives first 2 and last 1, and the middle rounds
    // to bin 2.
    if (l < f) {
        const double mid = std::min(std::max(1.0, std::round((b.lo + b.hi) / 2.0 / bw)), double(H));
        first = last = size_t(mid);
    } else {
        first = size_t(f);
        last = size_t(l);
    }
}

std::string band_text(const MixBand& b, const Spectra& sp, double bw, size_t H, double slope) {
    size_t first = 0, last = 0;
    band_bins(b, bw, H, first, last);
    double span_max = -400, span_hz = 0, mean_sum = 0, mid = 0, side = 0;
    for (size_t k = first; k <= last; ++k) {
        const double v = tilted_maxhold(sp, k);
        if (v > span_max) span_max = v, span_hz = double(k) * bw;
        mean_sum += sp.mean[k];
        mid += sp.mid_sum[k];
        side += sp.side_sum[k];
    }
    // Geometric centre of the band; a lower edge of 0 counts as 1 Hz to keep the logarithm finite.
    const double fc = std::sqrt(std::max(b.lo, 1.0) * b.hi);
    // One tilt at the centre serves the whole average, while the maximum is tilted bin by bin. For
    // 62.5 to 250 Hz the centre is 125 Hz, three octaves below 1 kHz, so a slope of 3 adds -9 dB.
    const double span_avg = power_db(mean_sum / double(last - first + 1)) + slope * std::log2(fc / 1000.0);
    // Without mid energy the ratio is undefined: 200 then marks pure side signal and -200 silence.
    const double side_db = mid > 0 ? power_db(side / mid) : (side > 0 ? 200.0 : -200.0);
    std::string o = "{";
    append_member(o, "lo", report_number(b.lo, 0));
    append_member(o, "hi", report_number(b.hi, 0));
    append_member(o, "span_max_db", report_number(span_max, 2));
    append_member(o, "span_max_hz", report_number(span_hz, 0));
    append_member(o, "span_avg_db", report_number(span_avg, 2));
    append_member(o, "energy_db", report_number(power_db(mean_sum), 2));
    append_member(o, "correlation", report_number(correlation(sp, first, last), 3));
    append_member(o, "side_db", report_number(side_db, 2));
    return o + "}";
}

// Third-octave points from 25 Hz; a point with no bin below Nyquist reads the floor.
std::string curve_text(const Spectra& sp, double bw, size_t H) {
    std::string out = "[";
    const size_t B = H + 1;
    // Each point covers a sixth of an octave to either side, so neighbouring points meet at their
    // edges.
    const double step = std::pow(2.0, 1.0 / 3.0), edge = std::pow(2.0, 1.0 / 6.0);
    bool first_point = true;
    for (double f = 25.0; f <= 20200.0; f *= step) {
        const size_t first = std::max<size_t>(1, size_t(f / edge / bw));
        const size_t last = std::min(size_t(f * edge / bw), H);
        double value = -400;
        bool any_bin = false;
        // Low points can be narrower than a bin; taking the larger of `first` and `last` still
        // reads one bin for them.
        for (size_t k = first; k <= std::max(first, last) && k < B; ++k)
            value = std::max(value, tilted_maxhold(sp, k)), any_bin = true;
        if (!any_bin) value = -200;
        out += (first_point ? "[" : ", [") + report_number(f, 0) + ", " + report_number(value, 1) + "]";
        first_point = false;
    }
    return out + "]";
}

}  // namespace

std::vector<MixBand> parse_bands(const std::string& text) {
    std::vector<MixBand> bands;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        // Advanced before the checks, so that `continue` on a malformed entry moves on to the next
        // one.
        start = end + 1;
        const size_t c1 = entry.find(':');
        // An entry reads name:low:high, as in "bass:60:250". Those lacking a name or a colon are
        // dropped without an error.
        if (c1 == std::string::npos || c1 + 1 >= entry.size()) continue;
        const size_t c2 = entry.find(':', c1 + 1);
        if (c2 == std::string::npos || c1 == 0) continue;
        MixBand b{entry.substr(0, c1), std::atof(entry.substr(c1 + 1, c2 - c1 - 1).c_str()),
                  std::atof(entry.substr(c2 + 1).c_str())};
        // The negated comparison also drops NaN limits.
        if (b.lo < 0 || !(b.lo < b.hi)) continue;
        bands.push_back(b);
    }
    return bands;
}

// In-place forward transform without scaling; n must be a power of two.
void fft_radix2(Complex* a, size_t n) {
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // `j` is `i` with its bits reversed, for n = 8 for example 1 and 4. Swapping only when i <
        // j keeps a pair from being swapped back.
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * PI / double(len);
        const Complex step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            // The rotation restarts at 1 for each group, which limits the rounding error that
            // repeated multiplication builds up.
            Complex w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const Complex u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

std::vector<double> hann_window(size_t n) {
    std::vector<double> w(n);
    // Dividing by n, not n - 1, makes windows half a length apart add up to 1: for n = 4 the
    // values are 0, 0.5, 1, 0.5.
    for (size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * PI * double(i) / double(n));
    return w;
}

std::string build_mix_report(const AudioData& audio, const std::vector<MixBand>& bands, const MixParams& params) {
    const double rate = audio.rate;
    const size_t N = fft_size(params.fft), H = N / 2, B = H + 1;
    const double bw = rate / double(N);
    uint64_t s = frames_in_seconds(rate, std::max(params.start, 0.0));
    uint64_t e = audio.left.size();
    // A length of 0 or less means up to the end of the audio.
    if (params.length > 0) e = std::min(e, s + frames_in_seconds(rate, params.length));
    // A start beyond the end becomes an empty range, so the unsigned e - s below is 0 instead of
    // wrapping.
    if (s >= e) s = e = 0;

    Spectra sp(B);
    // The tilt is 0 dB at 1 kHz and grows by `slope` per octave. Bin 0 is left at 0 because its
    // logarithm would be infinite.
    for (size_t k = 1; k < B; ++k) sp.tilt[k] = params.slope * std::log2(double(k) * bw / 1000.0);
    analyse_frames(audio, s, e, N, rate, params.avg, sp);
    const Levels lv = measure_levels(audio, s, e);
    const LoudnessResult loud = measure_loudness(audio, s, e);

    std::string band_members = "{";
    for (const MixBand& b : bands) {
        if (band_members.size() > 1) band_members += ", ";
        band_members += report_string(b.name) + ": " + band_text(b, sp, bw, H, params.slope);
    }
    std::string o = "{";
    append_member(o, "seconds", report_number(double(e - s) / rate, 3));
    append_member(o, "sample_rate", report_number(rate, 0));
    append_member(o, "frames_analysed", std::to_string(sp.frames));
    append_member(o, "fft", std::to_string(N));
    append_member(o, "slope_db_oct", report_number(params.slope, 2));
    append_member(o, "peak_db", report_number(amplitude_db(lv.peak), 2));
    append_member(o, "rms_db", report_number(amplitude_db(lv.rms), 2));
    append_member(o, "clipped_samples", std::to_string(lv.clipped));
    append_member(o, "lufs_integrated", report_number(loud.integrated, 2));
    append_member(o, "lufs_short_term_max", report_number(loud.short_term_max, 2));
    append_member(o, "lufs_momentary_max", report_number(loud.momentary_max, 2));
    append_member(o, "correlation", report_number(correlation(sp, 1, H), 3));
    append_member(o, "bands", band_members + "}");
    append_member(o, "curve", curve_text(sp, bw, H));
    return o + "}";
}
