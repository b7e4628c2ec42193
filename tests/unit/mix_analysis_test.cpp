/*
 * Checks the mix report as text: synthetic signals are analysed, and figures picked out of the
 * JSON are compared with values worked out from the signal. Apart from band parsing and the last
 * test, the tests go through mix, which parses the band text and builds the report; band and
 * curve_value then cut out one band or one curve point. The last test writes a WAV file and enters
 * through mix_analyze, to reach the checks on start and length. Figures are compared as printed
 * where the digits are known, and within a tolerance where the analysis leaves a small error.
 */
#include <gtest/gtest.h>

#include "audio/mix_analysis.h"
#include "audio/native_analyses.h"
#include "tests/unit/audio_fixtures.h"

using namespace fixtures;

namespace {

std::string mix(const AudioData& a, const std::string& bands, MixParams p = {}) {
    return build_mix_report(a, parse_bands(bands), p);
}

// The text of one band's object in the report.
std::string band(const std::string& report, const std::string& name) {
    // Relies on a band's object holding no nested object and no brace in its name: the first
    // closing brace ends it. A band that is not in the report gives an empty string.
    const size_t at = report.find("\"" + name + "\": {");
    if (at == std::string::npos) return "";
    return report.substr(at, report.find('}', at) - at + 1);
}

// The value of the curve's point at `centre` (as printed); NaN when absent.
double curve_value(const std::string& report, const std::string& centre) {
    const size_t curve = report.find("\"curve\": [");
    const size_t at = report.find("[" + centre + ", ", curve);
    if (curve == std::string::npos || at == std::string::npos) return std::nan("");
    // The 3 steps over the opening bracket, the comma and the space around the label. Searching
    // with that punctuation keeps "100" from matching inside "1008".
    return std::strtod(report.c_str() + at + centre.size() + 3, nullptr);
}

// Works on its own copy, so the caller can pass the same signal as the other channel.
std::vector<float> negated(std::vector<float> v) {
    for (float& x : v) x = -x;
    return v;
}

}  // namespace

TEST(MixAnalysis, FftSizeIsAPowerOfTwoFrom256To65536) {
    const AudioData a = audio_of(44100, sine(440, 44100, 44100, 0.5));
    // 1000 becomes the next power of two, 1024, and 4096 stays as it is. 0, 1 and 100 are raised
    // to the least size, and 100000 is held at the greatest.
    const std::pair<int, const char*> cases[] = {{1000, "1024"}, {100, "256"},   {100000, "65536"},
                                                 {0, "256"},     {1, "256"},     {4096, "4096"}};
    for (const auto& [fft, n] : cases) {
        MixParams p;
        p.fft = fft;
        EXPECT_EQ(member(mix(a, "", p), "fft"), n) << fft;
    }
}

