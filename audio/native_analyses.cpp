/*
 * Each entry point checks its arguments, loads the audio at `path` and hands the samples to a
 * report builder. The checks come before the load, so a bad argument is refused without opening
 * the file. The first step that fails ends the call with false and leaves `report` as it was.
 */
#include "audio/native_analyses.h"

#include <cmath>

#include "audio/audio_data.h"
#include "audio/loudness.h"
#include "audio/mix_analysis.h"
#include "audio/sound_analysis.h"

namespace {

bool check_max_seconds(double max_seconds, std::string& error) {
    // NaN compares false here, so it is refused together with zero and negative limits.
    if (max_seconds > 0) return true;
    error = "max_seconds must be above 0";
    return false;
}

// A time that will become a sample position must be finite and of a sane size.
bool check_time(const char* name, double seconds, std::string& error) {
    // Only the magnitude is limited, so negative times pass.
    if (std::isfinite(seconds) && std::fabs(seconds) <= MAX_TIME_SECONDS) return true;
    error = std::string(name) + " must be a finite number of seconds up to 1000000000";
    return false;
}

}  // namespace

bool audio_analyze(const std::string& path, double max_seconds, std::string& report, std::string& error) {
    AudioData audio;
    if (!check_max_seconds(max_seconds, error) || !load_audio(path, audio, error, max_seconds)) return false;
    report = build_sound_report(audio);
    return true;
}

bool loudness_report(const std::string& path, const std::string& edges, double max_seconds, std::string& report,
                     std::string& error) {
    std::vector<double> edge_list;
    if (!parse_edge_list(edges, edge_list, error) || !check_max_seconds(max_seconds, error)) return false;
    AudioData audio;
    if (!load_audio(path, audio, error, max_seconds)) return false;
    report = build_loudness_report(audio, edge_list);
    return true;
}

bool mix_analyze(const std::string& path, const std::string& bands, int fft, double slope, double avg, double start,
                 double length, std::string& report, std::string& error) {
    if (!check_time("start", start, error) || !check_time("length", length, error)) return false;
    MixParams params{fft, slope, avg, start, length};
    AudioData audio;
    // A negative start reads from 0, so it must not shorten what is loaded either.
    const double max_seconds = std::fmax(start, 0.0) + (length > 0 ? length : 3600.0);
    // With start = -5 and length = 10 the limit is 10 seconds. With start = 30 and length = 0 it
    // is 3630, so an open-ended request asks for one hour past the start.
    if (!load_audio(path, audio, error, max_seconds)) return false;
    report = build_mix_report(audio, parse_bands(bands), params);
    return true;
}
