// The mixer's dynamics on two cores. The compressor core: a static curve
// (the threshold, 1 - 1/ratio of the excess over it, a soft knee as wide as
// its dB, at most the range) whose reduction is smoothed in the attack and
// release times. The limiter core: the gain each sample needs to keep its
// peak under the ceiling, held over the lookahead and ramped in across it (so
// the gain is down by the time the peak leaves the delay), released after;
// true peaks are read between the samples by 4x oversampling. Fruity
// Compressor, Fruity Limiter, Pro-C 2, Pro-DS and Pro-L 2 are those cores
// with their own knobs.
#include <array>

#include "devhost/song_dsp.h"

namespace song_dsp {
namespace {

constexpr double NO_RANGE_DB = 1e9;  // a compressor without a range: no end to its reduction

struct Compressor {
    double threshold_db, slope, knee_db, range_db, att, rel;
    double quiet;  // the linear level under which nothing is reduced: the knee's start

    Compressor(double threshold, double ratio, double knee, double range, double attack_ms, double release_ms,
               double rate)
        : threshold_db(threshold), slope(1 - 1 / std::max(1.0, ratio)), knee_db(std::max(0.0, knee)),
          range_db(std::max(0.0, range)), att(coefficient(attack_ms, rate)), rel(coefficient(release_ms, rate)),
          quiet(db_gain(threshold - std::max(0.0, knee) / 2)) {}

    // The static reduction in dB of a level in dB.
    double curve(double level_db) const {
        double over = level_db - threshold_db, reduction = slope * over;
        if (2 * over <= -knee_db) return 0.0;
        if (2 * over < knee_db) {
            double x = over + knee_db / 2;
            reduction = slope * x * x / (2 * knee_db);
        }
        return std::min(reduction, range_db);
    }

    // Moves the smoothed reduction (dB) on by one sample of the detector's
    // linear level; false while nothing is reduced, so the sample stays as it is.
    bool step(double& envelope, double level) const {
        if (level <= quiet && envelope < 1e-4) {
            envelope *= rel;
            return false;
        }
        double want = level > quiet ? curve(20 * std::log10(level)) : 0.0;
        double c = want > envelope ? att : rel;
        envelope = want + c * (envelope - want);
        return true;
    }
};

// 4x oversampling for true peaks: a Hann-windowed sinc of 16 taps per phase,
// read 8 samples behind the newest (the detector's latency).
constexpr int TP_TAPS = 16, TP_LATENCY = 8, TP_PHASES = 3;

using TruePeakTable = std::array<std::array<float, TP_TAPS>, TP_PHASES>;

const TruePeakTable& true_peak_table() {
    static const TruePeakTable table = [] {
        TruePeakTable t{};
        for (int k = 0; k < TP_PHASES; ++k) {
            double frac = (k + 1) / 4.0, sum = 0;
            std::array<double, TP_TAPS> h{};
            for (int j = 0; j < TP_TAPS; ++j) {
                double x = frac - (j - (TP_LATENCY - 1));  // the tap's distance from the point read
                double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(PI * x) / (PI * x);
                h[size_t(j)] = sinc * 0.5 * (1 + std::cos(PI * x / TP_LATENCY));
                sum += h[size_t(j)];
            }
            for (int j = 0; j < TP_TAPS; ++j) t[size_t(k)][size_t(j)] = static_cast<float>(h[size_t(j)] / sum);
        }
        return t;
    }();
    return table;
}

struct Limiter {
    double rate = 0;
    size_t look = 0, delay = 0;  // lookahead in samples (at least 1); the audio's delay
    bool true_peak = false;
    double held = 1;  // the released gain, before it is ramped
    Line audio[2];
    std::vector<double> ramp;  // the last `look` held gains, averaged
    size_t ramp_at = 0;
    double ramp_sum = 0;
    std::vector<std::pair<uint64_t, double>> window;  // the lowest gains of the lookahead, a ring
    size_t head = 0, count = 0;
    uint64_t n = 0;
    std::array<std::array<float, 2 * TP_TAPS>, 2> history{};  // each sample twice: a window is always whole
    size_t history_at = 0;
    double last_peak = 0;  // the true peak between the previous two samples

    void configure(double sample_rate, double lookahead_ms, bool tp) {
        size_t want = std::max<size_t>(1, size_t(std::lround(std::max(0.0, lookahead_ms) * sample_rate / 1000)));
        if (sample_rate == rate && want == look && tp == true_peak) return;
        rate = sample_rate, look = want, true_peak = tp;
        delay = look - 1 + (tp ? TP_LATENCY : 0);
        for (Line& line : audio) line.resize(delay + 2);
        ramp.assign(look, 1.0);
        ramp_at = 0, ramp_sum = double(look), held = 1;
        window.assign(look + 1, {0, 1.0});
        head = count = 0;
        history = {};
        history_at = 0, last_peak = 0;
    }

