/*
 * Writes small WAV files byte by byte and checks what wav_info reads from them: frame count,
 * sample rate and the index of the loudest frame. A table pairs the bytes with the expected
 * result, covering sample formats, data sizes that disagree with the file, and files that must be
 * refused with an error naming the path.
 */
#include <gtest/gtest.h>

#include "audio/wav_info.h"
#include "tests/unit/audio_fixtures.h"

using namespace fixtures;

namespace {

struct InfoCase {
    const char* name;
    std::string bytes;
    bool ok;
    WavInfo expect;
};

// Only the first channel of frame `at` is loud. Samples are interleaved, so frame 1000 in stereo
// is sample 2000, and the expected answer is 1000, the frame and not the sample.
std::vector<int16_t> click_at(size_t frames, size_t at, size_t channels) {
    std::vector<int16_t> s(frames * channels, 100);
    s[at * channels] = 30000;
    return s;
}

std::string fmt(uint32_t tag, uint32_t ch, uint32_t rate, uint32_t bits) {
    return chunk("fmt ", fmt_body(tag, ch, rate, bits));
}

}  // namespace

TEST(WavInfo, FramesRateAndLoudestFrame) {
    // As PCM the bits of -1e-30f read as a large negative sample and 0.5f as a
    // smaller one: only a float reading finds the loudest frame at 100.
    std::vector<float> floats(200, 0.0f);
    floats[5] = -1e-30f;
    floats[100] = 0.5f;
    const std::string float_data = chunk("data", float32(floats));
    std::string pcm24;
    // The explicit length of 3 keeps the zero bytes, at which a plain C string would end. Read low
    // byte first, frame 30 is 0x700000 and the others are 0x000100.
    for (int i = 0; i < 50; ++i) pcm24 += i == 30 ? std::string("\x00\x00\x70", 3) : std::string("\x00\x01\x00", 3);
    // The frame count is the data size divided by the bytes per frame: 300 MiB of 24-bit stereo is
    // 314572800 / 6 = 52428800. There and in the streaming case the header's size is believed and
    // the loudest frame stays 0. A claim of 1000 bytes with only 8 present gives 8 / 2 = 4 frames
    // instead.
    const InfoCase cases[] = {
        {"16-bit stereo click", riff(chunk("LIST", "abc") + fmt(1, 2, 44100, 16) + chunk("data", pcm16(click_at(2000, 1000, 2)))),
         true, {2000, 44100, 1000}},
        {"24-bit mono", riff(fmt(1, 1, 48000, 24) + chunk("data", pcm24)), true, {50, 48000, 30}},
        {"float tag", riff(fmt(3, 1, 48000, 32) + float_data), true, {200, 48000, 100}},
        {"extensible float", riff(chunk("fmt ", extensible_fmt_body(3, 1, 48000, 32)) + float_data), true,
         {200, 48000, 100}},
        {"8-bit has no loudest frame", riff(fmt(1, 1, 8000, 8) + chunk("data", std::string(10, '\x90'))), true,
         {10, 8000, 0}},
        {"streaming size", riff(fmt(1, 2, 44100, 16)) + "data" + le(0xFFFFFFFF, 4) + pcm16({1, 2}), true,
         {0xFFFFFFFFu / 4, 44100, 0}},
        {"over 256 MiB reports the header's count", riff(fmt(1, 2, 44100, 24)) + "data" + le(300u << 20, 4) + "abcdef",
         true, {(300u << 20) / 6, 44100, 0}},
        {"claim beyond the file reads what is there", riff(fmt(1, 1, 8000, 16)) + "data" + le(1000, 4) +
                                                          pcm16({1, 2, 3000, 4}),
         true, {4, 8000, 2}},
        {"data size 0", riff(fmt(1, 1, 8000, 16)) + "data" + le(0, 4) + pcm16({1, 2}), false, {}},
        {"no fmt", riff(chunk("data", pcm16({1, 2}))), false, {}},
        {"fmt cut short", riff(chunk("fmt ", std::string(8, '\x01')) + chunk("data", pcm16({1}))), false, {}},
        {"an MP3 under a .wav name", std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + std::string(100, '\xFF'),
         false, {}},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = path_in_folder("info.wav");
        write_bytes(path, c.bytes);
        WavInfo info;
        std::string error;
        ASSERT_EQ(wav_info(path, info, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_EQ(error, "not a PCM WAV file: " + path);
            // A refused file has no info to compare, so the case ends with its error text.
            continue;
        }
        EXPECT_EQ(info.frames, c.expect.frames);
        EXPECT_EQ(info.sample_rate, c.expect.sample_rate);
        EXPECT_EQ(info.loudest_frame, c.expect.loudest_frame);
    }
    WavInfo info;
    std::string error;
    EXPECT_FALSE(wav_info(path_in_folder("missing.wav"), info, error));
    EXPECT_EQ(error, "cannot open " + path_in_folder("missing.wav"));
}
