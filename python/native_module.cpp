/*
 * Builds the Python module plivetfl_native inside the running interpreter and holds the helpers
 * its methods use to exchange values with Python. create_native_module first looks up the Python
 * functions by name into the one table that native_api() returns, then makes a function object for
 * each row of TABLE and sets it on the module. A call from Python enters guarded_method, which
 * runs the real method inside native_call_boundary under its name. Nothing here that goes through
 * native_api() may run before that lookup has succeeded, and such calls need Python's lock held.
 */
#include "python/native_module.h"

#include <atomic>

#include "core/log.h"
#include "python/native_methods.h"

namespace {

// Null until set_background_steps_runner is called, and bg_start then raises an error. It is
// atomic so that setting and reading may happen on different threads.
std::atomic<BackgroundStepsRunner> steps_runner{nullptr};

// The table's names, for the messages of the methods' boundaries.
const char* const METHOD_NAMES[NATIVE_METHOD_COUNT] = {
    "playlist_list", "playlist_add", "playlist_remove", "playlist_refresh", "wav_info", "audio_channel",
    "sampler_channel", "mixer_add_track", "project_path", "project_save", "project_save_status",
    "project_save_copy", "bg_start", "channel_filter_all", "project_open", "plugin_state_get",
    "plugin_state_set", "plugin_describe", "newtone_state_get", "newtone_state_set", "newtone_load_file",
    "newtone_engine", "zstd_decompress", "zstd_compress", "record_start", "record_status", "guard_disabled",
    "piano_roll_ready", "pr_run_script", "channel_from_fst", "channel_remove", "effect_load", "fl_version",
    "offline_render", "record_stop", "read_data", "read_file", "plugin_dir", "known_folder", "extensions",
    "fl_paths", "extension_verify", "extension_install", "download_start", "download_poll", "list_files",
    "dialog", "automation_create", "automation_points", "audio_analyze", "loudness_report", "export_audio",
    "export_status", "mix_analyze", "temp_dir", "builtin_data", "write_file", "copy_project_file",
    "remove_file", "shell_open", "ui_panel", "sep_prepare", "sep_spawn", "sep_poll", "sep_kill",
    "sep_open_folder", "sep_trash_job", "sep_keep_audio", "log",
};

// PyMethodDef holds a bare function pointer with no room for extra data, so the method and its
// number are template arguments. Each row thus gets a wrapper of its own with the signature Python
// expects.
template <PyObject* (*Method)(PyObject*, PyObject*), int N>
PyObject* guarded_method(PyObject* self, PyObject* args) {
    // The method's result, nullptr included, is returned to Python through the boundary. The name
    // comes from METHOD_NAMES by number, not from the table row, so the two lists must keep the
    // same order.
    return native_call_boundary(METHOD_NAMES[N], [&] { return Method(self, args); });
}

// The Python name and the C++ function both come from `name`, so they cannot drift apart, but n is
// written by hand. It must be the position of the name in METHOD_NAMES: METHOD(4, wav_info, ...)
// matches METHOD_NAMES[4], "wav_info". A wrong n still compiles and puts another method's name in
// the messages.
#define METHOD(n, name, flags, doc) {#name, guarded_method<native_##name, n>, flags, doc}

// Function objects keep a pointer to their row instead of a copy, so the table has static storage
// and must outlive them. There is no closing null row: readers must stop after NATIVE_METHOD_COUNT
// entries. With METH_NOARGS Python passes null for args, so such a method must not parse them;
// changing a flag means changing the method's body as well.
const PyMethodDef TABLE[NATIVE_METHOD_COUNT] = {
    METHOD(0, playlist_list, METH_NOARGS, "List playlist clips: (index, pos, kind, length, track)."),
    METHOD(1, playlist_add, METH_VARARGS, "Add a clip: (item, pos, length, track[, start, end]) -> index."),
    METHOD(2, playlist_remove, METH_VARARGS, "Remove the clip at index."),
    METHOD(3, playlist_refresh, METH_NOARGS, "Pack the clip list and repaint the playlist."),
    METHOD(4, wav_info, METH_VARARGS, "WAV info: (frames, sample_rate, loudest_frame)."),
    METHOD(5, audio_channel, METH_VARARGS, "New audio-clip channel from a sample path -> index."),
    METHOD(6, sampler_channel, METH_VARARGS, "New Sampler channel with a sample loaded -> index."),
    METHOD(7, mixer_add_track, METH_NOARGS, "Append a mixer insert like the Mixer's + button -> index."),
    METHOD(8, project_path, METH_NOARGS, "Current project .flp path ('' when untitled)."),
    METHOD(9, project_save, METH_NOARGS, "Schedule a plain save of the current named project (Ctrl+S)."),
    METHOD(10, project_save_status, METH_NOARGS, "Result of the last save: (state, message)."),
    METHOD(11, project_save_copy, METH_VARARGS, "Schedule writing the project to a new .flp (a copy)."),
    METHOD(12, bg_start, METH_NOARGS, "Run the bridge's background steps (bg_step) until they are done."),
    METHOD(13, channel_filter_all, METH_NOARGS, "Set the Channel Rack filter to All."),
    METHOD(14, project_open, METH_VARARGS, "Open a .flp in the running FL (replaces the bridge instance)."),
    METHOD(15, plugin_state_get, METH_VARARGS, "Wrapped plugin state of a channel (event 213 bytes)."),
    METHOD(16, plugin_state_set, METH_VARARGS, "(channel, bytes, mode=2): load a plugin state."),
    METHOD(17, plugin_describe, METH_VARARGS, "Debug: plugin object classes of a channel."),
    METHOD(18, newtone_state_get, METH_VARARGS, "(track, slot) -> Newtone state bytes."),
    METHOD(19, newtone_state_set, METH_VARARGS, "(track, slot, bytes): load a full Newtone state."),
    METHOD(20, newtone_load_file, METH_VARARGS, "(track, slot, path): Newtone FPD_LoadFile -> result."),
    METHOD(21, newtone_engine, METH_VARARGS,
          "(track, slot, xml_command=''): Newtone engine command -> reply (or project) XML bytes."),
    METHOD(22, zstd_decompress, METH_VARARGS, "zstd frame -> bytes (None on error)."),
    METHOD(23, zstd_compress, METH_VARARGS, "(bytes, level=3) -> zstd frame."),
    METHOD(24, record_start, METH_VARARGS,
          "(path, max_seconds=600, idle_seconds=30, min_free_mb=1024): start recording the master; None or error "
          "text."),
    METHOD(25, record_status, METH_NOARGS,
           "Recorder: (active, path, seconds, dropped, auto_stop_reason, received_seconds)."),
    METHOD(26, guard_disabled, METH_NOARGS, "Native routines disabled after a caught fault (comma list)."),
    METHOD(27, piano_roll_ready, METH_NOARGS, "1 if runPRScript can run safely, 0 if not, -1 unknown."),
    METHOD(28, pr_run_script, METH_VARARGS,
          "FL 2025: (source, result_path) run a piano roll script via FL's script file runner -> result text."),
    METHOD(29, channel_from_fst, METH_VARARGS, "FL 2025: new channel from a plugin .fst -> index."),
    METHOD(30, channel_remove, METH_VARARGS, "FL 2025: delete a channel by global index."),
    METHOD(31, effect_load, METH_VARARGS, "FL 2025: (track, slot, fst) load an effect .fst into a mixer slot."),
    METHOD(32, fl_version, METH_NOARGS, "FL major version from the engine (25, 26, ...), 0 if unknown."),
    METHOD(33, offline_render, METH_NOARGS, "1 while FL renders offline (export), else 0."),
    METHOD(34, record_stop, METH_NOARGS, "Stop recording: (path, frames, seconds, dropped_frames)."),
    METHOD(35, read_data, METH_VARARGS, "Text of a PlivetFL data file by name, or None."),
    METHOD(36, read_file, METH_VARARGS, "A file's bytes, or None."),
    METHOD(37, plugin_dir, METH_NOARGS, "Folder the PlivetFL MCP Bridge plugin was loaded from."),
    METHOD(38, known_folder, METH_VARARGS, "documents/appdata/localappdata/music folder, or ''."),
    METHOD(39, extensions, METH_NOARGS, "Load installed extensions: [(id, dir, manifest, module, error)]."),
    METHOD(40, fl_paths, METH_NOARGS, "FL's browser folders: (install, user data, [search], [favorites])."),
    METHOD(41, extension_verify, METH_VARARGS, "(bundle, sig) -> manifest text of a signed bundle."),
    METHOD(42, extension_install, METH_VARARGS, "(bundle, sig, id): install a signed bundle."),
    METHOD(43, download_start, METH_VARARGS, "Start a background https download -> handle."),
    METHOD(44, download_poll, METH_VARARGS, "(handle) -> (state, received, bytes|error|None)."),
    METHOD(45, list_files, METH_VARARGS, "Recursive file list: (root[, '.wav;.aif', limit]) -> [path]."),
    METHOD(46, dialog, METH_VARARGS, "FL's open modal dialog texts (or None); optional key ok/cancel/yes/no."),
    METHOD(47, automation_create, METH_VARARGS,
          "Create an automation clip for a REC event id; returns its channel index."),
    METHOD(48, automation_points, METH_VARARGS,
          "Replace the points of a bridge-created automation clip: (channel, [(delta_beats, value, tension), "
          "...])."),
    METHOD(49, audio_analyze, METH_VARARGS, "(path[, max_seconds]) -> sample analysis JSON (WAV, MP3)."),
    METHOD(50, loudness_report, METH_VARARGS,
          "Loudness report of a song: (path, 'edges seconds,...') -> JSON (LUFS, true peak, segments)."),
    METHOD(51, export_audio, METH_VARARGS, "Export the song with FL's renderer: (path, 3 wav / 4 mp3)."),
    METHOD(52, export_status, METH_NOARGS, "Last export: (state, phase, message)."),
    METHOD(53, mix_analyze, METH_VARARGS,
          "(path, bands, fft=4096, slope=4.5, avg=2.5, start=0, length=0) -> SPAN-style mix analysis JSON."),
    METHOD(54, temp_dir, METH_NOARGS, "The user's temp folder."),
    METHOD(55, builtin_data, METH_VARARGS, "A data file built into the plugin by name, or None."),
    METHOD(56, write_file, METH_VARARGS, "(path, bytes): write an absolute .json file."),
    METHOD(57, copy_project_file, METH_VARARGS,
          "(src, dst[, strip]): copy a .flp to a new .flp (strip 1: no markers, 2: clean) -> markers removed."),
    METHOD(58, remove_file, METH_VARARGS, "(path): remove an absolute .json file -> 1/0."),
    METHOD(59, shell_open, METH_VARARGS, "(path): open a .json file in the default editor."),
    METHOD(60, ui_panel, METH_VARARGS, "(key, text): publish a text panel for the plugin window."),
    METHOD(61, sep_prepare, METH_NOARGS, "Write the separator helper scripts -> (root, bin)."),
    METHOD(62, sep_spawn, METH_VARARGS,
          "(kind setup|worker|worker-transcriber|worker-vocalgen, [args], log) -> handle."),
    METHOD(63, sep_poll, METH_VARARGS, "(handle) -> (1 running | 0 ended | -1 unknown, exit code)."),
    METHOD(64, sep_kill, METH_VARARGS, "(handle): end a separator process and what it started -> 1/0."),
    METHOD(65, sep_open_folder, METH_VARARGS, "(path): open a folder inside the PlivetFL folder."),
    METHOD(66, sep_trash_job, METH_VARARGS,
          "(path): move a job folder from PlivetFL/cache/separations to PlivetFL/cache/removed -> new path."),
    METHOD(67, sep_keep_audio, METH_VARARGS,
          "(src, dst): copy a .wav from a job folder to a new .wav outside PlivetFL (a project's own audio)."),
    METHOD(68, log, METH_VARARGS, "Write a line to the bridge debug console."),
};

#undef METHOD

// Fills the shared table symbol by symbol. The macro is handed just the table and the symbol's
// name, so r and missing are taken from this scope and should keep their names.
bool resolve_native_api(SymbolResolver r, std::string& missing) {
    NativeModuleApi& a = native_api();
    PLIVETFL_RESOLVE(a, PyArg_ParseTuple);
    PLIVETFL_RESOLVE(a, Py_BuildValue);
    PLIVETFL_RESOLVE(a, PyList_New);
    PLIVETFL_RESOLVE(a, PyList_Append);
    PLIVETFL_RESOLVE(a, PyErr_SetString);
    // The two PyExc_ entries are variables, not functions: the lookup gives the address of a
    // pointer, which is why native_error and native_memory_error dereference them.
    PLIVETFL_RESOLVE(a, PyExc_RuntimeError);
    PLIVETFL_RESOLVE(a, PyExc_MemoryError);
    PLIVETFL_RESOLVE(a, PyImport_AddModule);
    PLIVETFL_RESOLVE(a, PyCFunction_NewEx);
    PLIVETFL_RESOLVE(a, PyObject_SetAttrString);
    PLIVETFL_RESOLVE(a, Py_DecRef);
    PLIVETFL_RESOLVE(a, PySequence_Size);
    PLIVETFL_RESOLVE(a, PySequence_GetItem);
    PLIVETFL_RESOLVE(a, PyBytes_AsStringAndSize);
    PLIVETFL_RESOLVE(a, PyBytes_FromStringAndSize);
    PLIVETFL_RESOLVE(a, Py_CompileString);
    PLIVETFL_RESOLVE(a, PyImport_ExecCodeModule);
    PLIVETFL_RESOLVE(a, PyErr_Fetch);
    PLIVETFL_RESOLVE(a, PyErr_NormalizeException);
    PLIVETFL_RESOLVE(a, PyObject_Str);
    PLIVETFL_RESOLVE(a, PyUnicode_AsUTF8);
    PLIVETFL_RESOLVE(a, PyUnicode_FromStringAndSize);
    PLIVETFL_RESOLVE(a, PyEval_SaveThread);
    PLIVETFL_RESOLVE(a, PyEval_RestoreThread);
    // An empty text means that every symbol was found. Otherwise the table may be partly filled,
    // and create_native_module stops before using it.
    return missing.empty();
}

}  // namespace

