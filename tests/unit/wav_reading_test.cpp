/*
 * Writes small WAV files byte by byte into the test folder, passes them to load_audio and compares
 * what comes back: format, frame count, channels and samples, or the exact error text. The main
 * table pairs each file's bytes with its expected result, and one loop walks it with a fresh
 * AudioData and error string per row. The other tests check that memory follows the real file
 * size, that the file name alone picks the reader, and that a missing file gives the same error
 * for both types.
 */
#include <gtest/gtest.h>

#include "audio/audio_data.h"
#include "tests/unit/audio_fixtures.h"

using namespace fixtures;

namespace {

// A frames value of 0 marks a row that must fail; channels, left and right are then not looked at.
// On success left may list fewer samples than frames, and an empty right means the loader must
// leave out.right empty, as it does for mono.
struct WavCase {
    const char* name;
    std::string bytes;
    double max_seconds;
    std::string expect;  // the format on success, else the error before ": <path>"
    uint64_t frames;
    uint32_t channels;
    std::vector<float> left, right;  // the first samples expected
};

// Rows pass align only where the block size matters: 2 for the 12-bit row, 8 for padded frames,
// and 2 for a stereo 16-bit frame that needs 4.
std::string fmt(uint32_t tag, uint32_t ch, uint32_t rate, uint32_t bits, uint32_t align = 0) {
    return chunk("fmt ", fmt_body(tag, ch, rate, bits, align));
}

// claimed is the size given for the header and need not match the samples: one row passes 0 with
// three samples behind it. Rows that need a size far beyond the file write "data" and the length
// by hand instead.
std::string data_chunk(const std::string& samples, uint32_t claimed = 0xFFFFFFFE) { return chunk("data", samples, claimed); }

// Expected samples are the stored integer over its full scale. 8-bit data is unsigned around 128,
// so 0x00 gives -1, 0x80 gives 0 and 0xFF gives 127/128; wider data is signed and little-endian,
// so FF FF 7F is 8388607 over 8388608. Floats pass through unclamped, which is why -2.0 is
// expected back.
std::vector<WavCase> wav_cases() {
    // One frame of six channels. Channels 0, 2 and 4 hold 100, 300 and 500, mean 300, for the
    // left; channels 1, 3 and 5 hold 200, 400 and 600, mean 400, for the right.
    const std::string six = pcm16({100, 200, 300, 400, 500, 600});
    // 60000 samples at 1000 Hz last 60 s, so a limit of 10 s must leave 10000 frames. The last row
    // checks the rounding: 0.0001 s at 44100 Hz is 4.41 frames, cut to 4.
    std::string sixty_seconds = pcm16(std::vector<int16_t>(60000, 1000));
    // Sample strings with zero bytes give their length explicitly, since a plain literal would end
    // at the first zero. In the block align 8 row each frame has 4 bytes of samples and 4 of
    // padding, and the 9s must never show up in the result.
    return {
        {"pcm8", riff(fmt(1, 1, 8000, 8) + data_chunk(std::string("\x00\x80\xFF", 3))), 900, "wav-pcm8", 3, 1,
         {-1.0f, 0.0f, 127.0f / 128}, {}},
        {"pcm16 stereo", riff(fmt(1, 2, 44100, 16) + data_chunk(pcm16({-32768, 16384, 32767, -1}))), 900, "wav-pcm16", 2, 2,
         {-1.0f, 32767.0f / 32768}, {0.5f, -1.0f / 32768}},
        {"pcm24", riff(fmt(1, 1, 48000, 24) + data_chunk(std::string("\xFF\xFF\x7F\x00\x00\x80", 6))), 900, "wav-pcm24", 2,
         1, {8388607.0f / 8388608, -1.0f}, {}},
        {"pcm32", riff(fmt(1, 1, 48000, 32) + data_chunk(le(0x40000000, 4) + le(0x80000000u, 4))), 900, "wav-pcm32", 2, 1,
         {0.5f, -1.0f}, {}},
        {"float32", riff(fmt(3, 1, 48000, 32) + data_chunk(float32({0.25f, -2.0f}))), 900, "wav-float32", 2, 1,
         {0.25f, -2.0f}, {}},
        {"float64", riff(fmt(3, 1, 48000, 64) + data_chunk(le(0x3FC0000000000000ull, 8))), 900, "wav-float64", 1, 1,
         {0.125f}, {}},
        {"extensible pcm24", riff(chunk("fmt ", extensible_fmt_body(1, 1, 48000, 24)) +
                                  data_chunk(std::string("\x00\x00\x40", 3))),
         900, "wav-pcm24", 1, 1, {0.5f}, {}},
        {"extensible float", riff(chunk("fmt ", extensible_fmt_body(3, 1, 48000, 32)) + data_chunk(float32({0.75f}))), 900,
         "wav-float32", 1, 1, {0.75f}, {}},
        {"extensible cut to 18 bytes", riff(chunk("fmt ", fmt_body(0xFFFE, 1, 48000, 24) + le(0, 2)) + data_chunk("abc")),
         900, "unsupported WAV format (tag 65534, 24 bit); use PCM 8/16/24/32-bit or 32/64-bit float", 0, 0, {}, {}},
        {"odd LIST chunk skipped with its pad", riff(chunk("LIST", "abcde") + fmt(1, 1, 8000, 16) + data_chunk(pcm16({8192}))),
         900, "wav-pcm16", 1, 1, {0.25f}, {}},
        {"later fmt wins", riff(fmt(1, 1, 8000, 8) + fmt(1, 1, 8000, 16) + data_chunk(pcm16({8192}))), 900, "wav-pcm16", 1, 1,
         {0.25f}, {}},
        {"data before fmt", riff(data_chunk(pcm16({1})) + fmt(1, 1, 8000, 16)), 900, "WAV file without fmt/data chunks", 0,
         0, {}, {}},
        {"fmt shorter than 16", riff(chunk("fmt ", std::string(14, '\x01')) + data_chunk(pcm16({1}))), 900,
         "WAV file without fmt/data chunks", 0, 0, {}, {}},
        {"no data chunk", riff(fmt(1, 1, 8000, 16)), 900, "WAV file without fmt/data chunks", 0, 0, {}, {}},
        {"zero channels", riff(fmt(1, 0, 8000, 16) + data_chunk(pcm16({1}))), 900, "WAV file without fmt/data chunks", 0, 0,
         {}, {}},
        {"truncated chunk header", riff(fmt(1, 1, 8000, 16)) + "da", 900, "WAV file without fmt/data chunks", 0, 0, {},
         {}},
        {"not RIFF", "RIFX" + le(4, 4) + "WAVE", 900, "not a WAV file", 0, 0, {}, {}},
        {"shorter than 12 bytes", "RIFF" + le(4, 4), 900, "not a WAV file", 0, 0, {}, {}},
        {"12-bit PCM", riff(fmt(1, 1, 8000, 12, 2) + data_chunk(pcm16({1}))), 900,
         "unsupported WAV format (tag 1, 12 bit); use PCM 8/16/24/32-bit or 32/64-bit float", 0, 0, {}, {}},
        {"16-bit float", riff(fmt(3, 1, 8000, 16) + data_chunk(pcm16({1}))), 900,
         "unsupported WAV format (tag 3, 16 bit); use PCM 8/16/24/32-bit or 32/64-bit float", 0, 0, {}, {}},
        {"data size 0 reads to the end", riff(fmt(1, 1, 8000, 16) + data_chunk(pcm16({1, 2, 3}), 0)), 900, "wav-pcm16", 3, 1,
         {1.0f / 32768}, {}},
        {"streamed size drops the partial frame",
         riff(fmt(1, 2, 8000, 16)) + "data" + le(0xFFFFFFFF, 4) + pcm16({4, 5, 6}), 900, "wav-pcm16", 1, 2,
         {4.0f / 32768}, {5.0f / 32768}},
        {"six channels fold to even and odd means", riff(fmt(1, 6, 8000, 16) + data_chunk(six)), 900, "wav-pcm16", 1, 6,
         {300.0f / 32768}, {400.0f / 32768}},
        {"block align 8 skips padding", riff(fmt(1, 2, 8000, 16, 8) + data_chunk(pcm16({1, 2, 9, 9, 3, 4, 9, 9}))), 900,
         "wav-pcm16", 2, 2, {1.0f / 32768, 3.0f / 32768}, {2.0f / 32768, 4.0f / 32768}},
        {"block align too small", riff(fmt(1, 2, 8000, 16, 2) + data_chunk(pcm16({1, 2}))), 900, "broken WAV header", 0, 0,
         {}, {}},
        {"less than one frame", riff(fmt(1, 2, 8000, 16) + data_chunk(pcm16({1}))), 900, "WAV file has no audio", 0, 0, {},
         {}},
        {"data claims more than the file holds", riff(fmt(1, 1, 8000, 16)) + "data" + le(1000000000, 4) + pcm16({7, 8}),
         900, "wav-pcm16", 2, 1, {7.0f / 32768, 8.0f / 32768}, {}},
        {"max_seconds cuts a 60 s file", riff(fmt(1, 1, 1000, 16) + data_chunk(sixty_seconds)), 10, "wav-pcm16", 10000, 1,
         {1000.0f / 32768}, {}},
        {"max_seconds truncates the frame count", riff(fmt(1, 1, 44100, 16) + data_chunk(pcm16(std::vector<int16_t>(100)))),
         0.0001, "wav-pcm16", 4, 1, {0.0f}, {}},
    };
}

}  // namespace

