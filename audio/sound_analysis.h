// Description of one sample or short clip: level, envelope, spectral shape,
// chroma with a key estimate and a fundamental pitch.
#pragma once

#include <array>
#include <string>

#include "audio/audio_data.h"

// 0 when either vector has no variance.
double pearson_correlation(const std::array<double, 12>& a, const std::array<double, 12>& b);

// Sharp names, 60 is "C5".
std::string note_name(int midi);

std::string build_sound_report(const AudioData& audio);
