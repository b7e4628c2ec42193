/*
 * Feeds synthetic signals with known answers to the sound report and checks the values it prints.
 * The helpers build audio from sines, build_sound_report turns it into JSON text, and number and
 * member read single values back out of that text. Two helpers of the analysis,
 * pearson_correlation and note_name, are also tested directly. The last test goes through a WAV
 * file on disk instead of samples in memory.
 */
#include <gtest/gtest.h>

#include "audio/native_analyses.h"
#include "audio/sound_analysis.h"
#include "tests/unit/audio_fixtures.h"

using namespace fixtures;

namespace {

std::vector<float> tones(const std::vector<std::pair<double, double>>& partials, double rate, size_t frames) {
    std::vector<float> out(frames, 0.0f);
    for (const auto& [freq, amp] : partials) {
        const std::vector<float> s = sine(freq, rate, frames, amp);
        for (size_t i = 0; i < frames; ++i) out[i] += s[i];
    }
    return out;
}

// The 11 skips the length of the searched text itself. Entries are five characters long, like
// "1.000", and are separated by a comma and a space, so class 9 is reached by stepping over nine
// separators.
std::string chroma_at(const std::string& report, int pitch_class) {
    const size_t at = report.find("\"chroma\": [") + 11;
    size_t from = at;
    for (int k = 0; k < pitch_class; ++k) from = report.find(", ", from) + 2;
    return report.substr(from, 5);
}

}  // namespace

TEST(SoundAnalysis, PitchOfTonesAndTheirNames) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> partials;
        double hz;
        const char* note;
        const char* pitch_name;
    };
    // In the last case the fundamental has 0.2 / 0.5 = 40 % of the strongest partial, so 110 Hz
    // must win over the louder 330 Hz.
    const Case cases[] = {
        {"440 Hz sine", {{440, 0.5}}, 440.0, "69", "\"A5\""},
        {"261.6 Hz sine", {{261.6, 0.5}}, 261.6, "60", "\"C5\""},
        // The third harmonic is strongest, the fundamental well above 30 % of it.
        {"strong third harmonic", {{110, 0.2}, {220, 0.1}, {330, 0.5}}, 110.0, "45", "\"A3\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = build_sound_report(audio_of(44100, tones(c.partials, 44100, 44100)));
        EXPECT_NEAR(number(r, "pitch_hz"), c.hz, 1.0);
        EXPECT_EQ(member(r, "pitch_note"), c.note);
        EXPECT_EQ(member(r, "pitch_name"), c.pitch_name);
    }
    const std::string a = build_sound_report(audio_of(44100, sine(440, 44100, 44100, 0.5)));
    EXPECT_EQ(chroma_at(a, 9), "1.000");
    EXPECT_EQ(member(a, "shape"), "\"hit\"");
    EXPECT_GT(number(a, "tonality"), 0.9);
}

TEST(SoundAnalysis, HitAndSwell) {
    const double r = 44100;
    std::vector<float> drum(22050), pad(44100);
    // The drum rises within 2 ms and then decays with a time constant of 50 ms; the pad below
    // climbs for half a second and holds. These shapes lie far on either side of the attack limits
    // of 10 and 60 ms checked below.
    for (size_t i = 0; i < drum.size(); ++i) {
        const double t = i / r;
        const double env = t < 0.002 ? t / 0.002 : std::exp(-(t - 0.002) / 0.05);
        drum[i] = float(env * std::sin(2 * M_PI * 80 * t));
    }
    for (size_t i = 0; i < pad.size(); ++i) {
        const double t = i / r;
        pad[i] = float(std::min(t / 0.5, 1.0) * 0.5 * std::sin(2 * M_PI * 300 * t));
    }
    const std::string d = build_sound_report(audio_of(r, drum));
    EXPECT_EQ(member(d, "shape"), "\"hit\"");
    EXPECT_NEAR(number(d, "hit"), number(d, "onset"), 0.003);
    EXPECT_LT(number(d, "attack_ms"), 10);
    const std::string p = build_sound_report(audio_of(r, pad));
    EXPECT_EQ(member(p, "shape"), "\"swell\"");
    EXPECT_EQ(member(p, "hit"), member(p, "peak"));
    EXPECT_GT(number(p, "attack_ms"), 60);
}