TEST(WavReading, EveryFormatAndHostileHeader) {
    for (const WavCase& c : wav_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = path_in_folder("case.wav");
        write_bytes(path, c.bytes);
        AudioData out;
        std::string error;
        const bool ok = load_audio(path, out, error, c.max_seconds);
        // The whole message is compared, path included, so a row fails if the file is rejected for
        // another reason than the one it was built for.
        if (c.frames == 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.expect + ": " + path);
            continue;
        }
        // Stops the whole test, not just this row, because the checks below index into samples
        // that a failed load would not have filled.
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(out.format, c.expect);
        EXPECT_EQ(out.left.size(), c.frames);
        // This is the count from the file, not the number of buffers kept: the six-channel row
        // expects 6 although only left and right exist.
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.right.size(), c.right.empty() ? 0 : c.frames);
        for (size_t i = 0; i < c.left.size(); ++i) EXPECT_FLOAT_EQ(out.left[i], c.left[i]) << "left " << i;
        for (size_t i = 0; i < c.right.size(); ++i) EXPECT_FLOAT_EQ(out.right[i], c.right[i]) << "right " << i;
    }
}

// The header claims 0x04000000 bytes, which at 4 bytes a frame is 16,777,216 frames, while the
// file holds 8 bytes, or 2 frames. The limit of 1e6 seconds is far above the claim, so it cannot
// be what keeps the buffers small.
TEST(WavReading, BuffersSizedByTheFileNotByTheHeader) {
    const std::string path = path_in_folder("claim.wav");
    // Sized by the claim, the buffers would hold 16 M frames.
    write_bytes(path, riff(fmt(1, 2, 192000, 16)) + "data" + le(0x04000000u, 4) + pcm16({1, 2, 3, 4}));
    AudioData out;
    std::string error;
    ASSERT_TRUE(load_audio(path, out, error, 1e6)) << error;
    EXPECT_EQ(out.left.size(), 2u);
    // The size would be 2 even after a huge reservation, so only the capacity shows it. 4096
    // leaves room for modest over-allocation.
    EXPECT_LT(out.left.capacity(), 4096u);
    EXPECT_LT(out.right.capacity(), 4096u);
}

