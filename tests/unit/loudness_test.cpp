/*
 * Checks the loudness measurement and its JSON report against libebur128, against levels known
 * from theory and against exact text. Signals are built in memory, measured by measure_loudness or
 * build_loudness_report, and the numbers are picked out of the report by key. The oracle measures
 * the same samples independently, stepping its windows as the report does, so that the maxima are
 * comparable. The remaining tests cover the filters, short input, clipping, segments between edge
 * times, number formatting and the refusal of bad edge times.
 */
#include <ebur128.h>
#include <gtest/gtest.h>

#include "audio/loudness.h"
#include "audio/native_analyses.h"
#include "audio/report_text.h"
#include "tests/unit/audio_fixtures.h"

using namespace fixtures;

namespace {

// All levels start at -200, the value the report prints for silence, so a window that never fills
// leaves the same number on both sides.
struct Oracle {
    double integrated = -200, momentary_max = -200, short_term_max = -200, true_peak_db = -200;
};

// libebur128 answers silence with minus infinity, which would make a comparison by difference
// meaningless; here it becomes -200.
double db_or_floor(double lufs) { return std::isfinite(lufs) ? lufs : -200.0; }

// libebur128 fed in 100 ms steps, so that its momentary and short-term
// windows end where the report's do.
Oracle oracle(const AudioData& a) {
    const unsigned ch = a.right.empty() ? 1 : 2;
    ebur128_state* st = ebur128_init(ch, unsigned(a.rate), EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
    // A tenth of a second in frames, for example 4410 at 44.1 kHz. Samples after the last full
    // step are not fed.
    const size_t step = size_t(a.rate / 10);
    std::vector<float> inter(step * ch);
    Oracle o;
    for (size_t at = 0; at + step <= a.left.size(); at += step) {
        for (size_t i = 0; i < step; ++i) {
            // The library wants interleaved frames: left and right alternate in stereo, while mono
            // fills the buffer without gaps.
            inter[i * ch] = a.left[at + i];
            if (ch == 2) inter[i * 2 + 1] = a.right[at + i];
        }
        ebur128_add_frames_float(st, inter.data(), step);
        double m = 0, s = 0;
        // The momentary window is 400 ms, or 4 steps, and the short-term one 3 s, or 30 steps.
        // Earlier readings would cover a partly empty window and are left out of the maxima.
        if (at + step >= 4 * step && ebur128_loudness_momentary(st, &m) == EBUR128_SUCCESS)
            o.momentary_max = std::max(o.momentary_max, db_or_floor(m));
        if (at + step >= 30 * step && ebur128_loudness_shortterm(st, &s) == EBUR128_SUCCESS)
            o.short_term_max = std::max(o.short_term_max, db_or_floor(s));
    }
    double integrated = 0, peak = 0, channel_peak = 0;
    ebur128_loudness_global(st, &integrated);
    o.integrated = db_or_floor(integrated);
    // The library gives a linear true peak per channel. The larger one counts, and it turns into
    // decibels after the loop.
    for (unsigned c = 0; c < ch; ++c) ebur128_true_peak(st, c, &channel_peak), peak = std::max(peak, channel_peak);
    o.true_peak_db = amplitude_db(peak);
    ebur128_destroy(&st);
    return o;
}

// Pink noise by Paul Kellet's filter over a fixed-seed generator.
std::vector<float> pink_noise(size_t frames, uint32_t seed, double gain) {
    std::vector<float> out(frames);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    uint32_t x = seed;
    for (size_t i = 0; i < frames; ++i) {
        // The 32-bit product wraps around by design, so one seed gives the same sequence on every
        // platform. Different seeds for left and right keep the channels from being identical.
        x = x * 1664525u + 1013904223u;
        // Maps the 32-bit range to -1 up to just below 1: 0 gives -1 and 2147483648 gives 0.
        const double white = double(x) / 2147483648.0 - 1.0;
        b0 = 0.99886 * b0 + white * 0.0555179;
        b1 = 0.99332 * b1 + white * 0.0750759;
        b2 = 0.96900 * b2 + white * 0.1538520;
        b3 = 0.86650 * b3 + white * 0.3104856;
        b4 = 0.55000 * b4 + white * 0.5329522;
        b5 = -0.7616 * b5 - white * 0.0168980;
        // b6 still holds the value from the previous sample here. Updating it before this line
        // would change the filter.
        out[i] = float(gain * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362));
        b6 = white * 0.115926;
    }
    return out;
}

// Loud and quiet sections, a silent gap and a burst: the relative gate matters.
AudioData programme(double rate) {
    const size_t sec = size_t(rate);
    std::vector<float> l, r;
    // Appends one section to both channels. The two vectors must have the same length, or left and
    // right would drift apart for the rest of the signal.
    auto add = [&](const std::vector<float>& a, const std::vector<float>& b) {
        l.insert(l.end(), a.begin(), a.end());
        r.insert(r.end(), b.begin(), b.end());
    };
    add(pink_noise(8 * sec, 1, 0.08), pink_noise(8 * sec, 2, 0.08));
    // These tones are about 10 dB or more below the loudest section, so whether their blocks count
    // depends on the gate; the silence after them must drop out altogether.
    std::vector<float> tone = sine(220, rate, 6 * sec, 0.02), tone2 = sine(330, rate, 6 * sec, 0.03);
    add(tone, tone2);
    add(std::vector<float>(3 * sec, 0.0f), std::vector<float>(3 * sec, 0.0f));
    std::vector<float> burst = pink_noise(5 * sec, 3, 0.15), chord = sine(1500, rate, 5 * sec, 0.3);
    // The right channel gets the tone plus the noise of the left one, so the two channels differ
    // in level within the loudest section.
    for (size_t i = 0; i < burst.size(); ++i) chord[i] += burst[i];
    add(burst, chord);
    return audio_of(rate, l, r);
}

struct Signal {
    const char* name;
    AudioData audio;
    double expected_integrated;  // NaN when only the oracle decides
};

}  // namespace

