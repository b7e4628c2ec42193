#include "devhost/song_effects.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double MINUS_INFINITY_DB = -1e9;

double db_gain(double db) { return db <= -200 ? 0.0 : std::pow(10.0, db / 20.0); }

// A biquad in transposed direct form II, one per channel.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1[2] = {0, 0}, z2[2] = {0, 0};

    float run(int ch, float in) {
        double out = b0 * in + z1[ch];
        z1[ch] = b1 * in - a1 * out + z2[ch];
        z2[ch] = b2 * in - a2 * out;
        return static_cast<float>(out);
    }
};

// The Parametric EQ 2's band types, in its label order.
enum BandType { LOW_PASS, BAND_PASS, HIGH_PASS, NOTCH, LOW_SHELF, PEAKING, HIGH_SHELF };

// The RBJ cookbook's filters; the width is the bandwidth in octaves.
void design(Biquad& f, int type, double hz, double db, double octaves, double rate) {
    hz = std::clamp(hz, 10.0, rate * 0.49);
    octaves = std::clamp(octaves, 0.05, 8.0);
    double w0 = 2 * PI * hz / rate, cw = std::cos(w0), sw = std::sin(w0);
    double q = 1.0 / (2 * std::sinh(std::log(2.0) / 2 * octaves));
    double alpha = sw / (2 * q);
    double A = std::pow(10.0, db / 40.0);
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (type) {
        case LOW_PASS: b0 = (1 - cw) / 2, b1 = 1 - cw, b2 = b0, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
        case HIGH_PASS: b0 = (1 + cw) / 2, b1 = -(1 + cw), b2 = b0, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
        case BAND_PASS: b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
        case NOTCH: b0 = 1, b1 = -2 * cw, b2 = 1, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
        case PEAKING:
            b0 = 1 + alpha * A, b1 = -2 * cw, b2 = 1 - alpha * A;
            a0 = 1 + alpha / A, a1 = -2 * cw, a2 = 1 - alpha / A;
            break;
        case LOW_SHELF:
        case HIGH_SHELF: {
            double s = 2 * std::sqrt(A) * (sw / 2) * std::sqrt(2.0);  // shelf slope 1
            double sign = type == LOW_SHELF ? 1 : -1;
            b0 = A * ((A + 1) - sign * (A - 1) * cw + s);
            b1 = sign * 2 * A * ((A - 1) - sign * (A + 1) * cw);
            b2 = A * ((A + 1) - sign * (A - 1) * cw - s);
            a0 = (A + 1) + sign * (A - 1) * cw + s;
            a1 = -sign * 2 * ((A - 1) + sign * (A + 1) * cw);
            a2 = (A + 1) + sign * (A - 1) * cw - s;
            break;
        }
    }
    f.b0 = b0 / a0, f.b1 = b1 / a0, f.b2 = b2 / a0, f.a1 = a1 / a0, f.a2 = a2 / a0;
}

struct EqState : SongEffectState {
    std::vector<double> made;  // the values the filters were designed for
    std::array<Biquad, 7> bands;
    std::array<bool, 7> active{};
    double rate = 0;
};

void run_eq(const std::vector<double>& p, const SongEffectContext& ctx, EqState& s, float* l, float* r,
            uint32_t frames) {
    if (s.made != p || s.rate != ctx.rate) {
        for (int b = 0; b < 7; ++b) {
            double level = p[b * 4], hz = p[b * 4 + 1], width = p[b * 4 + 2];
            int type = static_cast<int>(p[b * 4 + 3]);
            bool gains = type == PEAKING || type == LOW_SHELF || type == HIGH_SHELF;
            // A gain band at 0 dB is flat; a pass band always cuts.
            s.active[b] = !gains || std::fabs(level) > 1e-6;
            Biquad keep = s.bands[b];
            design(s.bands[b], type, hz, level, width, ctx.rate);
            std::copy(keep.z1, keep.z1 + 2, s.bands[b].z1);
            std::copy(keep.z2, keep.z2 + 2, s.bands[b].z2);
        }
        s.made = p;
        s.rate = ctx.rate;
    }
    float main = static_cast<float>(db_gain(p[28]));
    for (uint32_t i = 0; i < frames; ++i) {
        float a = l[i], b = r[i];
        for (int k = 0; k < 7; ++k)
            if (s.active[k]) a = s.bands[k].run(0, a), b = s.bands[k].run(1, b);
        l[i] = a * main;
        r[i] = b * main;
    }
}

