// The methods of plivetfl_native that reach FL's playlist, Channel Rack,
// mixer and piano roll inside FL's engine.
#include "core/log.h"
#include "engine/audio_export.h"
#include "engine/automation_clips.h"
#include "engine/channel_filter.h"
#include "engine/channels.h"
#include "engine/fl_dialog.h"
#include "engine/fl_paths.h"
#include "engine/mixer_inserts.h"
#include "engine/piano_roll.h"
#include "engine/playlist_clips.h"
#include "python/native_methods.h"
#include "python/native_module.h"

namespace {

// A channel index from a worker, or the native error; logs `line` + index + ": " + path on success.
PyObject* channel_result(int index, const std::string& error, const char* line, const std::string& path) {
    // Zero is a valid index, so a negative one alone counts as failure. native_error leaves a
    // RuntimeError pending and returns nullptr, which the calling method hands straight back to
    // Python.
    if (index < 0) return native_error(error);
    log_line(line + std::to_string(index) + ": " + path);
    return py_int(index);
}

}  // namespace

PLIVETFL_NATIVE(playlist_list) {
    (void)self;
    (void)args;
    NativeModuleApi& a = native_api();
    PyObject* list = a.PyList_New(0);
    if (!list) return nullptr;
    for (const PlaylistClip& c : playlist_clips()) {
        // The item word goes out as unsigned ("I") and the other four as signed, so a word of
        // 0xFFFFFFFF reaches Python as 4294967295 and not as -1.
        PyObject* item = a.Py_BuildValue("(iiIii)", c.index, c.position, c.item_word, c.length, c.track);
        // PyList_Append takes its own reference and does not consume ours, so the tuple is
        // released on success and on failure alike. On failure the half-built list goes too, and
        // Python's own error stays pending.
        if (!item || a.PyList_Append(list, item) != 0) {
            if (item) a.Py_DecRef(item);
            a.Py_DecRef(list);
            return nullptr;
        }
        a.Py_DecRef(item);
    }
    return list;
}

PLIVETFL_NATIVE(playlist_add) {
    (void)self;
    int item = 0, position = 0, length = 0, track = 0;
    // PyArg_ParseTuple leaves omitted optional arguments untouched, so playlist_add_clip receives
    // -1.0 for whichever of start and end the script did not give.
    float start = -1.0f, end = -1.0f;
    // A parse failure has already set Python's error, so the method returns plain nullptr;
    // native_error here would replace the precise TypeError with a RuntimeError.
    if (!native_api().PyArg_ParseTuple(args, "iiii|ff", &item, &position, &length, &track, &start, &end)) return nullptr;
    std::string error;
    int index = playlist_add_clip(item, position, length, track, start, end, error);
    if (index < 0) return native_error(error);
    return py_int(index);
}

PLIVETFL_NATIVE(playlist_remove) {
    (void)self;
    int index = 0;
    if (!native_api().PyArg_ParseTuple(args, "i", &index)) return nullptr;
    std::string error;
    if (!playlist_remove_clip(index, error)) return native_error(error);
    return py_int(1);
}

PLIVETFL_NATIVE(playlist_refresh) {
    (void)self;
    (void)args;
    refresh_playlist();
    return py_int(1);
}

PLIVETFL_NATIVE(audio_channel) {
    (void)self;
    const char* path = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    std::string error;
    // The path points into the str object held by args, so it stays valid for the whole call and
    // needs no copy.
    int index = create_audio_channel(path, error);
    return channel_result(index, error, "audio channel ", path);
}

PLIVETFL_NATIVE(sampler_channel) {
    (void)self;
    const char* path = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    std::string error;
    int index = create_sampler_channel(path, error);
    return channel_result(index, error, "sampler channel ", path);
}

PLIVETFL_NATIVE(channel_from_fst) {
    (void)self;
    const char* path = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    std::string error;
    int index = create_channel_from_preset(path, error);
    // The check is written out instead of using channel_result because the log line has another
    // shape, such as "channel 5 from " and the path.
    if (index < 0) return native_error(error);
    log_line("channel " + std::to_string(index) + " from " + path);
    return py_int(index);
}

PLIVETFL_NATIVE(channel_remove) {
    (void)self;
    int index = 0;
    if (!native_api().PyArg_ParseTuple(args, "i", &index)) return nullptr;
    std::string error;
    if (!delete_channel(index, error)) return native_error(error);
    return py_none();
}

PLIVETFL_NATIVE(mixer_add_track) {
    (void)self;
    (void)args;
    std::string error;
    int index = add_mixer_insert(error);
    if (index < 0) return native_error(error);
    log_line("mixer insert " + std::to_string(index) + " added");
    return py_int(index);
}

PLIVETFL_NATIVE(effect_load) {
    (void)self;
    int track = 0, slot = 0;
    const char* path = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "iis", &track, &slot, &path)) return nullptr;
    std::string error;
    if (!load_mixer_slot_preset(track, slot, path, error)) return native_error(error);
    log_line("mixer " + std::to_string(track) + "/" + std::to_string(slot) + " <- " + path);
    return py_none();
}

PLIVETFL_NATIVE(piano_roll_ready) {
    (void)self;
    (void)args;
    // The answer is passed on as a number, since the table's description gives it three values, -1
    // standing for unknown.
    return py_int(piano_roll_ready());
}

