// Reading a 3-minute stereo 16-bit WAV file into float against libsndfile.
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio_data.h"
#include "bench/ratio_reporter.h"
#include "tests/support/test_folder.h"

namespace {

// The file is written on the first call and its path kept for the rest of the process.
const std::string& song_path() {
    static std::string path = [] {
        const std::string p = process_test_folder("plivetfl-bench") + "/song.wav";
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
        // One block holds a second of interleaved stereo, 88200 shorts, and is refilled 180 times.
        std::vector<short> block(2 * 44100);
        for (int s = 0; s < 180; ++s) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = short(8000 * std::sin(0.01 * double(s * 44100 + i)));
            // This call counts frames, not samples: 44100 frames use up all 88200 shorts.
            sf_writef_short(f, block.data(), 44100);
        }
        // Closing completes the header's sizes, so the file must not be read before this.
        sf_close(f);
        return p;
    }();
    return path;
}

// Opening the file and allocating the samples are part of the time here, as they are in the
// libsndfile loop.
void BM_load_audio_wav(benchmark::State& state) {
    for (auto _ : state) {
        AudioData a;
        std::string error;
        if (!load_audio(song_path(), a, error, 3600)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(a.left.data());
    }
}

// libsndfile's float reading, interleaved as it gives it.
void BM_libsndfile(benchmark::State& state) {
    for (auto _ : state) {
        // libsndfile wants the format field zero when it opens a file for reading, hence the
        // braces.
        SF_INFO info{};
        SNDFILE* f = sf_open(song_path().c_str(), SFM_READ, &info);
        // 7,938,000 frames of 2 channels need 15,876,000 floats; the cast makes the product a
        // size_t.
        std::vector<float> samples(size_t(info.frames) * info.channels);
        sf_readf_float(f, samples.data(), info.frames);
        sf_close(f);
        benchmark::DoNotOptimize(samples.data());
    }
}

}  // namespace

BENCHMARK(BM_load_audio_wav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libsndfile)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    song_path();  // written before any timing
    // The result is kept so that the WAV file can be deleted after the last benchmark has read it.
    const int rc = run_with_ratios(argc, argv, {{"BM_load_audio_wav", "BM_libsndfile"}});
    std::remove(song_path().c_str());
    return rc;
}