TEST(Loudness, AgreesWithLibebur128) {
    const double nan = std::nan("");
    // -18 dB as an amplitude, about 0.126. Two equal channels add their powers, which is 3.01 dB,
    // so a full-scale sine reads -3.01 in one channel and 0.0 in both, and this one reads -18.0.
    const double minus18 = std::pow(10.0, -18.0 / 20.0);
    const Signal signals[] = {
        {"997 Hz full-scale mono", audio_of(48000, sine(997, 48000, 480000)), -3.01},
        {"997 Hz full-scale both channels", audio_of(48000, sine(997, 48000, 480000), sine(997, 48000, 480000)), 0.0},
        {"1 kHz at -18 dBFS both channels",
         audio_of(48000, sine(1000, 48000, 480000, minus18), sine(1000, 48000, 480000, minus18)), -18.0},
        {"pink noise stereo", audio_of(48000, pink_noise(960000, 7, 0.1), pink_noise(960000, 8, 0.1)), nan},
        {"programme at 44.1 kHz", programme(44100), nan},
        {"programme at 48 kHz", programme(48000), nan},
    };
    for (const Signal& s : signals) {
        SCOPED_TRACE(s.name);
        const LoudnessResult ours = measure_loudness(s.audio, 0, s.audio.left.size());
        const Oracle ref = oracle(s.audio);
        EXPECT_NEAR(ours.integrated, ref.integrated, 0.05);
        EXPECT_NEAR(ours.momentary_max, ref.momentary_max, 0.05);
        EXPECT_NEAR(ours.short_term_max, ref.short_term_max, 0.05);
        // Theory gives a second, independent value for the sines. For noise and the mixed
        // programme there is no simple figure, and NaN skips the check.
        if (!std::isnan(s.expected_integrated)) {
            EXPECT_NEAR(ours.integrated, s.expected_integrated, 0.05);
        }
        // No edges are passed, since the whole-file numbers do not depend on segments.
        const std::string report = build_loudness_report(s.audio, {});
        EXPECT_NEAR(number(report, "lufs_integrated"), ref.integrated, 0.05);
        // Both interpolate four times over; their filters differ a little.
        EXPECT_NEAR(number(report, "true_peak_db"), ref.true_peak_db, 0.1);
    }
}

