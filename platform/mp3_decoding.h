// What the MP3 back-ends share: their messages (the Windows ones, which the
// tools show) and the copy of decoded frames into the two channels.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/mp3.h"

constexpr const char* MP3_NO_DECODER = "Media Foundation is not available: only WAV files can be read";
constexpr const char* MP3_CANNOT_OPEN =
    "Windows cannot decode this file (no MP3 decoder?): only WAV files can be read";
constexpr const char* MP3_NO_STREAM = "cannot decode the audio stream of this file";
constexpr const char* MP3_NO_FORMAT = "decoded audio has no format";
constexpr const char* MP3_NO_AUDIO = "the file decoded to no audio";

// Appends whole interleaved frames until `limit`; false once the limit is
// reached. The output keeps the stream's first layout (out.channels) when a
// later frame changes it: a mono frame in a stereo stream fills both sides, a
// stereo frame in a mono stream gives its first channel, so left and right
// always stay in step.
inline bool append_decoded_frames(const float* samples, size_t frames, uint32_t channels, uint64_t limit,
                                  DecodedAudio& out) {
    const bool stereo = out.channels >= 2;
    const size_t have = out.left.size();
    const size_t count = have >= limit ? 0 : size_t(std::min<uint64_t>(frames, limit - have));
    const size_t second = channels >= 2 ? 1 : 0;
    out.left.resize(have + count);
    float* left = out.left.data() + have;
    if (stereo) {
        out.right.resize(have + count);
        float* right = out.right.data() + have;
        for (size_t i = 0; i < count; ++i) left[i] = samples[i * channels], right[i] = samples[i * channels + second];
    } else {
        for (size_t i = 0; i < count; ++i) left[i] = samples[i * channels];
    }
    return out.left.size() < limit;
}