    // The highest of the sample TP_LATENCY back and the true peaks on either side of it.
    double detect_true_peak(float l, float r) {
        history[0][history_at] = history[0][history_at + TP_TAPS] = l;
        history[1][history_at] = history[1][history_at + TP_TAPS] = r;
        history_at = (history_at + 1) % TP_TAPS;
        const TruePeakTable& table = true_peak_table();
        double peak = 0;
        for (int ch = 0; ch < 2; ++ch) {
            const float* x = &history[size_t(ch)][history_at];  // oldest first
            peak = std::max(peak, double(std::fabs(x[TP_LATENCY - 1])));
            for (const auto& h : table) {
                float y = 0;
                for (int j = 0; j < TP_TAPS; ++j) y += h[size_t(j)] * x[j];
                peak = std::max(peak, double(std::fabs(y)));
            }
        }
        double around = std::max(peak, last_peak);
        last_peak = peak;
        return around;
    }

    // The lowest gain asked for within the lookahead, `need` the newest.
    double lowest(double need) {
        while (count && window[(head + count - 1) % window.size()].second >= need) --count;
        window[(head + count) % window.size()] = {n, need};
        ++count;
        while (window[head].first + look <= n) head = (head + 1) % window.size(), --count;
        ++n;
        return window[head].second;
    }

    // The gain falls to `low` at once and rises back to it in the release
    // time: its reduction in dB (`in_db`), or its linear gain.
    void release(double low, double rel, bool in_db) {
        if (low <= held) held = low;
        else held = in_db ? low * std::pow(held / low, rel) : low + rel * (held - low);
    }

