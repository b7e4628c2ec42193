// Spectrum-analyser style reading of a mix: average and max-hold mid spectrum,
// named bands, a third-octave curve, stereo and level figures.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "audio/audio_data.h"

struct MixBand {
    std::string name;
    double lo = 0, hi = 0;  // Hz
};

struct MixParams {
    int fft = 4096;
    double slope = 4.5;  // dB per octave around 1 kHz
    double avg = 2.5;    // seconds
    double start = 0;    // seconds
    double length = 0;   // seconds; 0 = to the end
};

// "name:lo:hi;name:lo:hi"; malformed entries are dropped silently.
std::vector<MixBand> parse_bands(const std::string& text);

// In place, unscaled; `n` a power of two.
void fft_radix2(std::complex<double>* data, size_t n);

// Periodic Hann window.
std::vector<double> hann_window(size_t n);

std::string build_mix_report(const AudioData& audio, const std::vector<MixBand>& bands, const MixParams& params);
