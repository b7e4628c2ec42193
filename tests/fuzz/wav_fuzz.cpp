// libFuzzer harness for the WAV reader and wav_info on arbitrary bytes, called
// by path the way the native methods call them. Neither may read beyond the
// file, and no allocation may exceed what the file could hold (libFuzzer's
// -malloc_limit_mb below; the replay program has the same bound).
// fuzz-sources: audio/audio_reading.cpp audio/wav_info.cpp platform/posix/files_posix.cpp platform/posix/mp3_mpg123.cpp
// fuzz-libs: -lmpg123
// fuzz-options: -max_len=65536 -malloc_limit_mb=64
#include <cstdint>
#include <cstring>
#include <string>

#include "audio/audio_data.h"
#include "audio/wav_info.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

uint32_t le32_at(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Where the first "data" chunk's declared bytes end, walking the chunks as the
// format lays them out; 0 when there is none or its size is open-ended.
size_t declared_data_end(const uint8_t* data, size_t size) {
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) return 0;
    for (size_t at = 12; at + 8 <= size;) {
        const uint32_t chunk = le32_at(data + at + 4);
        if (std::memcmp(data + at, "data", 4) == 0) {
            const uint64_t end = uint64_t(at) + 8 + chunk;
            return chunk == 0 || chunk == 0xFFFFFFFFu || end > size ? 0 : size_t(end);
        }
        at += 8 + uint64_t(chunk) + (chunk & 1);
    }
    return 0;
}

bool same_audio(const AudioData& a, const AudioData& b) {
    return a.rate == b.rate && a.channels == b.channels && a.format == b.format && a.left.size() == b.left.size() &&
           a.right.size() == b.right.size() &&
           std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)) == 0 &&
           (a.right.empty() || std::memcmp(a.right.data(), b.right.data(), a.right.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_input_file(data, size, ".wav");

    AudioData audio;
    std::string error;
    const bool loaded = load_audio(path, audio, error, 3600.0);
    if (loaded) {
        FUZZ_CHECK(!audio.left.empty() && audio.left.size() <= size);
        FUZZ_CHECK(audio.right.empty() || audio.right.size() == audio.left.size());
        FUZZ_CHECK(audio.channels >= 1 && audio.rate > 0);
        FUZZ_CHECK((audio.channels > 1) == !audio.right.empty());
    } else {
        FUZZ_CHECK(!error.empty());
    }

    // Nothing after the data chunk's declared end is read as audio: the file
    // cut right there reads the same.
    const size_t data_end = declared_data_end(data, size);
    if (data_end && data_end < size) {
        AudioData cut;
        std::string cut_error;
        const bool cut_loaded = load_audio(fuzz_input_file(data, data_end, ".wav"), cut, cut_error, 3600.0);
        FUZZ_CHECK(cut_loaded == loaded);
        FUZZ_CHECK(!loaded || same_audio(cut, audio));
        fuzz_input_file(data, size, ".wav");
    }

    WavInfo info;
    error.clear();
    if (wav_info(path, info, error)) {
        FUZZ_CHECK(info.sample_rate > 0);
        FUZZ_CHECK(info.frames == 0 ? info.loudest_frame == 0 : info.loudest_frame < info.frames);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
