// A quick look at a WAV file: frames, rate and the frame of its loudest moment.
#pragma once

#include <cstdint>
#include <string>

struct WavInfo {
    uint32_t frames = 0, sample_rate = 0, loudest_frame = 0;
};

bool wav_info(const std::string& path, WavInfo& info, std::string& error);
