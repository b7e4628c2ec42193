/*
 * Turns an effect's plain values into sound, one stereo block at a time. song_effect_process
 * checks the kind and the number of values, then passes them on with that effect's state. The two
 * equalisers and the reverb keep the values they were last worked out for, and redo the costly
 * filter maths when those or the sample rate change, before the sample loop starts. Filter
 * histories and delay lines also live in the state, so consecutive blocks of one effect must come
 * back with the same state object. song_param_plain stands apart from this and turns a normalised
 * knob position into the plain value.
 */
#include "devhost/song_effects.h"

#include <array>

#include "devhost/song_dsp.h"

namespace song_dsp {

// Writes just the five coefficients and leaves the filter's history alone. The gain matters to the
// peaking and shelf types only, and the width has no effect on shelves. A type outside the switch
// keeps the starting values, b0 = a0 = 1 and the rest 0, which pass the signal unchanged.
void design(Biquad& f, int type, double hz, double db, double octaves, double rate) {
    // At half the sample rate sin(w0) reaches 0 and the filter degenerates, so the frequency stops
    // just short of it: 21609 Hz at a rate of 44100.
    hz = std::clamp(hz, 10.0, rate * 0.49);
    octaves = std::clamp(octaves, 0.05, 8.0);
    double w0 = 2 * PI * hz / rate, cw = std::cos(w0), sw = std::sin(w0);
    // Converts a bandwidth in octaves to a Q: 1 octave gives 1 / (2 * 0.3536), about 1.41. The
    // lower clamp on the octaves keeps this from dividing by zero.
    double q = 1.0 / (2 * std::sinh(std::log(2.0) / 2 * octaves));
    double alpha = sw / (2 * q);
    // The divisor is 40, not 20, because A is the square root of the gain and the formulas below
    // apply it twice. At 6 dB A is about 1.41, and the peak of a bell is A * A, about 2.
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
            // The two shelves mirror each other in frequency, which comes down to flipping the
            // sign of the cosine terms and of b1 and a1.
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
    // Dividing by a0 makes the leading feedback coefficient 1, so it needs no place in the Biquad.
    f.b0 = b0 / a0, f.b1 = b1 / a0, f.b2 = b2 / a0, f.a1 = a1 / a0, f.a2 = a2 / a0;
}

}  // namespace song_dsp

