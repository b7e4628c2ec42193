// The audio analyses and the master recorder as methods of plivetfl_native.
#include "audio/native_analyses.h"
#include "audio/wav_info.h"
#include "python/native_methods.h"
#include "python/native_module.h"
#include "recorder/master_recorder.h"

namespace {

// The references matter: callers pass the analysis call and the strings it fills in one argument
// list, whose evaluation order is not fixed. A copy could be made before the analysis has written
// its text.
PyObject* report_or_error(bool ok, const std::string& report, const std::string& error) {
    return ok ? py_str(report) : native_error(error);
}

}  // namespace

PLIVETFL_NATIVE(wav_info) {
    (void)self;
    const char* path = nullptr;
    // The path points into the argument object and must not be kept past this call. On a mismatch
    // the parser has already set the Python error, so returning null is enough.
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    WavInfo info;
    std::string error;
    if (!wav_info(path, info, error)) return native_error(error);
    // "I" reads an unsigned int straight from the variable arguments; a wider field would need
    // another letter.
    return native_api().Py_BuildValue("(III)", info.frames, info.sample_rate, info.loudest_frame);
}

PLIVETFL_NATIVE(audio_analyze) {
    (void)self;
    const char* path = nullptr;
    double max_seconds = 900.0;
    if (!native_api().PyArg_ParseTuple(args, "s|d", &path, &max_seconds)) return nullptr;
    std::string report, error;
    return report_or_error(audio_analyze(path, max_seconds, report, error), report, error);
}

PLIVETFL_NATIVE(loudness_report) {
    (void)self;
    const char* path = nullptr;
    // Optional, so it starts as empty text and the analysis does not get a null.
    const char* edges = "";
    double max_seconds = 3600.0;
    if (!native_api().PyArg_ParseTuple(args, "s|sd", &path, &edges, &max_seconds)) return nullptr;
    std::string report, error;
    return report_or_error(loudness_report(path, edges, max_seconds, report, error), report, error);
}

PLIVETFL_NATIVE(mix_analyze) {
    (void)self;
    const char* path = nullptr;
    const char* bands = nullptr;
    // The optional arguments are positional: a caller that sets start must also give fft, slope
    // and avg.
    int fft = 4096;
    double slope = 4.5, avg = 2.5, start = 0.0, length = 0.0;
    if (!native_api().PyArg_ParseTuple(args, "ss|idddd", &path, &bands, &fft, &slope, &avg, &start, &length))
        return nullptr;
    std::string report, error;
    return report_or_error(mix_analyze(path, bands, fft, slope, avg, start, length, report, error), report, error);
}

PLIVETFL_NATIVE(record_start) {
    (void)self;
    const char* path = nullptr;
    double max_seconds = 600.0, idle_seconds = 30.0;
    // "K" stores an unsigned long long without an overflow check, so -1 arrives as the largest
    // value.
    unsigned long long min_free_mb = 1024;
    if (!native_api().PyArg_ParseTuple(args, "s|ddK", &path, &max_seconds, &idle_seconds, &min_free_mb))
        return nullptr;
    // A refused start comes back as a text and not as a Python error; None stands for an empty
    // error.
    std::string error = record_start(path, max_seconds, idle_seconds, min_free_mb);
    return error.empty() ? py_none() : py_str(error);
}

PLIVETFL_NATIVE(record_status) {
    (void)self;
    (void)args;
    RecorderStatus s = recorder_status();
    // The casts give "K" exactly the type it reads from the variable arguments, whatever the width
    // of the counter.
    return native_api().Py_BuildValue("(isdKsd)", s.active ? 1 : 0, s.path.c_str(), s.seconds,
                                      static_cast<unsigned long long>(s.dropped), s.auto_stop_reason.c_str(),
                                      s.received_seconds);
}

PLIVETFL_NATIVE(record_stop) {
    (void)self;
    (void)args;
    // Held in a local because the tuple is built from a pointer into its path, which Python copies
    // before r goes away.
    RecordStopResult r = record_stop();
    return native_api().Py_BuildValue("(sKdK)", r.path.c_str(), static_cast<unsigned long long>(r.frames),
                                      r.seconds, static_cast<unsigned long long>(r.dropped));
}