// FabFilter Pro-Q's bands: a shape each, its width as a Q, cuts as steep as
// their slope (a 12 dB/oct section per 12, one of 6 dB/oct for the rest).
enum ProqShape { BELL, PQ_LOW_SHELF, LOW_CUT, PQ_HIGH_SHELF, HIGH_CUT, PQ_NOTCH, PQ_BAND_PASS, TILT, FLAT_TILT };
constexpr int PROQ_BANDS = 24, PROQ_SECTIONS = 8, PROQ_FIELDS = 6;

double q_octaves(double q) { return 2.0 / std::log(2.0) * std::asinh(1.0 / (2.0 * std::max(q, 0.01))); }

// A first-order pass (6 dB/oct) in the biquad's form.
void design_first_order(Biquad& f, bool high, double hz, double rate) {
    double k = std::tan(PI * std::clamp(hz, 10.0, rate * 0.49) / rate);
    f.b0 = high ? 1 / (1 + k) : k / (1 + k);
    f.b1 = high ? -f.b0 : f.b0;
    f.b2 = 0;
    f.a1 = (k - 1) / (k + 1);
    f.a2 = 0;
}

struct ProqState : SongEffectState {
    std::vector<double> made;
    std::array<std::array<Biquad, PROQ_SECTIONS>, PROQ_BANDS> bands;
    std::array<int, PROQ_BANDS> sections{};
    double rate = 0;
};

// The sections of one band; how many it uses.
int design_proq_band(std::array<Biquad, PROQ_SECTIONS>& f, int shape, double hz, double db, double q,
                     double slope, double rate) {
    constexpr double BUTTERWORTH_OCTAVES = 1.9;  // Q 0.71
    switch (shape) {
        case BELL: design(f[0], PEAKING, hz, db, q_octaves(q), rate); return 1;
        case PQ_LOW_SHELF: design(f[0], LOW_SHELF, hz, db, 1, rate); return 1;
        case PQ_HIGH_SHELF: design(f[0], HIGH_SHELF, hz, db, 1, rate); return 1;
        case PQ_NOTCH: design(f[0], NOTCH, hz, 0, q_octaves(q), rate); return 1;
        case PQ_BAND_PASS: design(f[0], BAND_PASS, hz, 0, q_octaves(q), rate); return 1;
        case TILT:
        case FLAT_TILT:
            design(f[0], LOW_SHELF, hz, -db / 2, 1, rate);
            design(f[1], HIGH_SHELF, hz, db / 2, 1, rate);
            return 2;
        case LOW_CUT:
        case HIGH_CUT: {
            int twelves = std::clamp(static_cast<int>(slope / 12.0), 0, PROQ_SECTIONS - 1);
            bool six = std::fmod(std::max(slope, 6.0), 12.0) >= 6.0 || twelves == 0;
            for (int k = 0; k < twelves; ++k)
                design(f[size_t(k)], shape == LOW_CUT ? HIGH_PASS : LOW_PASS, hz, 0, BUTTERWORTH_OCTAVES, rate);
            if (six) design_first_order(f[size_t(twelves)], shape == LOW_CUT, hz, rate);
            return twelves + (six ? 1 : 0);
        }
    }
    return 0;
}

