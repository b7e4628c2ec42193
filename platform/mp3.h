// Decoding MP3 files to 32-bit float.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DecodedAudio {
    double rate = 0;
    uint32_t channels = 0;
    std::vector<float> left;
    std::vector<float> right;  // empty for a mono stream
};

// Decodes at most max_frames(rate) frames; channels beyond the second are dropped.
// The messages on failure are the system's own, without the path.
bool mp3_decode_float(const std::string& path, const std::function<uint64_t(double rate)>& max_frames,
                      DecodedAudio& out, std::string& error);