TEST(SoundAnalysis, KeyFromChroma) {
    // C, E and G alone in equal parts.
    std::array<double, 12> triad{};
    // Worked by hand: the profile's mean is 3.4825, so the covariance sum is 15.92 - 3 * 3.4825 =
    // 5.4725. Divided by the root sums of squares, 1.5 and about 4.376, this gives 0.834.
    triad[0] = triad[4] = triad[7] = 1;
    const std::array<double, 12> major = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
    EXPECT_NEAR(pearson_correlation(triad, major), 0.834, 0.0005);
    // A constant array has no variance, so the plain formula would divide zero by zero; the result
    // is defined as 0.
    EXPECT_EQ(pearson_correlation(triad, std::array<double, 12>{}), 0.0);

    const std::string r = build_sound_report(
        audio_of(44100, tones({{261.63, 0.3}, {329.63, 0.3}, {392.0, 0.3}}, 44100, 88200)));
    EXPECT_EQ(member(r, "key"), "\"C major\"");
    EXPECT_NEAR(number(r, "key_confidence"), 0.834, 0.02);
}

TEST(SoundAnalysis, NoiseSilenceAndShortClips) {
    std::vector<float> noise(44100);
    uint32_t x = 12345;
    // A fixed seed and unsigned wrap-around give the same noise on every run, scaled to between
    // -0.5 and 0.5.
    for (float& v : noise) x = x * 1664525u + 1013904223u, v = float(double(x) / 4294967296.0 - 0.5);
    const std::string n = build_sound_report(audio_of(44100, noise));
    EXPECT_GT(number(n, "flatness"), 0.5);
    EXPECT_EQ(member(n, "tonality"), "0.000");

    const std::string s = build_sound_report(audio_of(44100, std::vector<float>(20000, 0.0f)));
    // Silence gives a finite floor, where the logarithm of zero would be minus infinity.
    for (const char* key : {"peak_db", "rms_db", "low_db", "sub_db"}) EXPECT_EQ(member(s, key), "-200.00") << key;
    EXPECT_EQ(member(s, "flatness"), "1.000");
    EXPECT_EQ(member(s, "tonality"), "0.000");
    EXPECT_NE(s.find("\"chroma\": [0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000, "
                     "0.000]}"),
              std::string::npos)
        << s;

    // Shorter than one 8192-point window: one padded frame still finds the tone.
    const std::string c = build_sound_report(audio_of(44100, sine(440, 44100, 4000, 0.5)));
    EXPECT_EQ(member(c, "pitch_name"), "\"A5\"");
    // The report counts the clip's real frames, not the padded window.
    EXPECT_EQ(member(c, "frames"), "4000");
}

TEST(SoundAnalysis, LowAndSubShares) {
    // Two equal tones share the power, so the 40 Hz one holds half of it: 10 * log10(0.5) = -3.01
    // dB. The 1000 Hz tone counts as neither low nor sub.
    const std::string r = build_sound_report(audio_of(44100, tones({{40, 0.5}, {1000, 0.5}}, 44100, 44100)));
    EXPECT_NEAR(number(r, "low_db"), -3.01, 0.2);
    EXPECT_NEAR(number(r, "sub_db"), -3.01, 0.2);
}

TEST(SoundAnalysis, NoteNames) {
    // Octaves count from C0 at note 0, so 60 / 12 = 5 gives C5. The name for -1 matches C++
    // division, where -1 / 12 is 0, with the pitch class wrapping round to 11.
    const std::pair<int, const char*> cases[] = {{60, "C5"}, {69, "A5"}, {0, "C0"}, {61, "C#5"}, {-1, "B0"}};
    for (const auto& [midi, name] : cases) EXPECT_EQ(note_name(midi), name) << midi;
}

TEST(SoundAnalysis, NativeMethodReadsTheFileAndChecksMaxSeconds) {
    const std::string path = path_in_folder("a.wav");
    write_bytes(path, riff(chunk("fmt ", fmt_body(3, 1, 44100, 32)) + chunk("data", float32(sine(440, 44100, 44100)))));
    std::string report, error;
    ASSERT_TRUE(audio_analyze(path, 0.5, report, error)) << error;
    // Half a second at 44100 Hz is 22050 frames, although the file holds twice as many.
    EXPECT_EQ(member(report, "frames"), "22050");
    EXPECT_EQ(member(report, "format"), "\"wav-float32\"");
    // Every ordered comparison with NaN is false, so a test for "at or below 0" alone would let it
    // through.
    EXPECT_FALSE(audio_analyze(path, std::nan(""), report, error));
    EXPECT_EQ(error, "max_seconds must be above 0");
}