void run_proq(const std::vector<double>& p, const SongEffectContext& ctx, ProqState& s, float* l, float* r,
              uint32_t frames) {
    const size_t output = PROQ_BANDS * PROQ_FIELDS;
    if (s.made != p || s.rate != ctx.rate) {
        for (int b = 0; b < PROQ_BANDS; ++b) {
            const double* band = &p[size_t(b) * PROQ_FIELDS];
            bool on = band[0] >= 0.5 && band[1] >= 0.5;
            auto keep = s.bands[size_t(b)];
            s.sections[size_t(b)] = on ? design_proq_band(s.bands[size_t(b)], static_cast<int>(band[5]), band[2],
                                                          band[3], band[4], p[output + 1 + size_t(b)], ctx.rate)
                                       : 0;
            for (size_t k = 0; k < PROQ_SECTIONS; ++k) {
                std::copy(keep[k].z1, keep[k].z1 + 2, s.bands[size_t(b)][k].z1);
                std::copy(keep[k].z2, keep[k].z2 + 2, s.bands[size_t(b)][k].z2);
            }
        }
        s.made = p;
        s.rate = ctx.rate;
    }
    const float out = static_cast<float>(db_gain(p[output]));
    for (uint32_t i = 0; i < frames; ++i) {
        float a = l[i], c = r[i];
        for (int b = 0; b < PROQ_BANDS; ++b)
            for (int k = 0; k < s.sections[size_t(b)]; ++k) {
                Biquad& f = s.bands[size_t(b)][size_t(k)];
                a = f.run(0, a), c = f.run(1, c);
            }
        l[i] = a * out;
        r[i] = c * out;
    }
}

// A delay line of doubles with a fixed capacity.
struct Line {
    std::vector<float> data;
    size_t at = 0;
    void resize(size_t n) { data.assign(std::max<size_t>(n, 1), 0.0f); at = 0; }
    float read(size_t back) const { return data[(at + data.size() - std::min(back, data.size() - 1)) % data.size()]; }
    void write(float v) { data[at] = v; at = (at + 1) % data.size(); }
};

// Freeverb's structure: eight damped combs and four allpasses per side, the
// combs' feedback set so that the tail falls 60 dB in the decay time.
constexpr int COMBS[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int ALLPASSES[4] = {556, 441, 341, 225};
constexpr int SPREAD = 23;
constexpr double MAX_SIZE = 1.6, MAX_PREDELAY_S = 0.5;

struct ReverbState : SongEffectState {
    double rate = 0;
    Line combs[2][8], allpasses[2][4], predelay;
    float damp[2][8] = {};
    Biquad low_cut;
    double low_cut_hz = -1;
};

constexpr double LOW_CUT_OFF_HZ = 20.0;  // the knob's lowest: nothing is cut

void run_reverb(const std::vector<double>& p, const SongEffectContext& ctx, ReverbState& s, float* l, float* r,
                uint32_t frames) {
    double scale = ctx.rate / 44100.0;
    if (s.rate != ctx.rate) {
        for (int ch = 0; ch < 2; ++ch) {
            for (int k = 0; k < 8; ++k) s.combs[ch][k].resize(size_t((COMBS[k] + SPREAD) * scale * MAX_SIZE) + 2);
            for (int k = 0; k < 4; ++k) s.allpasses[ch][k].resize(size_t((ALLPASSES[k] + SPREAD) * scale) + 2);
        }
        s.predelay.resize(size_t(MAX_PREDELAY_S * ctx.rate) + 2);
        s.rate = ctx.rate;
    }
    double decay = std::max(0.05, p[0]), size = 0.4 + 1.2 * std::clamp(p[1], 0.0, 100.0) / 100.0;
    size_t pre = size_t(std::clamp(p[2], 0.0, MAX_PREDELAY_S * 1000) / 1000 * ctx.rate);
    float dry = static_cast<float>(std::clamp(p[3], 0.0, 100.0) / 100), wet = static_cast<float>(std::clamp(p[4], 0.0, 100.0) / 100);
    size_t len[2][8];
    float fb[2][8];
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 8; ++k) {
            len[ch][k] = std::max<size_t>(1, size_t((COMBS[k] + ch * SPREAD) * scale * size));
            fb[ch][k] = static_cast<float>(std::pow(10.0, -3.0 * double(len[ch][k]) / (decay * ctx.rate)));
        }
    constexpr float DAMP = 0.05f, INPUT = 0.06f, ALLPASS_FB = 0.5f;
    // The low cut high-passes what goes into the tail (12 dB an octave).
    const bool cut = p[5] > LOW_CUT_OFF_HZ + 0.5;
    if (cut && s.low_cut_hz != p[5]) {
        Biquad keep = s.low_cut;
        design(s.low_cut, HIGH_PASS, p[5], 0, 1.9, ctx.rate);
        std::copy(keep.z1, keep.z1 + 2, s.low_cut.z1);
        std::copy(keep.z2, keep.z2 + 2, s.low_cut.z2);
        s.low_cut_hz = p[5];
    }
    for (uint32_t i = 0; i < frames; ++i) {
        float mono = 0.5f * (l[i] + r[i]);
        s.predelay.write(cut ? s.low_cut.run(0, mono) : mono);
        float in = s.predelay.read(pre + 1) * INPUT;
        float out[2];
        for (int ch = 0; ch < 2; ++ch) {
            float sum = 0;
            for (int k = 0; k < 8; ++k) {
                Line& c = s.combs[ch][k];
                float y = c.read(len[ch][k]);
                s.damp[ch][k] = y * (1 - DAMP) + s.damp[ch][k] * DAMP;
                c.write(in + s.damp[ch][k] * fb[ch][k]);
                sum += y;
            }
            for (int k = 0; k < 4; ++k) {
                Line& a = s.allpasses[ch][k];
                size_t n = std::max<size_t>(1, size_t((ALLPASSES[k] + ch * SPREAD) * scale));
                float b = a.read(n);
                a.write(sum + b * ALLPASS_FB);
                sum = b - sum;
            }
            out[ch] = sum;
        }
        l[i] = dry * l[i] + wet * out[0];
        r[i] = dry * r[i] + wet * out[1];
    }
}

