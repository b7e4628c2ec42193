// FL's stock effects and the FabFilter ones as the simulated mixer plays
// them: each takes the plain values its parameters show (dB, Hz, seconds,
// percent, a label's index) and processes a stereo block in place. One law
// per parameter: the value a knob shows is the value the effect uses.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

enum SongEffectKind {
    FX_NONE = 0,        // passes its input on (an unknown plugin, the bridge itself)
    FX_BALANCE = 1,     // Volume dB, Balance -100..100 %
    FX_PARAMETRIC_EQ = 2,  // 7 x (level dB, freq Hz, width octaves, type), main level dB
    FX_REVERB = 3,      // decay s, size %, pre-delay ms, dry %, wet %, low cut Hz
    FX_DELAY = 4,       // time beats, feedback %, cutoff Hz, dry %, wet %
    FX_LIMITER = 5,     // gain dB, ceiling dB, threshold dB, ratio, mode
    FX_COMPRESSOR = 6,  // threshold dB, ratio, gain dB, attack ms, release ms
    FX_PROQ = 7,        // 24 x (used, enabled, freq Hz, gain dB, Q, shape), output dB, 24 x slope dB/oct
    FX_PROC = 8,        // Pro-C 2: threshold dB, ratio, knee dB, attack ms, release ms, gain dB, auto gain, mix %
    FX_PROL = 9,        // Pro-L 2: gain dB, output level dB, lookahead ms, release ms, true peak limiting
    FX_PROR = 10,       // Pro-R 2: space s, pre-delay ms, brightness %, low cut Hz, mix %
    FX_PRODS = 11,      // Pro-DS: threshold dB, range dB, high-pass Hz, mode, band processing
};

// A parameter's display law, as the simulated plugin shows it.
enum SongLaw { LAW_LINEAR = 0, LAW_LOG = 1, LAW_CUBE = 2, LAW_LABELS = 3 };

struct SongParam {
    double value = 0;  // FL's normalised value 0..1
    double lo = 0, hi = 1;
    int law = LAW_LINEAR;
    int labels = 0;       // LAW_LABELS: how many
    bool floor = false;   // 0 shows minus infinity (a dB knob at its lowest)
    std::vector<double> label_values;  // LAW_LABELS: what each label means (a delay's beats)
};

// The plain value the parameter shows for a normalised value.
double song_param_plain(const SongParam& p, double value);

struct SongEffect {
    int slot = 0;
    int kind = FX_NONE;
    std::vector<SongParam> params;  // in the kind's order (devhost/fl/_audio.py names them)
    std::vector<double> plain;      // their plain values, once published
    std::vector<size_t> automated;  // the mix's automation lines that move them
};

// What one running effect keeps between blocks (filters, delay lines, gain).
struct SongEffectState {
    virtual ~SongEffectState() = default;
};

struct SongEffectContext {
    double rate = 44100;
    double tempo = 120;  // the song's tempo now, for tempo-synced times
};

// Processes frames in place with the plain values of `plain` (the kind's
// order); `state` is made on first use and kept by the caller.
void song_effect_process(int kind, const std::vector<double>& plain, const SongEffectContext& ctx,
                         std::unique_ptr<SongEffectState>& state, float* left, float* right, uint32_t frames);
