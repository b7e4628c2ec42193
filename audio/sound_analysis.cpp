/*
 * Turns one decoded clip into a JSON object of level, envelope, spectral and pitch figures. The
 * envelope follows the louder channel at each sample, while the spectral part works on a mono mix.
 * Overlapping windowed frames are summed into one Spectrum, and flatness, chroma, key, band shares
 * and pitch are read from those sums once the last frame is in. Key and pitch members are left out
 * when the sums give nothing to judge, so a silent clip still gets a complete report.
 */
#include "audio/sound_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "audio/mix_analysis.h"
#include "audio/report_text.h"

namespace {

// WINDOW must stay a power of two for fft_radix2, and BINS must stay half of it, the part of the
// spectrum below the Nyquist frequency. At 44100 Hz one bin is about 5.4 Hz wide.
constexpr size_t WINDOW = 8192;
constexpr size_t HOP = 4096;
constexpr size_t BINS = 4096;

// Krumhansl-Kessler key profiles, tonic first.
constexpr std::array<double, 12> MAJOR_PROFILE = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                  2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> MINOR_PROFILE = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                  2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
const char* const NOTE_NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Positions are sample indexes and attack is in seconds. An onset equal to the clip length means
// that nothing reached the onset floor.
struct Envelope {
    size_t onset = 0, hit = 0, peak = 0, end = 0;
    double attack = 0;
    bool swell = false;
};

Envelope follow_envelope(const AudioData& audio, double r) {
    const size_t n = audio.left.size();
    const bool stereo = !audio.right.empty();
    // Per-sample decay for a 10 ms time constant. At 44100 Hz it is about 0.9977, so the follower
    // falls to 37 % in 441 samples, while a rise is taken over at once.
    const float a = float(std::exp(-1.0 / (0.01 * r)));
    std::vector<float> e(n);
    float prev = 0, E = 0;
    Envelope env;
    for (size_t i = 0; i < n; ++i) {
        const float v = stereo ? std::max(std::fabs(audio.left[i]), std::fabs(audio.right[i])) : std::fabs(audio.left[i]);
        e[i] = prev = std::max(a * prev, v);
        // The strict comparison keeps the first of several equal maxima as the peak.
        if (e[i] > E) E = e[i], env.peak = i;
    }
    // t40 lies 40 dB below the peak. The onset must also clear an absolute floor of about -70 dB,
    // so faint noise in a very quiet clip does not count as a start.
    const float t40 = 0.01f * E, floor = std::max(t40, 0.000316f);
    env.onset = n;
    for (size_t i = 0; i < n; ++i)
        if (e[i] >= floor) {
            env.onset = i;
            break;
        }
    // With no onset, or one on the last sample, there is no tail to search. An empty clip ends at
    // 0 here, since n - 1 would wrap around.
    if (env.onset + 1 >= n) {
        env.end = n ? n - 1 : 0;
    } else {
        size_t i = n - 1;
        while (i > env.onset && e[i] < t40) --i;
        env.end = i;
    }
    // Walks back from the peak for as long as the follower stays at half the peak or more. The
    // distance covered is the attack time.
    size_t s = env.peak;
    while (s > 0 && e[s - 1] >= 0.5f * E) --s;
    env.attack = double(env.peak - s) / r;
    // An attack above 60 ms is a swell, and its hit is the peak itself. If the half level is
    // reached at sample 441 and the peak at 4410, the attack at 44100 Hz is 0.09 s, so the hit is
    // 4410; a faster rise would put it at the half-level point.
    env.swell = env.attack > 0.06;
    env.hit = env.swell ? env.peak : s;
    return env;
}

// Offset from the middle point to the vertex of the parabola through three neighbouring values,
// within half a bin when the middle one is largest. For 1, 3, 2 it is 0.5 * (1 - 2) / -3, about
// 0.17 towards the right. Three values on a straight line have no vertex and give 0.
double parabola(double l, double c, double r) {
    const double d = l - 2.0 * c + r;
    return d == 0.0 ? 0.0 : 0.5 * (l - r) / d;
}

long round_half_away(double x) { return long(std::round(x)); }

// Running sums over the analysed frames. The magnitude and chroma entries add square roots of
// power, the band totals add power itself, and flat_sum means something only after division by
// flat_weight.
struct Spectrum {
    std::vector<double> magnitude = std::vector<double>(BINS);
    std::array<double, 12> chroma{};
    double total = 0, low = 0, sub = 0, flat_sum = 0, flat_weight = 0;
};

// Flatness is the geometric mean of the bin powers over their arithmetic mean, between 60 and 8000
// Hz. Powers 1 and 4 give 2 / 2.5 = 0.8, and equal powers give 1. The caller passes the frame's
// power as the weight, so loud frames decide the average.
void add_flatness(const std::vector<double>& P, double b, double weight, Spectrum& sp) {
    const size_t lo = std::max<size_t>(1, size_t(60.0 / b)), hi = std::min<size_t>(size_t(8000.0 / b), BINS - 1);
    if (hi < lo) return;
    double logs = 0, sum = 0;
    // The tiny offset keeps the logarithm finite for a bin of zero power.
    for (size_t k = lo; k <= hi; ++k) logs += std::log(P[k] + 1e-18), sum += P[k];
    if (!(sum > 0)) return;
    const double count = double(hi - lo + 1);
    sp.flat_sum += weight * (std::exp(logs / count) / (sum / count));
    sp.flat_weight += weight;
}

void add_chroma_peaks(const std::vector<double>& P, double b, Spectrum& sp) {
    double pmax = 0;
    // The maximum spans almost the whole spectrum, not just the range searched below, so strong
    // content elsewhere raises the bar for chroma peaks too.
    for (size_t k = 2; k <= BINS - 2; ++k) pmax = std::max(pmax, P[k]);
    const size_t from = std::max<size_t>(2, size_t(50.0 / b)), to = std::min<size_t>(size_t(5000.0 / b), BINS - 1);
    for (size_t j = from; j < to; ++j) {
        // A peak may lie at most 30 dB below the maximum. Comparing strictly on the left only
        // means that two equal neighbouring bins count as one peak.
        if (!(P[j] >= 0.001 * pmax && P[j] > P[j - 1] && P[j] >= P[j + 1])) continue;
        const double delta = parabola(std::log(P[j - 1] + 1e-18), std::log(P[j] + 1e-18), std::log(P[j + 1] + 1e-18));
        // 440 Hz gives note 69, and 69 % 12 = 9 is the entry for A.
        const long note = round_half_away(12.0 * std::log2((double(j) + delta) * b / 440.0) + 69.0);
        sp.chroma[((note % 12) + 12) % 12] += std::sqrt(P[j]);
    }
}

void analyse_frame(const std::vector<float>& m, size_t start, const std::vector<double>& w, double b,
                   std::vector<std::complex<double>>& buf, std::vector<double>& P, Spectrum& sp) {
    // Samples past the end of the clip read as zero, which lets a short clip or the last frame
    // fill a whole window.
    for (size_t j = 0; j < WINDOW; ++j) buf[j] = start + j < m.size() ? m[start + j] * w[j] : 0.0;
    fft_radix2(buf.data(), WINDOW);
    double weight = 0;
    for (size_t k = 0; k < BINS; ++k) {
        P[k] = std::norm(buf[k]);
        const double f = double(k) * b;
        // The total starts at 20 Hz like the two bands measured against it, so a DC offset does
        // not distort their shares. The sub band is also part of the low band.
        if (f >= 20.0) sp.total += P[k];
        if (f >= 20.0 && f < 120.0) sp.low += P[k];
        if (f >= 20.0 && f < 60.0) sp.sub += P[k];
        sp.magnitude[k] += std::sqrt(P[k]);
        weight += P[k];
    }
    add_flatness(P, b, weight, sp);
    add_chroma_peaks(P, b, sp);
}

Spectrum analyse_spectrum(const std::vector<float>& m, double r) {
    const size_t n = m.size();
    // The last frame may run past the end so that the tail is covered. For 10000 samples this is
    // 1808 / 4096 + 2 = 2 frames, the second starting at sample 4096.
    const size_t frames = n <= WINDOW ? 1 : (n - WINDOW) / HOP + 2;
    std::vector<double> energy(frames, 0.0);
    double largest = 0;
    for (size_t k = 0; k < frames; ++k) {
        for (size_t j = k * HOP; j < std::min(n, k * HOP + WINDOW); ++j) energy[k] += double(m[j]) * m[j];
        largest = std::max(largest, energy[k]);
    }
    Spectrum sp;
    const std::vector<double> w = hann_window(WINDOW);
    std::vector<std::complex<double>> buf(WINDOW);
    std::vector<double> P(BINS);
    const double b = r / double(WINDOW);
    // Energies are gathered in a pass of their own because the threshold depends on the loudest
    // frame. Silent frames and those more than 40 dB below it are skipped, which also saves their
    // transforms.
    for (size_t k = 0; k < frames; ++k)
        if (energy[k] > 0 && energy[k] >= 1e-4 * largest) analyse_frame(m, k * HOP, w, b, buf, P, sp);
    return sp;
}

// The strongest bin (by magnitude sum), refined, with the sub-harmonic check; 0 for no pitch.
double find_pitch(const std::vector<double>& mag, double b) {
    const size_t from = std::max<size_t>(2, size_t(30.0 / b)), to = std::min<size_t>(size_t(5000.0 / b), BINS - 1);
    size_t v = 0;
    for (size_t k = from; k < to; ++k)
        if (mag[k] > mag[v]) v = k;
    if (v == 0 || !(mag[v] > 0)) return 0;
    double f0 = b * (double(v) + parabola(mag[v - 1], mag[v], mag[v + 1]));
    // The strongest bin may be a harmonic, so a third and then half of its frequency are tried.
    // With the strongest at 660 Hz, a local peak near 220 Hz of at least 30 % of its magnitude
    // becomes the pitch, and 330 Hz is not tried.
    for (int d : {3, 2}) {
        const double candidate = f0 / d;
        if (candidate < 25.0) continue;
        const long c0 = round_half_away(candidate / b);  // below bin 2048, as f0 is below 5000 Hz
        long c = c0;
        for (long k = c0 - 2; k <= c0 + 2; ++k)
            if (k >= 2 && k <= long(BINS) - 2 && mag[size_t(k)] > mag[size_t(c)]) c = k;
        // The peak test and the parabola read both neighbours of c, so c must keep one on each
        // side.
        if (c < 2 || c > long(BINS) - 2) continue;
        const double here = mag[size_t(c)];
        if (here >= 0.3 * mag[v] && here >= mag[size_t(c) - 1] && here >= mag[size_t(c) + 1]) {
            f0 = b * (double(c) + parabola(mag[size_t(c) - 1], here, mag[size_t(c) + 1]));
            break;
        }
    }
    return f0;
}

// Correlates the chroma with the major and minor profiles for each of the 12 tonics. Rotation puts
// the tonic first, as in the profiles: for t = 9, rotated[0] is the chroma of A. Starting at -2,
// below any correlation, makes the first key tried a valid answer.
std::string key_members(const std::array<double, 12>& chroma) {
    double best = -2;
    int tonic = 0;
    bool minor = false;
    for (int t = 0; t < 12; ++t) {
        std::array<double, 12> rotated{};
        for (int k = 0; k < 12; ++k) rotated[k] = chroma[(t + k) % 12];
        for (int mode = 0; mode < 2; ++mode) {
            const double c = pearson_correlation(rotated, mode ? MINOR_PROFILE : MAJOR_PROFILE);
            if (c > best) best = c, tonic = t, minor = mode == 1;
        }
    }
    std::string o;
    append_member(o, "key", report_string(std::string(NOTE_NAMES[tonic]) + (minor ? " minor" : " major")));
    append_member(o, "key_confidence", report_number(best, 3));
    return o;
}

}  // namespace

