// The worker methods of plivetfl_native: worker scripts and processes, and
// the job folders the bridge cannot touch itself.
#include "python/native_methods.h"
#include "python/native_module.h"
#include "workers/home_folder.h"
#include "workers/job_folders.h"
#include "workers/worker_processes.h"
#include "workers/worker_texts.h"

namespace {

// Inclusive limit: 64 arguments pass, 65 are refused.
constexpr Py_ssize_t MAX_WORKER_ARGS = 64;

// Clears the pending exception. PyErr_Fetch hands over one reference for each non-null part, so
// each must be released here.
void drop_pending_error() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    NativeModuleApi& a = native_api();
    a.PyErr_Fetch(&type, &value, &trace);
    for (PyObject* o : {type, value, trace})
        if (o) a.Py_DecRef(o);
}

// A list of at most 64 texts; a text itself is no list of its characters.
bool worker_args(PyObject* list, std::vector<std::string>& out, std::string& error) {
    NativeModuleApi& a = native_api();
    // Used as a probe for a str. For a real list it fails and leaves a TypeError pending, which
    // has to be dropped before the next Python call.
    const char* as_text = a.PyUnicode_AsUTF8(list);
    if (!as_text) drop_pending_error();
    // A str is also a sequence, so "abc" would otherwise become three arguments; -1 sends it to
    // the error below. Other sequences, such as tuples, are accepted.
    Py_ssize_t n = as_text ? -1 : a.PySequence_Size(list);
    if (n < 0 || n > MAX_WORKER_ARGS) {
        // An exception is pending only if PySequence_Size failed; for a str the -1 was set by
        // hand.
        if (n < 0 && !as_text) drop_pending_error();
        error = "args must be a list of at most 64 strings";
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = a.PySequence_GetItem(list, i);
        const char* text = item ? a.PyUnicode_AsUTF8(item) : nullptr;
        // The text lives inside `item`, so it is copied before the reference is released.
        // Afterwards `text` is only compared with null.
        if (text) out.emplace_back(text);
        if (item) a.Py_DecRef(item);
        if (!text) {
            // Dropped because the caller raises its own RuntimeError from `error`.
            drop_pending_error();
            error = "args must be strings";
            return false;
        }
    }
    return true;
}

}  // namespace

PLIVETFL_NATIVE(sep_prepare) {
    (void)self;
    (void)args;
    std::string bin, error;
    if (!write_worker_texts(bin, error)) return native_error(error);
    // Answers the separators' root folder and the `bin` text filled in by write_worker_texts, in
    // that order.
    return native_api().Py_BuildValue("(ss)", separators_root().c_str(), bin.c_str());
}

PLIVETFL_NATIVE(sep_spawn) {
    (void)self;
    const char* kind = nullptr;
    const char* log = nullptr;
    PyObject* list = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "sOs", &kind, &list, &log)) return nullptr;
    std::vector<std::string> items;
    std::string error;
    if (!worker_args(list, items, error)) return native_error(error);
    int handle = spawn_worker_process(kind, items, log, error);
    // Handles are positive; zero or less means that the process did not start and `error` says
    // why.
    if (handle <= 0) return native_error(error);
    return py_int(handle);
}

PLIVETFL_NATIVE(sep_poll) {
    (void)self;
    int handle = 0, exit_code = 0;
    if (!native_api().PyArg_ParseTuple(args, "i", &handle)) return nullptr;
    int state = poll_worker_process(handle, exit_code);
    // exit_code starts at 0, so it means something only together with a state that says the
    // process has ended.
    return native_api().Py_BuildValue("(ii)", state, exit_code);
}

PLIVETFL_NATIVE(sep_kill) {
    (void)self;
    int handle = 0;
    if (!native_api().PyArg_ParseTuple(args, "i", &handle)) return nullptr;
    // A kill that did not succeed answers 0 rather than raising.
    return py_int(kill_worker_process(handle) ? 1 : 0);
}

PLIVETFL_NATIVE(sep_open_folder) {
    (void)self;
    const char* path = nullptr;
    std::string error;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    if (!open_folder_in_home(path, error)) return native_error(error);
    return py_int(1);
}

PLIVETFL_NATIVE(sep_trash_job) {
    (void)self;
    const char* path = nullptr;
    std::string moved_to, error;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    if (!trash_job_folder(path, moved_to, error)) return native_error(error);
    // Gives the caller the folder's new place, since its old path no longer holds it.
    return py_str(moved_to);
}

PLIVETFL_NATIVE(sep_keep_audio) {
    (void)self;
    const char* src = nullptr;
    const char* dst = nullptr;
    std::string error;
    if (!native_api().PyArg_ParseTuple(args, "ss", &src, &dst)) return nullptr;
    if (!keep_job_audio(src, dst, error)) return native_error(error);
    return py_int(1);
}