// One table for the whole plug-in, created on first use. A function-local static avoids depending
// on the order in which globals of different source files are initialized.
NativeModuleApi& native_api() {
    static NativeModuleApi api;
    return api;
}

// Whoever walks the result has to count to NATIVE_METHOD_COUNT, as no end marker follows the last
// row.
const PyMethodDef* native_method_table() { return TABLE; }

// A later call replaces the earlier runner, and null takes it away again.
void set_background_steps_runner(BackgroundStepsRunner runner) { steps_runner.store(runner); }

BackgroundStepsRunner background_steps_runner() { return steps_runner.load(); }

// Call it with the interpreter running and Python's lock held. On false, error holds the reason as
// text.
bool create_native_module(SymbolResolver resolver, std::string& error) {
    std::string missing;
    // This has to come first, since every Python call below goes through the pointers it fills.
    if (!resolve_native_api(resolver, missing)) {
        error = "missing Python API: " + missing;
        return false;
    }
    NativeModuleApi& a = native_api();
    // PyImport_AddModule also enters the module in sys.modules, so a plain import finds it without
    // a file on disk. The reference is borrowed and must not be released. If the module already
    // exists it is reused, and a second run sets the functions anew.
    PyObject* module = a.PyImport_AddModule("plivetfl_native");
    if (!module) {
        error = "cannot create plivetfl_native";
        return false;
    }
    for (const PyMethodDef& def : TABLE) {
        // The cast is needed because Python's signature takes a non-const pointer, though it just
        // reads the row. The second argument makes the module the `self` of each method; the
        // third, a module name, is left out.
        PyObject* fn = a.PyCFunction_NewEx(const_cast<PyMethodDef*>(&def), module, nullptr);
        if (!fn) continue;
        a.PyObject_SetAttrString(module, def.ml_name, fn);
        // The module took its own reference when the attribute was set, so the one from
        // PyCFunction_NewEx is given back; otherwise each function would leak one.
        a.Py_DecRef(fn);
    }
    return true;
}

