// Built with ThreadSanitizer: the audio thread's pushes, the writer's drains
// and status requests from a third thread run at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/host_state.h"
#include "recorder/master_recorder.h"
#include "tests/support/test_folder.h"

// One thread pushes 6000 blocks of 1024 frames while another polls the status, and both are joined
// before the recorder stops, so kept and dropped frames must add up to all that was pushed. The
// left channel numbers the frames through the whole run and the right one negates it, so the file
// itself shows which blocks were kept, in what order and whether they are complete.
TEST(RecorderConcurrency, PushDrainAndStatusAtOnce) {
    TestFolder folder("plivetfl-tsan", TestFolder::as_tmpdir);
    ASSERT_TRUE(folder.made());
    const std::string dir = folder.path;
    set_sample_rate(48000);
    const std::string path = dir + "/take.wav";
    std::string error;
    ASSERT_TRUE(recorder_start(path, RecordLimits{600, 0, 0}, error)) << error;

    constexpr uint32_t BLOCK = 1024;
    constexpr uint64_t BLOCKS = 6000;
    std::atomic<bool> pushing{true};
    std::thread audio([&] {
        std::vector<float> l(BLOCK), r(BLOCK);
        for (uint64_t b = 0; b < BLOCKS; ++b) {
            // The largest value, 6143999, is below 2^24, so a float holds every frame number
            // exactly; block 2 starts at 2048.
            for (uint32_t i = 0; i < BLOCK; ++i) l[i] = float(b * BLOCK + i), r[i] = -l[i];
            // Blocks 0, 7, 14 and so on pass null for the right channel, and the file must then
            // hold the left sample on both sides.
            recorder_push(l.data(), b % 7 ? r.data() : nullptr, BLOCK, 1);
            if (b % 64 == 0) std::this_thread::yield();
        }
        pushing = false;
    });
    std::thread poller([&] {
        uint64_t last = 0;
        while (pushing) {
            const RecorderStatus s = recorder_status();
            EXPECT_TRUE(s.active);
            EXPECT_GE(s.frames, last);
            last = s.frames;
        }
    });
    audio.join();
    poller.join();

    std::string out;
    double seconds = 0;
    uint64_t dropped = 0;
    const uint64_t frames = recorder_stop(&out, &seconds, &dropped);
    EXPECT_EQ(frames + dropped, BLOCKS * BLOCK);
    EXPECT_EQ(frames % BLOCK, 0u);  // blocks are kept or dropped whole

    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 44, SEEK_SET);
    std::vector<float> samples(frames * 2);
    ASSERT_EQ(std::fread(samples.data(), 4, samples.size(), f), samples.size());
    std::fclose(f);
    // Below the first possible sample, 0, so that frame 0 also passes the strictly rising check.
    float previous = -1;
    for (uint64_t i = 0; i < frames; ++i) {
        const float left = samples[2 * i], right = samples[2 * i + 1];
        ASSERT_GT(left, previous) << "frame " << i;
        const uint64_t block = uint64_t(left) / BLOCK;
        ASSERT_EQ(right, block % 7 ? -left : left) << "frame " << i;
        if (i % BLOCK == 0) {
            ASSERT_EQ(uint64_t(left) % BLOCK, 0u) << "a block starts mid-way at " << i;
        }
        previous = left;
    }
}