constexpr double MAX_DELAY_S = 4.0;

struct DelayState : SongEffectState {
    double rate = 0;
    Line line[2];
    float tone[2] = {0, 0};
};

// A tempo-synced echo: the time in beats at the song's tempo, the echoes
// low-passed at the cutoff each time round.
void run_delay(const std::vector<double>& p, const SongEffectContext& ctx, DelayState& s, float* l, float* r,
               uint32_t frames) {
    if (s.rate != ctx.rate) {
        for (Line& line : s.line) line.resize(size_t(MAX_DELAY_S * ctx.rate) + 2);
        s.rate = ctx.rate;
    }
    double seconds = std::clamp(p[0] * 60.0 / std::max(1.0, ctx.tempo), 0.001, MAX_DELAY_S);
    size_t n = size_t(seconds * ctx.rate);
    float feedback = static_cast<float>(std::clamp(p[1], 0.0, 100.0) / 100);
    float coef = static_cast<float>(1 - std::exp(-2 * PI * std::clamp(p[2], 20.0, ctx.rate * 0.45) / ctx.rate));
    float dry = static_cast<float>(std::clamp(p[3], 0.0, 100.0) / 100), wet = static_cast<float>(std::clamp(p[4], 0.0, 100.0) / 100);
    float* io[2] = {l, r};
    for (uint32_t i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            float echo = s.line[ch].read(n);
            s.tone[ch] += coef * (echo - s.tone[ch]);
            s.line[ch].write(io[ch][i] + s.tone[ch] * feedback);
            io[ch][i] = dry * io[ch][i] + wet * echo;
        }
}

// A compressor's gain computer over a peak envelope; the limiter's ceiling
// is held with an instant attack, so no sample passes it.
struct DynamicsState : SongEffectState {
    double envelope = 0;  // dB over the threshold, smoothed
    double limit = 1;     // the limiter's gain now
};

double coefficient(double ms, double rate) { return ms <= 0 ? 0.0 : std::exp(-1000.0 / (ms * rate)); }

void compress(double threshold_db, double ratio, double attack_ms, double release_ms, const SongEffectContext& ctx,
              DynamicsState& s, float* l, float* r, uint32_t frames) {
    double att = coefficient(attack_ms, ctx.rate), rel = coefficient(release_ms, ctx.rate);
    const double threshold = db_gain(threshold_db), slope = 1 - 1 / std::max(1.0, ratio);
    for (uint32_t i = 0; i < frames; ++i) {
        double peak = std::max(std::fabs(l[i]), std::fabs(r[i]));
        // Under the threshold with nothing left to release: no gain change, no logarithm.
        if (peak <= threshold && s.envelope < 1e-4) {
            s.envelope *= rel;
            continue;
        }
        double over = peak > threshold ? 20 * std::log10(peak) - threshold_db : 0.0;
        double c = over > s.envelope ? att : rel;
        s.envelope = over + c * (s.envelope - over);
        float g = static_cast<float>(db_gain(-s.envelope * slope));
        l[i] *= g;
        r[i] *= g;
    }
}