TEST(MixAnalysis, FramesOverTheRange) {
    const AudioData a = audio_of(44100, sine(440, 44100, 44100, 0.5));
    struct Case {
        const char* name;
        double start, length;
        const char* frames;
        const char* seconds;
    };
    // A length of 0 means up to the end. One second is 44100 samples, and with frames of 4096 and
    // a hop of 2048 that gives 1 + (44100 - 4096) / 2048 = 20 whole frames. 0.05 seconds is 2205
    // samples, less than one frame, yet it is still analysed.
    const Case cases[] = {
        {"whole second, hop 2048", 0, 0, "20", "1.000"},
        {"clip shorter than N is one padded frame", 0, 0.05, "1", "0.050"},
        {"start past the end", 2, 0, "0", "0.000"},
        {"negative start reads from 0", -3, 0, "20", "1.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MixParams p;
        p.start = c.start;
        p.length = c.length;
        const std::string r = mix(a, "", p);
        EXPECT_EQ(member(r, "frames_analysed"), c.frames);
        EXPECT_EQ(member(r, "seconds"), c.seconds);
        // With nothing to measure, the levels read the floor of -200 instead of an infinity or
        // NaN.
        if (std::string(c.frames) == "0") {
            EXPECT_EQ(member(r, "peak_db"), "-200.00");
            EXPECT_EQ(member(r, "rms_db"), "-200.00");
            EXPECT_EQ(member(r, "lufs_integrated"), "-200.00");
        }
    }
}

TEST(MixAnalysis, StereoFigures) {
    const std::vector<float> s = sine(1000, 44100, 88200, 0.5);
    struct Case {
        const char* name;
        AudioData audio;
        const char* correlation;
        const char* side_db;
    };
    // The side level is relative to the middle. Equal channels leave no side signal, so it reads
    // the lower limit of -200; opposite ones cancel in the middle, so it reads the upper limit of
    // 200. Mono counts as fully correlated.
    const Case cases[] = {
        {"mono", audio_of(44100, s), "1.000", "-200.00"},
        {"same in both channels", audio_of(44100, s, s), "1.000", "-200.00"},
        {"opposite polarity", audio_of(44100, s, negated(s)), "-1.000", "200.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = mix(c.audio, "mid:500:2000");
        EXPECT_EQ(member(r, "correlation"), c.correlation);
        const std::string b = band(r, "mid");
        EXPECT_EQ(member(b, "correlation"), c.correlation);
        EXPECT_EQ(member(b, "side_db"), c.side_db);
    }
}

TEST(MixAnalysis, FullScaleSineAtABinCentreReadsZeroDb) {
    // Bin 85 of 4096 points at 48 kHz is 996.1 Hz, where the tilt is nearly 0.
    const double f = 85 * 48000.0 / 4096;
    const std::vector<float> s = sine(f, 48000, 96000);
    const std::string r = mix(audio_of(48000, s, s), "k:900:1100");
    const std::string b = band(r, "k");
    EXPECT_NEAR(number(b, "span_max_db"), 0.0, 0.05);
    // 85 * 48000 / 4096 is 996.09, printed without decimals.
    EXPECT_EQ(member(b, "span_max_hz"), "996");
    // The curve's loudest point is the third-octave around 1 kHz.
    EXPECT_NEAR(curve_value(r, "1008"), 0.0, 0.05);
    // The next curve point down must be clearly lower, or the tone has leaked into its neighbour.
    EXPECT_LT(curve_value(r, "800"), -3.0);
}

TEST(MixAnalysis, SlopeTiltsAroundOneKilohertz) {
    const double f = 341 * 48000.0 / 4096;  // a bin centre near 4 kHz
    const std::vector<float> s = sine(f, 48000, 96000, 0.5);
    const AudioData a = audio_of(48000, s, s);
    MixParams flat;
    // Both reports are made from the same audio, so their difference is the tilt alone.
    flat.slope = 0;
    const double tilted = number(band(mix(a, "hi:3500:4500"), "hi"), "span_max_db");
    const double plain = number(band(mix(a, "hi:3500:4500", flat), "hi"), "span_max_db");
    // The default slope is 4.5 dB per octave. 341 * 48000 / 4096 is 3996 Hz, just under two
    // octaves above 1 kHz, so the tilt adds about 8.99 dB. Without it the half-scale sine reads
    // about -6.02 dB.
    EXPECT_NEAR(tilted - plain, 4.5 * std::log2(f / 1000.0), 0.01);
    EXPECT_NEAR(plain, 20 * std::log10(0.5), 0.2);
}

TEST(MixAnalysis, BandTextParsing) {
    // Dropped are an entry without a range, one that runs backwards, one without a name, one with
    // a negative edge and one with no numbers. None of them stops the entries after it, and a
    // repeated name is kept twice.
    const std::vector<MixBand> b = parse_bands("sub:20:60;bad;x:5:1;:1:2;low:60:250;neg:-1:5;tail:;low:60:250");
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].name, "sub");
    EXPECT_EQ(b[0].lo, 20);
    EXPECT_EQ(b[0].hi, 60);
    EXPECT_EQ(b[1].name, "low");
    EXPECT_EQ(b[2].name, "low");
    EXPECT_TRUE(parse_bands("").empty());
}

TEST(MixAnalysis, NarrowBandFallsBackToTheNearestBin) {
    const AudioData a = audio_of(44100, sine(440, 44100, 44100, 0.5));
    // Bins lie 44100 / 4096 = 10.77 Hz apart, so no bin falls between 1 and 2 Hz and the first one
    // above zero is used. A band wholly above the spectrum takes the last bin, at half the sample
    // rate.
    EXPECT_EQ(member(band(mix(a, "tiny:1:2"), "tiny"), "span_max_hz"), "11");
    EXPECT_EQ(member(band(mix(a, "above:30000:40000"), "above"), "span_max_hz"), "22050");
}