    void run(double ceiling_db, double release_ms, bool in_db, float* l, float* r, uint32_t frames) {
        const double ceiling = db_gain(ceiling_db), rel = coefficient(release_ms, rate);
        for (uint32_t i = 0; i < frames; ++i) {
            double peak = true_peak ? detect_true_peak(l[i], r[i]) : std::max(std::fabs(l[i]), std::fabs(r[i]));
            double need = peak > ceiling ? ceiling / peak : 1.0;
            if (look == 1 && delay == 0) {  // no lookahead: the gain drops at once
                release(need, rel, in_db);
                l[i] = static_cast<float>(l[i] * held);
                r[i] = static_cast<float>(r[i] * held);
                continue;
            }
            release(lowest(need), rel, in_db);
            ramp_sum += held - ramp[ramp_at];
            ramp[ramp_at] = held;
            ramp_at = (ramp_at + 1) % look;
            const double g = std::min(1.0, ramp_sum / double(look));
            audio[0].write(l[i]);
            audio[1].write(r[i]);
            l[i] = static_cast<float>(audio[0].read(delay + 1) * g);
            r[i] = static_cast<float>(audio[1].read(delay + 1) * g);
        }
    }
};

struct DynamicsState : SongEffectState {
    double envelope = 0;  // the compressor's reduction in dB, smoothed
    Limiter limiter;
};

void compress(const Compressor& c, double& envelope, float* l, float* r, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
        if (!c.step(envelope, std::max(std::fabs(l[i]), std::fabs(r[i])))) continue;
        float g = static_cast<float>(db_gain(-envelope));
        l[i] *= g;
        r[i] *= g;
    }
}

// Pro-C 2: the compressor core on the wet side of its Mix; Auto Gain makes up
// half of what a full-scale (0 dBFS) level loses, the Gain knob adds to it.
void run_proc(const std::vector<double>& p, const SongEffectContext& ctx, DynamicsState& s, float* l, float* r,
              uint32_t frames) {
    const Compressor c(p[0], p[1], p[2], NO_RANGE_DB, p[3], p[4], ctx.rate);
    const double makeup = p[5] + (p[6] >= 0.5 ? c.curve(0.0) / 2 : 0.0);
    const double mix = std::clamp(p[7] / 100.0, 0.0, 1.0), dry = 1 - mix, wet = mix * db_gain(makeup);
    for (uint32_t i = 0; i < frames; ++i) {
        bool reduced = c.step(s.envelope, std::max(std::fabs(l[i]), std::fabs(r[i])));
        float k = static_cast<float>(dry + wet * (reduced ? db_gain(-s.envelope) : 1.0));
        l[i] *= k;
        r[i] *= k;
    }
}

// Pro-DS: the band above its high-pass frequency (a Linkwitz-Riley split, 24
// dB an octave) is read by its peaks (Single Vocal) or its RMS level over 10
// ms (Allround) and pulled down to the threshold, at most by the range: the
// band alone (Split Band) or the whole signal (Wide Band).
constexpr double DEESS_ATTACK_MS = 0.0, DEESS_RELEASE_MS = 60.0, DEESS_RMS_MS = 10.0;

struct DeesserState : SongEffectState {
    double envelope = 0, power = 0, made_hz = -1, rate = 0;
    Biquad low[2], high[2];
};

void run_prods(const std::vector<double>& p, const SongEffectContext& ctx, DeesserState& s, float* l, float* r,
               uint32_t frames) {
    if (s.made_hz != p[2] || s.rate != ctx.rate) {
        for (int k = 0; k < 2; ++k) {
            Biquad f;
            design(f, LOW_PASS, p[2], 0, BUTTERWORTH_OCTAVES, ctx.rate);
            s.low[k].take(f);
            design(f, HIGH_PASS, p[2], 0, BUTTERWORTH_OCTAVES, ctx.rate);
            s.high[k].take(f);
        }
        s.made_hz = p[2], s.rate = ctx.rate;
    }
    const Compressor c(p[0], 1e12, 0.0, p[1], DEESS_ATTACK_MS, DEESS_RELEASE_MS, ctx.rate);
    const bool rms = p[3] >= 0.5, split = p[4] >= 0.5;
    const double avg = coefficient(DEESS_RMS_MS, ctx.rate);
    float* io[2] = {l, r};
    for (uint32_t i = 0; i < frames; ++i) {
        float band[2], rest[2];
        for (int ch = 0; ch < 2; ++ch) {
            band[ch] = s.high[1].run(ch, s.high[0].run(ch, io[ch][i]));
            rest[ch] = split ? s.low[1].run(ch, s.low[0].run(ch, io[ch][i])) : 0.0f;
        }
        double level = std::max(std::fabs(band[0]), std::fabs(band[1]));
        if (rms) {
            s.power = avg * s.power + (1 - avg) * 0.5 * (band[0] * band[0] + band[1] * band[1]);
            level = std::sqrt(s.power);
        }
        const float g = static_cast<float>(c.step(s.envelope, level) ? db_gain(-s.envelope) : 1.0);
        for (int ch = 0; ch < 2; ++ch) io[ch][i] = split ? rest[ch] + g * band[ch] : g * io[ch][i];
    }
}

constexpr double FRUITY_LIMITER_RELEASE_MS = 60.0;

}  // namespace

void run_dynamics(int kind, const std::vector<double>& p, const SongEffectContext& ctx,
                  std::unique_ptr<SongEffectState>& state, float* l, float* r, uint32_t frames) {
    switch (kind) {
        case FX_COMPRESSOR: {
            DynamicsState& s = state_of<DynamicsState>(state);
            compress(Compressor(p[0], p[1], 0.0, NO_RANGE_DB, p[3], p[4], ctx.rate), s.envelope, l, r, frames);
            gain(l, r, frames, db_gain(p[2]), db_gain(p[2]));
            break;
        }
        case FX_LIMITER: {
            DynamicsState& s = state_of<DynamicsState>(state);
            gain(l, r, frames, db_gain(p[0]), db_gain(p[0]));
            if (static_cast<int>(p[4]) == 1)
                compress(Compressor(p[2], p[3], 0.0, NO_RANGE_DB, 2.0, 100.0, ctx.rate), s.envelope, l, r, frames);
            s.limiter.configure(ctx.rate, 0.0, false);
            s.limiter.run(p[1], FRUITY_LIMITER_RELEASE_MS, false, l, r, frames);
            break;
        }
        case FX_PROC: run_proc(p, ctx, state_of<DynamicsState>(state), l, r, frames); break;
        case FX_PROL: {
            // The lookahead delays what passes (FL would make up the latency the plugin reports).
            DynamicsState& s = state_of<DynamicsState>(state);
            gain(l, r, frames, db_gain(p[0]), db_gain(p[0]));
            s.limiter.configure(ctx.rate, p[2], p[4] >= 0.5);
            s.limiter.run(p[1], p[3], true, l, r, frames);  // its Release is the reduction's, in dB
            break;
        }
        case FX_PRODS: run_prods(p, ctx, state_of<DeesserState>(state), l, r, frames); break;
    }
}

}  // namespace song_dsp
