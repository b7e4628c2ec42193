/*
 * Checks MP3 loading on files made on the spot. make_mp3 writes tones as a WAV file and has lame
 * encode it; load_audio decodes the result, which is compared sample by sample with what the
 * mpg123 program makes of the same file. Further tests cover the limit in seconds, a file that is
 * no MP3, and two files joined with different channel counts. Both command line programs have to
 * be installed.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include "audio/audio_data.h"
#include "tests/unit/audio_fixtures.h"

using namespace fixtures;

namespace {

// A 16-bit WAV of two seconds of tones, encoded by lame into `mp3`.
void make_mp3(const std::string& mp3, bool mono) {
    const size_t frames = 88200;
    // The two sides differ in pitch and level, so swapped or mixed channels would show in the
    // comparison.
    std::vector<float> l = sine(440, 44100, frames, 0.5), r = sine(660, 44100, frames, 0.3);
    std::vector<int16_t> pcm;
    for (size_t i = 0; i < frames; ++i) {
        // Samples are interleaved, left then right, and mono leaves the right one out. Scaling by
        // 32767 keeps even a full-scale 1.0 within 16 bits.
        pcm.push_back(int16_t(l[i] * 32767));
        if (!mono) pcm.push_back(int16_t(r[i] * 32767));
    }
    const std::string wav = mp3 + ".src.wav";
    write_bytes(wav, riff(chunk("fmt ", fmt_body(1, mono ? 1 : 2, 44100, 16)) + chunk("data", pcm16(pcm))));
    // A fatal check returns only from the function it stands in, so after a failure here the
    // calling test still runs on.
    ASSERT_EQ(run("lame --quiet -b 160 " + std::string(mono ? "-m m " : "") + "'" + wav + "' '" + mp3 + "'"), 0)
        << "lame (scripts/deps) is needed";
}

// mpg123's own float output of the same file, read back through libsndfile.
std::vector<float> reference_decode(const std::string& mp3, int& channels) {
    const std::string out = mp3 + ".ref.wav";
    // gtest's fatal checks need a function that returns nothing, so failures are only recorded
    // here. If the file cannot be opened, the channel count stays as the caller set it, and the
    // caller's check of that count ends the test.
    EXPECT_EQ(run("mpg123 -q -e f32 -w '" + out + "' '" + mp3 + "'"), 0) << "mpg123 (scripts/deps) is needed";
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return {};
    std::vector<float> samples(size_t(info.frames) * info.channels);
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    channels = info.channels;
    return samples;
}

}  // namespace

TEST(Mp3Decode, MatchesMpg123OwnOutput) {
    for (bool mono : {false, true}) {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        const std::string mp3 = path_in_folder(mono ? "mono.mp3" : "stereo.mp3");
        make_mp3(mp3, mono);
        int channels = 0;
        const std::vector<float> ref = reference_decode(mp3, channels);
        ASSERT_EQ(channels, mono ? 1 : 2);
        AudioData out;
        std::string error;
        ASSERT_TRUE(load_audio(mp3, out, error, 900)) << error;
        EXPECT_EQ(out.format, "mp3");
        EXPECT_EQ(out.rate, 44100);
        EXPECT_EQ(out.channels, uint32_t(channels));
        // The reference is interleaved, so its size is divided by the channels to get frames. The
        // lengths must agree exactly before the samples can be compared by index.
        ASSERT_EQ(out.left.size(), ref.size() / channels);
        EXPECT_EQ(out.right.size(), mono ? 0 : out.left.size());
        double worst = 0;
        for (size_t i = 0; i < out.left.size(); ++i) {
            // Frame i starts at i * channels in the reference: the left sample in stereo, the only
            // one in mono. The right one follows at i * 2 + 1.
            worst = std::max(worst, double(std::fabs(out.left[i] - ref[i * channels])));
            if (!mono) worst = std::max(worst, double(std::fabs(out.right[i] - ref[i * 2 + 1])));
        }
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(Mp3Decode, MaxSecondsCutsTheFrames) {
    const std::string mp3 = path_in_folder("cut.mp3");
    make_mp3(mp3, false);
    AudioData out;
    std::string error;
    ASSERT_TRUE(load_audio(mp3, out, error, 0.5)) << error;
    // Half a second at 44100 Hz, cut from a file of about two seconds.
    EXPECT_EQ(out.left.size(), 22050u);
    EXPECT_EQ(out.right.size(), 22050u);
}

TEST(Mp3Decode, FileThatIsNoMp3GivesTheDecoderMessage) {
    const std::string path = path_in_folder("noise.mp3");
    // Zeros contain no MP3 frame header. Which message comes back depends on the decoder in use,
    // so any of the three is accepted.
    write_bytes(path, std::string(4000, '\0'));
    AudioData out;
    std::string error;
    EXPECT_FALSE(load_audio(path, out, error, 900));
    const std::string allowed[] = {"cannot decode the audio stream of this file", "the file decoded to no audio",
                                   "Windows cannot decode this file (no MP3 decoder?): only WAV files can be read"};
    EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), error), std::end(allowed)) << error;
}

// A stream whose channel count changes part-way (two files joined) keeps its
// first layout: both sides stay as long as each other, a mono tail fills both.
TEST(Mp3Decode, ChannelCountChangingMidStreamKeepsTheFirstLayout) {
    const std::string stereo = path_in_folder("joined-stereo.mp3"), mono = path_in_folder("joined-mono.mp3");
    make_mp3(stereo, false);
    make_mp3(mono, true);
    struct Case {
        const char* name;
        std::string first, second;
        uint32_t channels;
    } cases[] = {{"stereo then mono", stereo, mono, 2}, {"mono then stereo", mono, stereo, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string joined = path_in_folder(std::string(c.name) + ".mp3");
        write_bytes(joined, read_bytes(c.first) + read_bytes(c.second));
        AudioData out;
        std::string error;
        ASSERT_TRUE(load_audio(joined, out, error, 900)) << error;
        EXPECT_EQ(out.channels, c.channels);
        // Each part holds at least 88200 frames. Asking for more than one and a half parts proves
        // that decoding went past the join, without relying on the encoder's exact padding.
        EXPECT_GT(out.left.size(), 88200u + 44100u) << "the second file is decoded as well";
        // When mono comes first, the stereo part must not open a second channel half-way.
        if (c.channels == 1) {
            EXPECT_TRUE(out.right.empty());
            continue;
        }
        ASSERT_EQ(out.right.size(), out.left.size());
        // The last half second lies well inside the second file, clear of the join. That file is
        // mono, so both sides must carry the same samples there.
        const size_t tail = out.left.size() - 22050;
        for (size_t i = tail; i < out.left.size(); ++i) ASSERT_EQ(out.left[i], out.right[i]) << "frame " << i;
    }
}