TEST(MixAnalysis, CurvePointsAndTheirFloorAboveNyquist) {
    // Neighbouring centres are a third of an octave apart, a factor of about 1.26: 800, 1008,
    // 1270, 1600.
    const char* const centres[] = {"25",   "31",   "40",   "50",   "63",   "79",   "100",  "126",  "159",  "200",
                                   "252",  "317",  "400",  "504",  "635",  "800",  "1008", "1270", "1600", "2016",
                                   "2540", "3200", "4032", "5080", "6400", "8063", "10159", "12800", "16127"};
    // At 8 kHz everything above 4 kHz has no bin: those points read the floor.
    const std::string r = mix(audio_of(8000, sine(440, 8000, 16000, 0.5)), "");
    const std::string curve = r.substr(r.find("\"curve\": ["));
    // One closing bracket for each of the 29 points and one for the list itself.
    EXPECT_EQ(std::count(curve.begin(), curve.end(), ']'), 30);
    for (const char* c : centres) {
        const double v = curve_value(r, c);
        // The 4032 point still reads a level: its third-octave starts near 3592 Hz, below the 4
        // kHz limit. The one around 5080 starts near 4526 Hz and has no bin, hence a dividing line
        // between the two centres.
        if (std::atoi(c) > 4600) EXPECT_EQ(v, -200.0) << c;
        else EXPECT_GT(v, -200) << c;
    }
    EXPECT_EQ(r.find("-400"), std::string::npos);
}

TEST(MixAnalysis, BandNamesAreQuotedSoTheReportStaysJson) {
    const AudioData a = audio_of(44100, sine(440, 44100, 44100, 0.5));
    // The name holds quotes, a backslash, a line feed and the control byte 1. The band is given
    // twice so that what stands between two such entries is checked as well.
    const std::string r = mix(a, "say \"hi\"\\\n\x01:20:200;say \"hi\"\\\n\x01:20:200");
    EXPECT_NE(r.find("\"say \\\"hi\\\"\\\\\\n\\u0001\": {"), std::string::npos) << r;
    EXPECT_TRUE(is_valid_json(r)) << r;
}

TEST(MixAnalysis, LevelsCountAClippedFrameOnce) {
    std::vector<float> l(44100, 0.25f), r(44100, 0.25f);
    // Frame 5 is at full scale in both channels and counts once; frame 9 reaches it on the left
    // only, on the negative side. Three samples, two frames.
    l[5] = r[5] = 1.0f;
    l[9] = -1.0f;
    const std::string report = mix(audio_of(44100, l, r), "");
    EXPECT_EQ(member(report, "clipped_samples"), "2");
    EXPECT_EQ(member(report, "peak_db"), "0.00");
}

TEST(MixAnalysis, NativeMethodRefusesStartAndLengthThatAreNoTimes) {
    const std::string path = path_in_folder("mix.wav");
    // Format 3 is 32-bit float: one mono channel at 8000 Hz, one second long.
    write_bytes(path, riff(chunk("fmt ", fmt_body(3, 1, 8000, 32)) + chunk("data", float32(sine(440, 8000, 8000)))));
    struct Case {
        double start, length;
        const char* error;
    };
    // 1e300 and 1e12 are finite, so the upper bound has to be tested apart from finiteness.
    const Case cases[] = {
        {std::nan(""), 0, "start must be a finite number of seconds up to 1000000000"},
        {INFINITY, 0, "start must be a finite number of seconds up to 1000000000"},
        {1e300, 0, "start must be a finite number of seconds up to 1000000000"},
        {0, -INFINITY, "length must be a finite number of seconds up to 1000000000"},
        {0, 1e12, "length must be a finite number of seconds up to 1000000000"},
    };
    for (const Case& c : cases) {
        std::string report, error;
        EXPECT_FALSE(mix_analyze(path, "", 4096, 4.5, 2.5, c.start, c.length, report, error));
        EXPECT_EQ(error, c.error) << c.start << " " << c.length;
    }
    std::string report, error;
    // A negative start within the bound is no error: reading begins at 0 and covers the whole
    // second.
    ASSERT_TRUE(mix_analyze(path, "all:20:4000", 4096, 4.5, 2.5, -5000, 0, report, error)) << error;
    EXPECT_EQ(member(report, "seconds"), "1.000");
}
