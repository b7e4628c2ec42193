// MP3 decoding through load_audio against a bare libmpg123 loop over the same file.
#include <mpg123.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio_data.h"
#include "bench/ratio_reporter.h"
#include "tests/support/test_folder.h"

namespace {

// Thirty seconds of tones, written as WAV and encoded by lame.
const std::string& mp3_path() {
    // The initializer runs once per process; later calls return the stored path without encoding
    // again.
    static std::string path = [] {
        const std::string dir = process_test_folder("plivetfl-bench"), wav = dir + "/song.wav", mp3 = dir + "/song.mp3";
        // Two 16-bit channels make 4 bytes a frame: 1,323,000 frames give 5,292,000 bytes of
        // samples.
        const uint32_t frames = 30 * 44100, bytes = frames * 4;
        std::FILE* f = std::fopen(wav.c_str(), "wb");
        // The zeros at offsets 4 and 40 hold the place of two sizes that are patched in after the
        // samples are written.
        const unsigned char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                          16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0,
                                          4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
        std::fwrite(header, 1, 44, f);
        for (uint32_t i = 0; i < frames; ++i) {
            // An amplitude of 9000 stays well within a short, and the two step sizes give each
            // channel its own tone.
            const short v[2] = {short(9000 * std::sin(i * 0.0627)), short(9000 * std::sin(i * 0.0411))};
            std::fwrite(v, 2, 2, f);
        }
        // The RIFF size leaves out the first 8 bytes of the file, so it is the data plus 44 - 8 =
        // 36 header bytes. Both sizes are written in the machine's byte order, which has to be
        // little-endian for WAV.
        const uint32_t riff = bytes + 36;
        std::fseek(f, 4, SEEK_SET);
        std::fwrite(&riff, 4, 1, f);
        std::fseek(f, 40, SEEK_SET);
        std::fwrite(&bytes, 4, 1, f);
        // Closing flushes the buffered samples and sizes, so it must come before lame opens the
        // file.
        std::fclose(f);
        if (std::system(("lame --quiet -b 192 '" + wav + "' '" + mp3 + "'").c_str()) != 0) std::perror("lame");
        return mp3;
    }();
    return path;
}

// The AudioData is new in each iteration, so the time includes allocating its sample storage.
void BM_load_audio_mp3(benchmark::State& state) {
    for (auto _ : state) {
        AudioData a;
        std::string error;
        if (!load_audio(mp3_path(), a, error, 3600)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(a.left.data());
    }
}

// The bare decode loop; with `keep` it also keeps the interleaved output in
// memory, as any decoder into a buffer must.
void bare_loop(benchmark::State& state, bool keep) {
    // The read buffer is allocated once, outside the timed loop; 65536 bytes hold 8192 stereo
    // float frames.
    std::vector<unsigned char> buffer(65536);
    for (auto _ : state) {
        mpg123_handle* h = mpg123_new(nullptr, nullptr);
        mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        // Clearing the accepted formats first leaves the one set next as the sole choice. The cast
        // to float below relies on that encoding.
        mpg123_format_none(h);
        mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
        mpg123_open(h, mp3_path().c_str());
        std::vector<float> kept;
        size_t done = 0, total = 0;
        // MPG123_NEW_FORMAT announces the output format and is not an end, so the loop goes on
        // after it. The end of the stream and errors both stop it.
        for (int rc = MPG123_OK; rc == MPG123_OK || rc == MPG123_NEW_FORMAT;) {
            rc = mpg123_read(h, buffer.data(), buffer.size(), &done);
            total += done;
            // done counts bytes, so the end pointer is computed on the byte buffer before the
            // cast: 8192 bytes append 2048 floats.
            if (keep) kept.insert(kept.end(), (const float*)buffer.data(), (const float*)(buffer.data() + done));
        }
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(kept.data());
        mpg123_close(h);
        mpg123_delete(h);
    }
}

void BM_bare_libmpg123(benchmark::State& state) { bare_loop(state, false); }
void BM_bare_libmpg123_keeping_output(benchmark::State& state) { bare_loop(state, true); }

}  // namespace

// UseRealTime adds "/real_time" to the reported name, which is why the pairs in main carry that
// suffix.
BENCHMARK(BM_load_audio_mp3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bare_libmpg123)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bare_libmpg123_keeping_output)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    mp3_path();  // encoded before any timing
    // One measurement is compared with two anchors, so two ratio lines are printed for it.
    return run_with_ratios(argc, argv,
                           {{"BM_load_audio_mp3/real_time", "BM_bare_libmpg123/real_time"},
                            {"BM_load_audio_mp3/real_time", "BM_bare_libmpg123_keeping_output/real_time"}});
}