TEST(Loudness, KWeightingAt48kMatchesTheStandardsCoefficients) {
    // 48 kHz is the rate for which the standard tabulates its coefficients, so the filters can be
    // compared directly here. The feedback terms assume a leading coefficient of 1.
    const KWeighting k = k_weighting_filters(48000);
    EXPECT_NEAR(k.shelf.b0, 1.53512485958697, 1e-8);
    EXPECT_NEAR(k.shelf.b1, -2.69169618940638, 1e-8);
    EXPECT_NEAR(k.shelf.b2, 1.19839281085285, 1e-8);
    EXPECT_NEAR(k.shelf.a1, -1.69065929318241, 1e-8);
    EXPECT_NEAR(k.shelf.a2, 0.73248077421585, 1e-8);
    EXPECT_NEAR(k.high_pass.a1, -1.99004745483398, 1e-8);
    EXPECT_NEAR(k.high_pass.a2, 0.99007225036621, 1e-8);
}

TEST(Loudness, TruePeakFindsThePeakBetweenSamples) {
    // A sine at a quarter of the rate sampled 45 degrees off its crests: every
    // sample sits at 0.707, the wave itself reaches 1.
    const AudioData a = audio_of(48000, sine(12000, 48000, 4800, 1.0, M_PI / 4));
    const std::string report = build_loudness_report(a, {});
    // 20 * log10(0.7071) is -3.01. A peak taken from the samples alone would miss the crest by
    // those 3 dB, far outside the tolerance of the true peak below.
    EXPECT_NEAR(number(report, "sample_peak_db"), -3.01, 0.01);
    EXPECT_NEAR(number(report, "true_peak_db"), 0.0, 0.3);
    // The filter is laid out as 4 phases of 12 taps in one array. Taps that sum to 1 in a phase
    // let a constant signal through at its own level, so no phase raises or lowers the peak.
    const TruePeakFilter f = design_true_peak_filter();
    for (int p = 0; p < 4; ++p) {
        double sum = 0;
        for (int j = 0; j < 12; ++j) sum += f[p * 12 + j];
        EXPECT_NEAR(sum, 1.0, 1e-12) << "phase " << p;
    }
    // An empty range has no peak and gives 0, not the value of a neighbouring sample.
    EXPECT_EQ(channel_true_peak(a.left, f, 10, 10), 0.0);
}

TEST(Loudness, ReportOfSilenceIsExact) {
    // 72000 frames at 48 kHz are 1.5 s, so the one segment spans the whole file. Comparing the
    // full text also pins key order, spacing and the number of decimals.
    const AudioData a = audio_of(48000, std::vector<float>(72000, 0.0f));
    EXPECT_EQ(build_loudness_report(a, {0, 1.5}),
              "{\"seconds\": 1.500, \"rate\": 48000, \"channels\": 1, \"format\": \"wav-float32\", "
              "\"lufs_integrated\": -200.00, \"lufs_short_term_max\": -200.00, \"lufs_momentary_max\": -200.00, "
              "\"sample_peak_db\": -200.00, \"true_peak_db\": -200.00, \"rms_db\": -200.00, \"clipped_samples\": 0, "
              "\"plr_db\": 0.00, \"segments\": [{\"start\": 0.000, \"end\": 1.500, \"lufs\": -200.00, "
              "\"peak_db\": -200.00, \"true_peak_db\": -200.00}]}");
}