// Removing the means and dividing by the spreads makes the result independent of scale, so raw
// chroma sums can be compared with the profiles directly.
double pearson_correlation(const std::array<double, 12>& a, const std::array<double, 12>& b) {
    double ma = 0, mb = 0;
    for (int i = 0; i < 12; ++i) ma += a[i], mb += b[i];
    ma /= 12, mb /= 12;
    double sab = 0, saa = 0, sbb = 0;
    for (int i = 0; i < 12; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return (saa > 0 && sbb > 0) ? sab / std::sqrt(saa * sbb) : 0.0;
}

std::string note_name(int midi) { return NOTE_NAMES[((midi % 12) + 12) % 12] + std::to_string(midi / 12); }

std::string build_sound_report(const AudioData& audio) {
    const size_t n = audio.left.size();
    const double r = audio.rate;
    const bool stereo = !audio.right.empty();
    double peak = 0, sum = 0;
    std::vector<float> m(n);
    for (size_t i = 0; i < n; ++i) {
        const double l = audio.left[i];
        peak = std::max(peak, std::fabs(l));
        if (!stereo) {
            sum += l * l;
            m[i] = audio.left[i];
            continue;
        }
        const double rr = audio.right[i];
        peak = std::max(peak, std::fabs(rr));
        // Averaging the power of both channels gives identical channels the same RMS as the mono
        // signal.
        sum += (l * l + rr * rr) / 2.0;
        m[i] = (audio.left[i] + audio.right[i]) / 2.0f;
    }
    const double rms = n ? std::sqrt(sum / double(n)) : 0.0;
    const Envelope env = follow_envelope(audio, r);
    const Spectrum sp = analyse_spectrum(m, r);
    // Without a usable frame flatness counts as 1, which makes the tonality below 0.
    const double flatness = sp.flat_weight > 0 ? sp.flat_sum / sp.flat_weight : 1.0;
    const double chroma_max = *std::max_element(sp.chroma.begin(), sp.chroma.end());

    std::string o = "{";
    append_member(o, "seconds", report_number(double(n) / r, 4));
    append_member(o, "frames", std::to_string(n));
    append_member(o, "sample_rate", report_number(r, 0));
    append_member(o, "channels", std::to_string(audio.channels));
    append_member(o, "format", report_string(audio.format));
    append_member(o, "peak_db", report_number(amplitude_db(peak), 2));
    append_member(o, "rms_db", report_number(amplitude_db(rms), 2));
    append_member(o, "onset", report_number(double(env.onset) / r, 4));
    append_member(o, "hit", report_number(double(env.hit) / r, 4));
    append_member(o, "peak", report_number(double(env.peak) / r, 4));
    append_member(o, "end", report_number(double(env.end) / r, 4));
    append_member(o, "attack_ms", report_number(env.attack * 1000.0, 1));
    append_member(o, "shape", report_string(env.swell ? "swell" : "hit"));
    append_member(o, "flatness", report_number(flatness, 3));
    append_member(o, "tonality", report_number(std::clamp(1.0 - 2.0 * flatness, 0.0, 1.0), 3));
    append_member(o, "low_db", report_number(power_db(sp.total > 0 ? sp.low / sp.total : 0.0), 2));
    append_member(o, "sub_db", report_number(power_db(sp.total > 0 ? sp.sub / sp.total : 0.0), 2));
    std::string chroma = "[";
    for (int k = 0; k < 12; ++k)
        chroma += (k ? ", " : "") + report_number(chroma_max > 0 ? sp.chroma[k] / chroma_max : 0.0, 3);
    append_member(o, "chroma", chroma + "]");
    // key_members starts from an empty string and so brings no leading comma; it has to be added
    // here.
    if (chroma_max > 0) o += ", " + key_members(sp.chroma);
    const double f0 = find_pitch(sp.magnitude, r / double(WINDOW));
    if (f0 > 0) {
        const long note = round_half_away(12.0 * std::log2(f0 / 440.0) + 69.0);
        append_member(o, "pitch_hz", report_number(f0, 1));
        append_member(o, "pitch_note", std::to_string(note));
        append_member(o, "pitch_name", report_string(note_name(int(note))));
    }
    return o + "}";
}
