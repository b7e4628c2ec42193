// MP3 through Media Foundation (under Wine, its GStreamer decoders), on a tone
// that sox made and lame encoded.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/mp3.h"
#include "platform/mp3_decoding.h"

namespace {

TEST(Win32Mp3, DecodesTheToneToFloat) {
    DecodedAudio audio;
    std::string error;
    // The callback is given the sample rate and answers with the most frames to decode; 2^40 is
    // far beyond a tone of one second, so nothing is cut here.
    bool ok = mp3_decode_float(PLIVETFL_MP3_FIXTURE, [](double) { return uint64_t(1) << 40; }, audio, error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(audio.rate, 44100);
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_EQ(audio.right.size(), audio.left.size());
    // An MPEG-1 Layer III frame holds 1152 samples; the tolerance is 2 * 1152 + 576 = 2880, so
    // 41220 to 46980 frames pass.
    EXPECT_NEAR(static_cast<double>(audio.left.size()), 44100, 2 * 1152 + 576) << "one second, give or take the coder's padding";
    float peak = 0;
    for (float v : audio.left) peak = std::fmax(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
}

TEST(Win32Mp3, StopsAtTheFrameLimitAndRefusesWhatIsNoMp3) {
    DecodedAudio audio;
    std::string error;
    // A tenth of the rate: 44100 / 10 = 4410 frames, which the result must meet exactly.
    bool ok = mp3_decode_float(PLIVETFL_MP3_FIXTURE, [](double rate) { return uint64_t(rate / 10); }, audio, error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(audio.left.size(), 4410u);
    DecodedAudio none;
    EXPECT_FALSE(mp3_decode_float("Z:\\no\\such\\file.mp3", [](double) { return uint64_t(100); }, none, error));
    EXPECT_EQ(error, MP3_CANNOT_OPEN);
}

}  // namespace
