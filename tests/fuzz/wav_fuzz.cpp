// libFuzzer harness for the WAV reader and wav_info on arbitrary bytes, called
// by path the way the native methods call them. Neither may read beyond the
// file, and no allocation may exceed what the file could hold (libFuzzer's
// -malloc_limit_mb below; the replay program has the same bound).
// fuzz-sources: audio/audio_reading.cpp audio/wav_info.cpp platform/posix/files_posix.cpp platform/posix/mp3_mpg123.cpp
// fuzz-libs: -lmpg123
// fuzz-options: -max_len=65536 -malloc_limit_mb=64
#include <cstdint>
#include <string>

#include "audio/audio_data.h"
#include "audio/wav_info.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_input_file(data, size, ".wav");

    AudioData audio;
    std::string error;
    if (load_audio(path, audio, error, 3600.0)) {
        FUZZ_CHECK(!audio.left.empty() && audio.left.size() <= size);
        FUZZ_CHECK(audio.right.empty() || audio.right.size() == audio.left.size());
        FUZZ_CHECK(audio.channels >= 1 && audio.rate > 0);
        FUZZ_CHECK((audio.channels > 1) == !audio.right.empty());
    } else {
        FUZZ_CHECK(!error.empty());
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
