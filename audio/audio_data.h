// Decoded audio and the reader of WAV and MP3 files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct AudioData {
    double rate = 0;
    uint32_t channels = 0;     // as declared, even where more than two are folded to two
    std::vector<float> left;   // first channel, or the fold of the odd channels
    std::vector<float> right;  // empty for a mono source
    std::string format;        // "wav-pcm16", "wav-float32", "mp3", ...
};

// Frames that `seconds` of audio at `rate` hold, truncated; saturates instead of
// overflowing, 0 for a non-positive or NaN product.
uint64_t frames_in_seconds(double rate, double seconds);

// Picks the reader by the path's extension. `out` is reset first.
bool load_audio(const std::string& path, AudioData& out, std::string& error, double max_seconds);

// `file` positioned at its start; the message carries no path.
bool parse_wav(std::FILE* file, AudioData& out, std::string& error, double max_seconds);

// One little-endian sample of `bits` (tag 1 PCM or 3 IEEE float) as full-scale float.
float wav_sample_to_float(const unsigned char* sample, uint32_t bits, bool is_float);