TEST(Loudness, ShortFilesLackTheLongWindows) {
    struct Case {
        double seconds;
        bool momentary, short_term;
    };
    // 0.35 s is shorter than the 400 ms window and 2.9 s shorter than the 3 s one, while 3.0 s
    // holds exactly one short-term window, which must count.
    for (const Case& c : {Case{0.35, false, false}, Case{2.9, true, false}, Case{3.0, true, true}}) {
        SCOPED_TRACE(c.seconds);
        const AudioData a = audio_of(48000, sine(997, 48000, size_t(c.seconds * 48000), 0.5));
        const LoudnessResult r = measure_loudness(a, 0, a.left.size());
        // Integrated loudness is built from 400 ms blocks as well, so it is missing in the same
        // case as the momentary maximum.
        EXPECT_EQ(r.integrated == -200, !c.momentary);
        EXPECT_EQ(r.momentary_max == -200, !c.momentary);
        EXPECT_EQ(r.short_term_max == -200, !c.short_term);
    }
}

TEST(Loudness, ClippingCountsSamplesAtFullScale) {
    std::vector<float> l(4800, 0.5f), r(4800, 0.5f);
    l[10] = 1.0f;
    l[11] = 0.99999f;
    r[10] = -1.0f;
    r[12] = 1.5f;
    const std::string report = build_loudness_report(audio_of(48000, l, r), {});
    // 1.0, -1.0 and 1.5 count because their magnitude is at least 1; 0.99999 does not. Both
    // channels add to one total.
    EXPECT_EQ(member(report, "clipped_samples"), "3");
    // The peak is not held at full scale: 20 * log10(1.5) is 3.52.
    EXPECT_EQ(member(report, "sample_peak_db"), "3.52");
}

TEST(Loudness, SegmentsBetweenEdges) {
    // Five seconds: a quiet first second, then a louder sine.
    std::vector<float> l = sine(997, 48000, 240000, 0.5);
    // A factor of 0.1 is 20 dB. A mono sine of amplitude 0.5 reads -3.01 - 6.02 = -9.03, so the
    // first second reads -29.03.
    for (size_t i = 0; i < 48000; ++i) l[i] *= 0.1f;
    const AudioData a = audio_of(48000, l);
    struct Case {
        std::vector<double> edges;
        std::vector<std::string> lufs;  // per segment, as printed
        const char* first_start;
    };
    const Case cases[] = {
        {{1}, {}, nullptr},
        {{1, 3, 5}, {"-9.03", "-9.03"}, "1.000"},
        {{-1, 1}, {"-29.03"}, "-1.000"},
        {{4, 10, 20}, {"-9.03", "-200.00"}, "4.000"},
        {{3, 1}, {"-200.00"}, "3.000"},
    };
    // Neighbouring edges form a segment, so a single edge forms none. Starts are printed as given,
    // but the level covers just the samples that exist: from -1 to 1 it is -29.03, where counting
    // a second of silence would give -32.04. Segments past the end or with edges in reverse hold
    // no samples and read -200.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.edges));
        const std::string report = build_loudness_report(a, c.edges);
        const size_t seg = report.find("\"segments\": [");
        ASSERT_NE(seg, std::string::npos);
        if (c.lufs.empty()) {
            EXPECT_EQ(report.substr(seg), "\"segments\": []}");
            continue;
        }
        EXPECT_EQ(member(report, "start", seg), c.first_start);
        size_t at = seg;
        for (const std::string& expected : c.lufs) {
            // Each search starts one character past the previous hit. The closing quote in the
            // pattern keeps keys such as "lufs_integrated" from matching.
            at = report.find("\"lufs\": ", at + 1);
            EXPECT_EQ(member(report, "lufs", at), expected);
        }
        // No further entry may follow, which rules out surplus segments.
        EXPECT_EQ(report.find("\"lufs\": ", at + 1), std::string::npos);
    }
}