void limit(double ceiling_db, const SongEffectContext& ctx, DynamicsState& s, float* l, float* r, uint32_t frames) {
    const double ceiling = db_gain(ceiling_db), rel = coefficient(60.0, ctx.rate);
    for (uint32_t i = 0; i < frames; ++i) {
        double peak = std::max(std::fabs(l[i]), std::fabs(r[i]));
        double want = peak > ceiling ? ceiling / peak : 1.0;
        s.limit = want < s.limit ? want : want + rel * (s.limit - want);
        l[i] = static_cast<float>(l[i] * s.limit);
        r[i] = static_cast<float>(r[i] * s.limit);
    }
}

void gain(float* l, float* r, uint32_t frames, double left, double right) {
    for (uint32_t i = 0; i < frames; ++i) {
        l[i] = static_cast<float>(l[i] * left);
        r[i] = static_cast<float>(r[i] * right);
    }
}

template <typename State>
State& state_of(std::unique_ptr<SongEffectState>& state) {
    if (!state || !dynamic_cast<State*>(state.get())) state = std::make_unique<State>();
    return *static_cast<State*>(state.get());
}

constexpr size_t PARAMS[] = {0, 2, 29, 6, 5, 5, 5, PROQ_BANDS * PROQ_FIELDS + 1 + PROQ_BANDS};

}  // namespace

double song_param_plain(const SongParam& p, double value) {
    double v = std::clamp(value, 0.0, 1.0);
    if (p.law == LAW_LABELS) {
        int n = std::max(1, p.labels);
        auto index = static_cast<size_t>(std::lround(v * (n - 1)));
        return index < p.label_values.size() ? p.label_values[index] : double(index);
    }
    if (p.floor && v == 0.0) return MINUS_INFINITY_DB;
    if (p.law == LAW_LOG && p.lo > 0) return p.lo * std::pow(p.hi / p.lo, v);
    if (p.law == LAW_CUBE) return p.lo + (p.hi - p.lo) * v * v * v;
    return p.lo + (p.hi - p.lo) * v;
}

void song_effect_process(int kind, const std::vector<double>& p, const SongEffectContext& ctx,
                         std::unique_ptr<SongEffectState>& state, float* l, float* r, uint32_t frames) {
    if (kind <= FX_NONE || kind > FX_PROQ || p.size() < PARAMS[kind]) return;
    switch (kind) {
        case FX_BALANCE: {
            double g = db_gain(p[0]), pan = std::clamp(p[1] / 100.0, -1.0, 1.0);
            gain(l, r, frames, g * std::min(1.0, 1 - pan), g * std::min(1.0, 1 + pan));
            break;
        }
        case FX_PARAMETRIC_EQ: run_eq(p, ctx, state_of<EqState>(state), l, r, frames); break;
        case FX_REVERB: run_reverb(p, ctx, state_of<ReverbState>(state), l, r, frames); break;
        case FX_DELAY: run_delay(p, ctx, state_of<DelayState>(state), l, r, frames); break;
        case FX_LIMITER: {
            DynamicsState& s = state_of<DynamicsState>(state);
            gain(l, r, frames, db_gain(p[0]), db_gain(p[0]));
            if (static_cast<int>(p[4]) == 1) compress(p[2], p[3], 2.0, 100.0, ctx, s, l, r, frames);
            limit(p[1], ctx, s, l, r, frames);
            break;
        }
        case FX_PROQ: run_proq(p, ctx, state_of<ProqState>(state), l, r, frames); break;
        case FX_COMPRESSOR: {
            compress(p[0], p[1], p[3], p[4], ctx, state_of<DynamicsState>(state), l, r, frames);
            gain(l, r, frames, db_gain(p[2]), db_gain(p[2]));
            break;
        }
    }
}
