// libFuzzer harness for MP3 input through the same loader the native methods
// use: whatever the bytes, the decode ends within its frame limit, both
// channels stay in step and a failure says why.
// fuzz-sources: audio/audio_reading.cpp platform/posix/files_posix.cpp platform/posix/mp3_mpg123.cpp
// fuzz-libs: -lmpg123
// fuzz-options: -max_len=16384 -malloc_limit_mb=64
#include <cstdint>
#include <string>

#include "audio/audio_data.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_input_file(data, size, ".mp3");
    constexpr double MAX_SECONDS = 20.0;
    AudioData audio;
    std::string error;
    if (!load_audio(path, audio, error, MAX_SECONDS)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(audio.format == "mp3" && audio.rate > 0 && audio.channels >= 1);
    FUZZ_CHECK(!audio.left.empty() && audio.left.size() <= frames_in_seconds(audio.rate, MAX_SECONDS));
    FUZZ_CHECK(audio.right.empty() || audio.right.size() == audio.left.size());
    return 0;
}
