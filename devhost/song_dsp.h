// The building blocks the simulated mixer's effects share: biquads of the
// RBJ cookbook, delay lines, gains in dB and the state each effect keeps.
// Only the effect files (song_effects.cpp, song_dynamics.cpp) include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "devhost/song_effects.h"

namespace song_dsp {

constexpr double PI = 3.14159265358979323846;
constexpr double MINUS_INFINITY_DB = -1e9;

inline double db_gain(double db) { return db <= -200 ? 0.0 : std::pow(10.0, db / 20.0); }

// A one-pole smoothing coefficient for a time constant in ms (0: instant).
inline double coefficient(double ms, double rate) { return ms <= 0 ? 0.0 : std::exp(-1000.0 / (ms * rate)); }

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
    // New coefficients, the running state kept (no click when a knob moves).
    void take(const Biquad& d) { b0 = d.b0, b1 = d.b1, b2 = d.b2, a1 = d.a1, a2 = d.a2; }
};

// The Parametric EQ 2's band types, in its label order.
enum BandType { LOW_PASS, BAND_PASS, HIGH_PASS, NOTCH, LOW_SHELF, PEAKING, HIGH_SHELF };

constexpr double BUTTERWORTH_OCTAVES = 1.9;  // Q 0.71

// The RBJ cookbook's filters; the width is the bandwidth in octaves.
void design(Biquad& f, int type, double hz, double db, double octaves, double rate);

// A delay line with a fixed capacity.
struct Line {
    std::vector<float> data;
    size_t at = 0;
    void resize(size_t n) { data.assign(std::max<size_t>(n, 1), 0.0f); at = 0; }
    float read(size_t back) const { return data[(at + data.size() - std::min(back, data.size() - 1)) % data.size()]; }
    void write(float v) { data[at] = v; at = (at + 1) % data.size(); }
};

template <typename State>
State& state_of(std::unique_ptr<SongEffectState>& state) {
    if (!state || !dynamic_cast<State*>(state.get())) state = std::make_unique<State>();
    return *static_cast<State*>(state.get());
}

inline void gain(float* l, float* r, uint32_t frames, double left, double right) {
    for (uint32_t i = 0; i < frames; ++i) {
        l[i] = static_cast<float>(l[i] * left);
        r[i] = static_cast<float>(r[i] * right);
    }
}

// The compressors, limiters and the de-esser (song_dynamics.cpp), by kind.
void run_dynamics(int kind, const std::vector<double>& p, const SongEffectContext& ctx,
                  std::unique_ptr<SongEffectState>& state, float* l, float* r, uint32_t frames);

}  // namespace song_dsp