TEST(WavReading, ReaderChosenByExtension) {
    // Every file gets the same valid WAV bytes, so any difference between rows comes from the
    // name.
    const std::string wav = riff(fmt(1, 1, 8000, 16) + data_chunk(pcm16({1, 2})));
    struct Case {
        const char* name;
        const char* expect;  // "wav", "mp3" (any decoder failure), or the error's start
    };
    // Case is ignored and only the last extension counts, so "song.wav.mp3" is an MP3. The bare
    // name "wav" has no dot and therefore no extension.
    const Case cases[] = {
        {"upper.WAV", "wav"},
        {"mixed.Wave", "wav"},
        {"song.wav.mp3", "mp3"},
        {"song.flac", "unsupported file type (WAV or MP3): "},
        {"wav", "unsupported file type (WAV or MP3): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = path_in_folder(c.name);
        write_bytes(path, wav);
        AudioData out;
        std::string error;
        const bool ok = load_audio(path, out, error, 900);
        // Made a std::string so that the comparisons below look at the text and not at pointers.
        const std::string expect = c.expect;
        if (expect == "wav") {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(out.format, "wav-pcm16");
        } else if (expect == "mp3") {
            // The contents are never sniffed: PCM bytes go to the MP3 decoder and fail there.
            EXPECT_FALSE(ok);
            // The decoder's own wording is left open. These two checks only rule out the WAV
            // reader's "WAV file" messages and the errors that end in the path, such as an
            // unsupported type or a file that cannot be opened.
            EXPECT_EQ(error.find("WAV file"), std::string::npos) << error;
            EXPECT_EQ(error.find(path), std::string::npos) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, expect + path);
        }
    }
}

// Neither name is written by the tests here. Unlike a decoder failure, a missing MP3 does report
// its path.
TEST(WavReading, MissingFileCannotBeOpened) {
    for (const char* name : {"missing.wav", "missing.mp3"}) {
        AudioData out;
        std::string error;
        const std::string path = path_in_folder(name);
        EXPECT_FALSE(load_audio(path, out, error, 900));
        EXPECT_EQ(error, "cannot open " + path);
    }
}