// Returns nullptr so that a method can fail in one statement, `return native_error(error);`.
// Python needs both halves: the null result and the pending exception set here.
PyObject* native_error(const std::string& message) {
    NativeModuleApi& a = native_api();
    a.PyErr_SetString(*a.PyExc_RuntimeError, message.c_str());
    log_line("native error: " + message);
    return nullptr;
}

PyObject* native_memory_error(const std::string& message) {
    NativeModuleApi& a = native_api();
    // A separate exception type lets scripts tell lack of memory from other native failures, which
    // arrive as RuntimeError. The log line is the same for both.
    a.PyErr_SetString(*a.PyExc_MemoryError, message.c_str());
    log_line("native error: " + message);
    return nullptr;
}

// An empty format makes Py_BuildValue return None with a new reference, so no lookup of the None
// object itself is needed.
PyObject* py_none() { return native_api().Py_BuildValue(""); }
// "L" takes a full long long, so values beyond 32 bits, such as 5000000000, arrive whole.
PyObject* py_int(long long value) { return native_api().Py_BuildValue("L", value); }
// The whole text, NUL bytes included (a C-string conversion would stop at the first).
PyObject* py_str(const std::string& text) {
    // The text has to be valid UTF-8. Other bytes give nullptr with a decoding error pending,
    // which a method can return as it stands.
    return native_api().PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* py_bytes(const std::string& data) {
    // Python copies the bytes, so data may go away afterwards. Any byte values are allowed, and an
    // empty string gives b"".
    return native_api().PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

PyObject* py_str_list(const std::vector<std::string>& items) {
    NativeModuleApi& a = native_api();
    PyObject* list = a.PyList_New(0);
    if (!list) return nullptr;
    for (const std::string& item : items) {
        PyObject* s = py_str(item);
        // Either step can fail: making the str, for instance on text that is not UTF-8, or growing
        // the list. Both end the same way, with no partial list returned and Python's error
        // pending.
        if (!s || a.PyList_Append(list, s) != 0) {
            if (s) a.Py_DecRef(s);
            a.Py_DecRef(list);
            return nullptr;
        }
        // The list now holds its own reference to the string, so ours is dropped; an empty input
        // skips the loop and gives an empty list.
        a.Py_DecRef(s);
    }
    return list;
}

bool py_bytes_arg(PyObject* object, std::string& out) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size as well makes Python accept NUL bytes inside the data; without it they
    // would be an error. Objects other than bytes, bytearray among them, fail with a TypeError
    // pending and leave out unchanged.
    if (native_api().PyBytes_AsStringAndSize(object, &data, &size) != 0) return false;
    // data points into the Python object's own memory, so it is copied. The caller can keep the
    // copy after the object is gone and read it without Python's lock.
    out.assign(data, static_cast<size_t>(size));
    return true;
}
