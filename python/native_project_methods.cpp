// The project methods of plivetfl_native: FL's save and open, and copies of project files.
#include "core/log.h"
#include "engine/project_copy.h"
#include "engine/project_writer.h"
#include "python/native_methods.h"
#include "python/native_module.h"

namespace {

// A state without a case of its own reads as "idle", so a value added to SaveState needs a case
// here to be told apart.
const char* save_state_name(SaveState state) {
    switch (state) {
        case SAVE_PENDING: return "pending";
        case SAVE_SAVED: return "saved";
        case SAVE_FAILED: return "failed";
        default: return "idle";
    }
}

// Shared by project_save and project_save_copy. "scheduled" means only that the request was
// accepted; the caller learns the outcome by polling project_save_status.
PyObject* schedule(const std::string& copy_path) {
    std::string error;
    if (!schedule_project_save(copy_path, error)) return native_error(error);
    return py_str("scheduled");
}

}  // namespace

PLIVETFL_NATIVE(project_path) {
    (void)self;
    (void)args;
    std::string error;
    // The writer must resolve before the path is asked for, so that a failure here raises instead
    // of looking like a project without a path.
    if (!resolve_project_writer(error)) return native_error(error);
    // A project without a saved .flp path answers "", not an error.
    return py_str(project_flp_path(error));
}

PLIVETFL_NATIVE(project_save) {
    (void)self;
    (void)args;
    return schedule("");
}

PLIVETFL_NATIVE(project_save_copy) {
    (void)self;
    const char* target = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &target)) return nullptr;
    return schedule(target);
}

PLIVETFL_NATIVE(project_save_status) {
    (void)self;
    (void)args;
    std::string text;
    SaveState state = project_save_state(text);
    // Py_BuildValue copies both texts into new Python strings, so the local `text` may go away on
    // return.
    return native_api().Py_BuildValue("(ss)", save_state_name(state), text.c_str());
}

PLIVETFL_NATIVE(project_open) {
    (void)self;
    const char* path = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "s", &path)) return nullptr;
    std::string error;
    if (!open_project(path, error)) return native_error(error);
    // Logged only once open_project has accepted the path; a refused one raises above.
    log_line(std::string("opening ") + path);
    return py_str(path);
}

PLIVETFL_NATIVE(copy_project_file) {
    (void)self;
    const char* source = nullptr;
    const char* target = nullptr;
    int strip = 0;
    if (!native_api().PyArg_ParseTuple(args, "ss|i", &source, &target, &strip)) return nullptr;
    std::string error;
    int result = copy_project_file(source, target, strip, error);
    // Only negative results are errors. Zero and above go back to Python unchanged, so the caller
    // can tell them apart.
    if (result < 0) return native_error(error);
    return py_int(result);
}