namespace {

using namespace song_dsp;

struct EqState : SongEffectState {
    std::vector<double> made;  // the values the filters were designed for
    std::array<Biquad, 7> bands;
    std::array<bool, 7> active{};
    double rate = 0;
};

void run_eq(const std::vector<double>& p, const SongEffectContext& ctx, EqState& s, float* l, float* r,
            uint32_t frames) {
    // The whole list is compared, so moving just the main level redesigns the bands too. On a
    // fresh state the stored list is empty and the first block triggers the design.
    if (s.made != p || s.rate != ctx.rate) {
        for (int b = 0; b < 7; ++b) {
            double level = p[b * 4], hz = p[b * 4 + 1], width = p[b * 4 + 2];
            int type = static_cast<int>(p[b * 4 + 3]);
            bool gains = type == PEAKING || type == LOW_SHELF || type == HIGH_SHELF;
            // A gain band at 0 dB is flat; a pass band always cuts.
            s.active[b] = !gains || std::fabs(level) > 1e-6;
            Biquad keep = s.bands[b];
            design(s.bands[b], type, hz, level, width, ctx.rate);
            // The history stays with the band across a redesign, so a moving knob bends the sound
            // instead of restarting the filter from silence, which would click.
            std::copy(keep.z1, keep.z1 + 2, s.bands[b].z1);
            std::copy(keep.z2, keep.z2 + 2, s.bands[b].z2);
        }
        s.made = p;
        s.rate = ctx.rate;
    }
    // Index 28 follows the 7 bands of 4 values.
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
// Eight sections hold the steepest cut designed below: seven of 12 dB/oct and one of 6.
constexpr int PROQ_BANDS = 24, PROQ_SECTIONS = 8, PROQ_FIELDS = 6;

// The inverse of the conversion in design(): a Q of 1.414 comes back as 1 octave. The floor of
// 0.01 prevents a division by zero.
double q_octaves(double q) { return 2.0 / std::log(2.0) * std::asinh(1.0 / (2.0 * std::max(q, 0.01))); }

// A first-order pass (6 dB/oct) in the biquad's form.
void design_first_order(Biquad& f, bool high, double hz, double rate) {
    // The tangent makes up for the frequency warping of the bilinear transform, so the corner
    // lands on hz. At a quarter of the sample rate k is 1, which gives b0 = 0.5 and a1 = 0.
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
    // Zero means the band is off and the sample loop skips it.
    std::array<int, PROQ_BANDS> sections{};
    double rate = 0;
};

// The sections of one band; how many it uses.
int design_proq_band(std::array<Biquad, PROQ_SECTIONS>& f, int shape, double hz, double db, double q,
                     double slope, double rate) {
    switch (shape) {
        case BELL: design(f[0], PEAKING, hz, db, q_octaves(q), rate); return 1;
        case PQ_LOW_SHELF: design(f[0], LOW_SHELF, hz, db, 1, rate); return 1;
        case PQ_HIGH_SHELF: design(f[0], HIGH_SHELF, hz, db, 1, rate); return 1;
        case PQ_NOTCH: design(f[0], NOTCH, hz, 0, q_octaves(q), rate); return 1;
        case PQ_BAND_PASS: design(f[0], BAND_PASS, hz, 0, q_octaves(q), rate); return 1;
        case TILT:
        case FLAT_TILT:
            // Half the gain goes to either side of hz with opposite signs: a tilt of 6 dB lowers
            // the lows by 3 and raises the highs by 3.
            design(f[0], LOW_SHELF, hz, -db / 2, 1, rate);
            design(f[1], HIGH_SHELF, hz, db / 2, 1, rate);
            return 2;
        case LOW_CUT:
        case HIGH_CUT: {
            // A slope of 18 gives one 12 dB section plus a first-order one, 24 gives two sections
            // and no first-order one, and anything under 12 gives the first-order one alone. The
            // upper clamp leaves the last array slot free for the first-order section.
            int twelves = std::clamp(static_cast<int>(slope / 12.0), 0, PROQ_SECTIONS - 1);
            bool six = std::fmod(std::max(slope, 6.0), 12.0) >= 6.0 || twelves == 0;
            for (int k = 0; k < twelves; ++k)
                design(f[size_t(k)], shape == LOW_CUT ? HIGH_PASS : LOW_PASS, hz, 0, BUTTERWORTH_OCTAVES, rate);
            if (six) design_first_order(f[size_t(twelves)], shape == LOW_CUT, hz, rate);
            return twelves + (six ? 1 : 0);
        }
    }
    // An unknown shape uses no sections, so the band passes its input on.
    return 0;
}

void run_proq(const std::vector<double>& p, const SongEffectContext& ctx, ProqState& s, float* l, float* r,
              uint32_t frames) {
    // Values 0 to 143 are the bands, 144 is the output level and 145 + b is the slope of band b.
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

// Freeverb's structure: eight damped combs and four allpasses per side, the
// combs' feedback set so that the tail falls 60 dB in the decay time.
constexpr int COMBS[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int ALLPASSES[4] = {556, 441, 341, 225};
// Extra samples on the right side's lines. Both sides are fed the same mono signal, so this offset
// is what makes their tails differ.
constexpr int SPREAD = 23;
// MAX_SIZE must stay at least the largest size voice_reverb computes, 0.4 + 1.2 = 1.6, because the
// comb lines are allocated from it and read at lengths taken from that size.
constexpr double MAX_SIZE = 1.6, MAX_PREDELAY_S = 0.5;
constexpr double LOW_CUT_OFF_HZ = 20.0;  // the knob's lowest: nothing is cut
constexpr float FIXED_DAMP = 0.05f;      // Reeverb 2's damping of the combs' highs

// What the reverb core plays: the tail's decay (s), room size (%), pre-delay
// (ms), dry and wet (0..1), the low cut of what goes into the tail (Hz), and
// the highs' decay as a share of the decay (at 8 kHz against 1 kHz), or
// below 0 for Reeverb 2's fixed damping.
struct ReverbSettings {
    double decay_s, size_pct, predelay_ms, dry, wet, low_cut_hz, bright = -1;
};

struct ReverbState : SongEffectState {
    double rate = 0;
    Line combs[2][8], allpasses[2][4], predelay;
    float state[2][8] = {};
    Biquad low_cut;
    double low_cut_hz = -1;
    // The combs' lengths, feedback and damping, and what they were worked out for.
    size_t len[2][8] = {};
    float fb[2][8] = {}, damp[2][8] = {};
    // A decay is at least 0.05, so -1 never matches and the first block works out the combs.
    std::array<double, 4> made{-1, -1, -1, -1};
};

// |H| of the combs' one-pole damping (1 - d) / (1 - d z^-1) at cos(w), in log10.
double damped_log(double d, double cw) { return std::log10((1 - d) / std::sqrt(1 - 2 * d * cw + d * d)); }

// A comb's damping and feedback for a decay at 1 kHz and `bright` of it at 8 kHz.
void voice_comb(size_t len, double decay, double bright, double rate, float& fb, float& damp) {
    // A fall of 60 dB is -3 in log10, shared out over the passes in the decay time. With 1116
    // samples, 2 s and 44100 Hz this is about -0.038, a gain of 0.916 per pass.
    const double per_pass = -3.0 * double(len) / (decay * rate);  // log10 of the loop's gain at 1 kHz
    const double mid = std::cos(2 * PI * 1000 / rate), high = std::cos(2 * PI * std::min(8000.0, rate * 0.4) / rate);
    // With bright at 0.5 the highs must lose twice as much per pass, so the extra equals per_pass
    // itself. At 1 the extra is 0.
    const double want = per_pass * (1 / bright - 1);  // the highs' extra loss per pass
    // Bisects for the damping: a larger d widens the gap between 8 kHz and 1 kHz, so lo moves up
    // while the gap is too small. The range ends below 1, where the logarithm would be taken of 0.
    // For an extra loss of 0 lo never moves and the damping is exactly 0.
    double lo = 0, hi = 0.999;
    for (int k = 0; k < 40; ++k) {
        double d = (lo + hi) / 2;
        (damped_log(d, high) - damped_log(d, mid) > want ? lo : hi) = d;
    }
    damp = static_cast<float>(lo);
    // The damping also costs a little at 1 kHz, so the feedback is raised by that amount to keep
    // the decay there as asked.
    fb = static_cast<float>(std::pow(10.0, per_pass - damped_log(lo, mid)));
}

void voice_reverb(const ReverbSettings& v, double scale, ReverbState& s) {
    const double decay = std::max(0.05, v.decay_s), size = 0.4 + 1.2 * std::clamp(v.size_pct, 0.0, 100.0) / 100.0;
    const std::array<double, 4> want{decay, size, v.bright, s.rate};
    if (want == s.made) return;
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 8; ++k) {
            size_t& len = s.len[ch][k];
            // At 44100 Hz and a size of 50 % the factor is 1, so the first comb is 1116 samples on
            // the left and 1139 on the right. The feedback is derived from this rounded length,
            // which lets combs of different lengths die away in the same time.
            len = std::max<size_t>(1, size_t((COMBS[k] + ch * SPREAD) * scale * size));
            if (v.bright < 0) {
                s.fb[ch][k] = static_cast<float>(std::pow(10.0, -3.0 * double(len) / (decay * s.rate)));
                s.damp[ch][k] = FIXED_DAMP;
            } else {
                voice_comb(len, decay, std::clamp(v.bright, 0.05, 1.0), s.rate, s.fb[ch][k], s.damp[ch][k]);
            }
        }
    s.made = want;
}

void run_reverb(const ReverbSettings& v, const SongEffectContext& ctx, ReverbState& s, float* l, float* r,
                uint32_t frames) {
    double scale = ctx.rate / 44100.0;
    if (s.rate != ctx.rate) {
        for (int ch = 0; ch < 2; ++ch) {
            // Room for the largest size and the wider right side, so turning the size knob later
            // moves the read point without a new allocation.
            for (int k = 0; k < 8; ++k) s.combs[ch][k].resize(size_t((COMBS[k] + SPREAD) * scale * MAX_SIZE) + 2);
            for (int k = 0; k < 4; ++k) s.allpasses[ch][k].resize(size_t((ALLPASSES[k] + SPREAD) * scale) + 2);
        }
        s.predelay.resize(size_t(MAX_PREDELAY_S * ctx.rate) + 2);
        s.rate = ctx.rate;
    }
    // Must follow the block above, since it reads s.rate for the decay.
    voice_reverb(v, scale, s);
    size_t pre = size_t(std::clamp(v.predelay_ms, 0.0, MAX_PREDELAY_S * 1000) / 1000 * ctx.rate);
    float dry = static_cast<float>(std::clamp(v.dry, 0.0, 1.0)), wet = static_cast<float>(std::clamp(v.wet, 0.0, 1.0));
    constexpr float INPUT = 0.06f, ALLPASS_FB = 0.5f;
    // The low cut high-passes what goes into the tail (12 dB an octave).
    const bool cut = v.low_cut_hz > LOW_CUT_OFF_HZ + 0.5;
    if (cut && s.low_cut_hz != v.low_cut_hz) {
        Biquad f;
        design(f, HIGH_PASS, v.low_cut_hz, 0, BUTTERWORTH_OCTAVES, ctx.rate);
        s.low_cut.take(f);
        s.low_cut_hz = v.low_cut_hz;
    }
    for (uint32_t i = 0; i < frames; ++i) {
        float mono = 0.5f * (l[i] + r[i]);
        s.predelay.write(cut ? s.low_cut.run(0, mono) : mono);
        // The current sample has already been written, hence the one extra step back.
        float in = s.predelay.read(pre + 1) * INPUT;
        float out[2];
        for (int ch = 0; ch < 2; ++ch) {
            float sum = 0;
            for (int k = 0; k < 8; ++k) {
                Line& c = s.combs[ch][k];
                float y = c.read(s.len[ch][k]);
                const float d = s.damp[ch][k];
                // One-pole low-pass inside the loop. The damped value goes back into the comb
                // while the undamped y goes to the output, so highs fade faster with each pass.
                s.state[ch][k] = y * (1 - d) + s.state[ch][k] * d;
                c.write(in + s.state[ch][k] * s.fb[ch][k]);
                sum += y;
            }
            for (int k = 0; k < 4; ++k) {
                Line& a = s.allpasses[ch][k];
                size_t n = std::max<size_t>(1, size_t((ALLPASSES[k] + ch * SPREAD) * scale));
                float b = a.read(n);
                // The write needs the incoming sum, so it has to come before the next line
                // replaces it with the stage's output.
                a.write(sum + b * ALLPASS_FB);
                sum = b - sum;
            }
            out[ch] = sum;
        }
        l[i] = dry * l[i] + wet * out[0];
        r[i] = dry * r[i] + wet * out[1];
    }
}

// Fruity Reeverb 2: decay s, size %, pre-delay ms, dry %, wet %, low cut Hz.
ReverbSettings reeverb2(const std::vector<double>& p) {
    // Leaves bright at its default of -1, which selects the fixed damping.
    return {p[0], p[1], p[2], p[3] / 100, p[4] / 100, p[5]};
}

// Pro-R 2: Space is the decay and, with it, the room (the size a Reeverb 2
// gets for that decay); Brightness the highs' share of the decay; Mix
// crossfades dry and wet.
ReverbSettings pro_r2(const std::vector<double>& p) {
    const double mix = std::clamp(p[4] / 100, 0.0, 1.0);
    // A space of 1 s gives a size of 50 %, and 3 s or more gives 100 %. A mix of 30 % plays 0.7
    // dry and 0.3 wet.
    return {p[0], std::clamp(25 + 25 * p[0], 20.0, 100.0), p[1], 1 - mix, mix, p[3], p[2] / 100};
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
    // One beat at 120 BPM is 0.5 s, or 22050 samples at 44100 Hz. Sixteen beats would be 8 s and
    // are held at the 4 s the lines have room for.
    double seconds = std::clamp(p[0] * 60.0 / std::max(1.0, ctx.tempo), 0.001, MAX_DELAY_S);
    size_t n = size_t(seconds * ctx.rate);
    float feedback = static_cast<float>(std::clamp(p[1], 0.0, 100.0) / 100);
    // Coefficient of a one-pole low-pass: a cutoff of 1000 Hz at 44100 gives about 0.133.
    float coef = static_cast<float>(1 - std::exp(-2 * PI * std::clamp(p[2], 20.0, ctx.rate * 0.45) / ctx.rate));
    float dry = static_cast<float>(std::clamp(p[3], 0.0, 100.0) / 100), wet = static_cast<float>(std::clamp(p[4], 0.0, 100.0) / 100);
    float* io[2] = {l, r};
    for (uint32_t i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            float echo = s.line[ch].read(n);
            s.tone[ch] += coef * (echo - s.tone[ch]);
            // The feedback takes the filtered echo but the output takes the raw one, so the first
            // echo is as bright as the input and later ones get duller. The write must precede the
            // output line, which overwrites the input in place.
            s.line[ch].write(io[ch][i] + s.tone[ch] * feedback);
            io[ch][i] = dry * io[ch][i] + wet * echo;
        }
}

// Fewest values per kind, indexed by SongEffectKind, so the order must follow that enum. A shorter
// list is refused before the run functions index into it.
constexpr size_t PARAMS[] = {0, 2, 29, 6, 5, 5, 5, PROQ_BANDS * PROQ_FIELDS + 1 + PROQ_BANDS, 8, 5, 5, 5};

}  // namespace

double song_param_plain(const SongParam& p, double value) {
    double v = std::clamp(value, 0.0, 1.0);
    if (p.law == LAW_LABELS) {
        int n = std::max(1, p.labels);
        // Rounds to the nearest of n evenly spaced positions: with 3 labels 0.5 picks index 1.
        // Without a stored value for the label, the index itself is returned.
        auto index = static_cast<size_t>(std::lround(v * (n - 1)));
        return index < p.label_values.size() ? p.label_values[index] : double(index);
    }
    if (p.floor && v == 0.0) return MINUS_INFINITY_DB;
    // Equal knob steps multiply the value: from 20 to 20000, the middle gives about 632. A lower
    // end of 0 or less has no logarithm and falls through to the linear law.
    if (p.law == LAW_LOG && p.lo > 0) return p.lo * std::pow(p.hi / p.lo, v);
    if (p.law == LAW_CUBE) return p.lo + (p.hi - p.lo) * v * v * v;
    return p.lo + (p.hi - p.lo) * v;
}

void song_effect_process(int kind, const std::vector<double>& p, const SongEffectContext& ctx,
                         std::unique_ptr<SongEffectState>& state, float* l, float* r, uint32_t frames) {
    // A refused call leaves the block as it was, so the effect passes its input on.
    if (kind <= FX_NONE || kind > FX_PRODS || p.size() < PARAMS[kind]) return;
    switch (kind) {
        case FX_BALANCE: {
            double g = db_gain(p[0]), pan = std::clamp(p[1] / 100.0, -1.0, 1.0);
            // Only the far side is turned down: a balance of +50 % gives the left 0.5 * g and the
            // right the full g.
            gain(l, r, frames, g * std::min(1.0, 1 - pan), g * std::min(1.0, 1 + pan));
            break;
        }
        case FX_PARAMETRIC_EQ: run_eq(p, ctx, state_of<EqState>(state), l, r, frames); break;
        case FX_REVERB: run_reverb(reeverb2(p), ctx, state_of<ReverbState>(state), l, r, frames); break;
        case FX_PROR: run_reverb(pro_r2(p), ctx, state_of<ReverbState>(state), l, r, frames); break;
        case FX_DELAY: run_delay(p, ctx, state_of<DelayState>(state), l, r, frames); break;
        case FX_PROQ: run_proq(p, ctx, state_of<ProqState>(state), l, r, frames); break;
        case FX_LIMITER:
        case FX_COMPRESSOR:
        case FX_PROC:
        case FX_PROL:
        case FX_PRODS: run_dynamics(kind, p, ctx, state, l, r, frames); break;
    }
}