PLIVETFL_NATIVE(pr_run_script) {
    (void)self;
    const char* source = nullptr;
    const char* result_path = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "ss", &source, &result_path)) return nullptr;
    // FL's script runs FL's own Python on this thread: the lock is let go around it.
    PythonLockRelease lock{[] { return static_cast<void*>(native_api().PyEval_SaveThread()); },
                           [](void* saved) { native_api().PyEval_RestoreThread(static_cast<PyThreadState*>(saved)); }};
    // Both strings belong to objects held by args, so they stay readable while the lock is let go.
    // The lock must be held again when pr_run_script returns, on failure too, because native_error
    // and py_str both call into Python.
    std::string result, error;
    if (!pr_run_script(source, result_path, lock, result, error)) return native_error(error);
    return py_str(result);
}

PLIVETFL_NATIVE(channel_filter_all) {
    (void)self;
    (void)args;
    std::string error;
    if (!set_channel_filter_all(error)) return native_error(error);
    // The filter is read back after it is set, so the script gets the value found there.
    // CHANNEL_FILTER_UNKNOWN marks a failed read and becomes an exception, never a result.
    int32_t value = channel_filter_value(error);
    if (value == CHANNEL_FILTER_UNKNOWN) return native_error(error);
    return py_int(value);
}

PLIVETFL_NATIVE(automation_create) {
    (void)self;
    unsigned int target = 0;
    // The "I" format does no overflow check: a larger Python int keeps just its low 32 bits.
    if (!native_api().PyArg_ParseTuple(args, "I", &target)) return nullptr;
    std::string error;
    int64_t id = create_automation_clip(target, error);
    if (id < 0) return native_error(error);
    // The channel index sits above the low 16 bits of the id: 0x50000 >> 16 gives channel 5.
    // Scripts see just this index, and automation_points shifts it back.
    long long channel = id >> 16;
    log_line("automation clip created: channel " + std::to_string(channel));
    return py_int(channel);
}

namespace {

// The items of a sequence of (delta_beats, value, tension); false with Python's error pending.
bool read_points(PyObject* sequence, std::vector<AutomationPoint>& points) {
    NativeModuleApi& a = native_api();
    Py_ssize_t n = a.PySequence_Size(sequence);
    // An object that is not a sequence gives -1 here with Python's error already set; an empty
    // sequence gives 0 and succeeds with no points.
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = a.PySequence_GetItem(sequence, i);
        AutomationPoint p{};
        // Each item has to be a real tuple of three numbers, as PyArg_ParseTuple takes nothing
        // else; a list of three floats fails.
        bool ok = item && a.PyArg_ParseTuple(item, "fff", &p.delta_beats, &p.value, &p.tension);
        // PySequence_GetItem returned a new reference. It can be dropped before ok is tested
        // because the three floats are already copied into p.
        if (item) a.Py_DecRef(item);
        if (!ok) return false;
        points.push_back(p);
    }
    return true;
}

}  // namespace

PLIVETFL_NATIVE(automation_points) {
    (void)self;
    int channel = 0;
    PyObject* sequence = nullptr;
    std::vector<AutomationPoint> points;
    // The order matters: read_points may run only once the parse has filled sequence. Both leave
    // their own Python error pending on failure.
    if (!native_api().PyArg_ParseTuple(args, "iO", &channel, &sequence) || !read_points(sequence, points)) return nullptr;
    std::string error;
    // This rebuilds the id from the channel, the reverse of the shift in automation_create:
    // channel 5 becomes 0x50000. The shift is done unsigned so that it never works on a negative
    // int.
    if (!set_automation_points(static_cast<int32_t>(static_cast<uint32_t>(channel) << 16), points, error))
        return native_error(error);
    return py_int(static_cast<long long>(points.size()));
}

PLIVETFL_NATIVE(fl_paths) {
    (void)self;
    (void)args;
    FlPaths p = fl_paths();
    PyObject* search = py_str_list(p.search_paths);
    PyObject* favorites = search ? py_str_list(p.favorites) : nullptr;
    // favorites is null when either list failed, because it is not even tried without search. So
    // search is the one list that may still need releasing here.
    if (!favorites) {
        if (search) native_api().Py_DecRef(search);
        return nullptr;
    }
    // "N" hands both list references over to the new tuple, so they must not be released
    // afterwards; "O" would add references and leak the lists.
    return native_api().Py_BuildValue("(ssNN)", p.install.c_str(), p.shared_data.c_str(), search, favorites);
}

PLIVETFL_NATIVE(dialog) {
    (void)self;
    const char* key = "";
    if (!native_api().PyArg_ParseTuple(args, "|s", &key)) return nullptr;
    std::string texts;
    // A false answer becomes None and not an exception, so a script can poll for a dialog without
    // catching errors.
    if (!fl_dialog(key, texts)) return py_none();
    return py_str(texts);
}

PLIVETFL_NATIVE(export_audio) {
    (void)self;
    const char* path = nullptr;
    int format = EXPORT_FORMAT_WAV, overwrite = 0;
    // overwrite is read as an int, so Python's True and False work as 1 and 0, and any nonzero
    // number counts as yes.
    if (!native_api().PyArg_ParseTuple(args, "s|ii", &path, &format, &overwrite)) return nullptr;
    std::string error;
    if (!request_export(path, format, overwrite != 0, error)) return native_error(error);
    // This confirms just that the request was accepted. The outcome is asked for later through
    // export_status.
    return py_str("scheduled");
}

PLIVETFL_NATIVE(export_status) {
    (void)self;
    (void)args;
    std::string message, phase;
    // The state is fetched in its own statement because the call also fills message and phase,
    // which must be complete before their c_str() pointers are taken below.
    ExportState state = export_state(message, phase);
    return native_api().Py_BuildValue("(sss)", export_state_name(state), phase.c_str(), message.c_str());
}