TEST(Loudness, SegmentFiltersRunAcrossTheWholeFile) {
    // The segment from 2 s on must see the filters' state of the samples before
    // it, so it equals the whole-file pass over the same stretch.
    const AudioData a = audio_of(48000, pink_noise(240000, 5, 0.2));
    const std::string report = build_loudness_report(a, {2, 5});
    double sum = 0;
    // The filter keeps its state in k from sample to sample, so it must be one object that runs
    // from sample 0 on.
    KWeighting k = k_weighting_filters(48000);
    for (size_t i = 0; i < 240000; ++i) {
        const double y = k_weight(k, a.left[i]);
        // 2 s are 96000 samples. The 144000 after them are the segment, and their squares are
        // averaged over that number.
        if (i >= 96000) sum += y * y;
    }
    // Printing two decimals rounds by up to 0.005, so 0.006 leaves almost nothing for a real
    // difference.
    EXPECT_NEAR(number(report, "lufs", report.find("segments")), loudness_of_mean_square(sum / 144000), 0.006);
}

TEST(Loudness, RateZeroIsReadAs44100) {
    // 44100 samples with no rate given: the report shows 1.000 s and the sine its usual level, so
    // the fallback reaches the filters as well as the printed fields.
    AudioData a = audio_of(0, sine(997, 44100, 44100, 0.5));
    const std::string report = build_loudness_report(a, {});
    EXPECT_EQ(member(report, "rate"), "44100");
    EXPECT_EQ(member(report, "seconds"), "1.000");
    EXPECT_NEAR(number(report, "lufs_integrated"), -9.03, 0.05);
}

TEST(Loudness, ReportNumberAndString) {
    struct Case {
        double v;
        int decimals;
        const char* text;
    };
    // JSON has no NaN or infinity, so these become 200 or -200 with the requested decimals; NaN
    // takes the positive one. -0.5 without decimals rounds to the even 0 and keeps its sign.
    const Case cases[] = {{1.23456, 2, "1.23"}, {-0.5, 0, "-0"}, {std::nan(""), 2, "200.00"},
                          {INFINITY, 0, "200"}, {-INFINITY, 3, "-200.000"}};
    for (const Case& c : cases) EXPECT_EQ(report_number(c.v, c.decimals), c.text) << c.v;
    // Quote and backslash get a backslash, the newline its short form, and a control character
    // without a short form four hex digits.
    EXPECT_EQ(report_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

TEST(Loudness, NativeMethodRefusesTimesThatAreNoTimes) {
    const std::string path = path_in_folder("tone.wav");
    write_bytes(path, riff(chunk("fmt ", fmt_body(3, 1, 48000, 32)) + chunk("data", float32(sine(997, 48000, 48000)))));
    // One bad time refuses the whole list even when the others are fine. 1e400 is too large for a
    // double, and -1e10 shows that the bound applies to the magnitude.
    for (const char* edges : {"nan", "0,inf", "1e300,2", "0,-1e10", "0,5,1e400"}) {
        SCOPED_TRACE(edges);
        std::string report, error;
        EXPECT_FALSE(loudness_report(path, edges, 3600, report, error));
        // Just the start of the message is compared, as the text after the colon differs between
        // cases.
        EXPECT_EQ(error.rfind("edge times must be finite numbers of seconds up to 1000000000: ", 0), 0u) << error;
    }
    std::string report, error;
    EXPECT_FALSE(loudness_report(path, "", 0, report, error));
    EXPECT_EQ(error, "max_seconds must be above 0");
    // The empty piece is skipped and " x" reads as 0, so the edges are 0, 0.5 and 0. Had the empty
    // piece become 0, the first segment would end at 0.000 instead of 0.500.
    ASSERT_TRUE(loudness_report(path, "0,,0.5, x", 3600, report, error)) << error;
    EXPECT_EQ(member(report, "end", report.find("segments")), "0.500");
    EXPECT_EQ(member(report, "start", report.find("}, {")), "0.500");
    EXPECT_EQ(member(report, "end", report.find("}, {")), "0.000");
}
