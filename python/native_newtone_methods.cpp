// The methods of plivetfl_native that reach Newtone in a mixer slot.
#include "plugins/newtone.h"
#include "python/native_methods.h"
#include "python/native_module.h"

// Parse failures return a bare null because PyArg_ParseTuple has already set Python's exception;
// failures of the save itself go through native_error, which sets one.
PLIVETFL_NATIVE(newtone_state_get) {
    (void)self;
    int track = 0, slot = 0;
    if (!native_api().PyArg_ParseTuple(args, "ii", &track, &slot)) return nullptr;
    std::string bytes, error;
    if (!save_newtone_state(track, slot, bytes, error)) return native_error(error);
    return py_bytes(bytes);
}

PLIVETFL_NATIVE(newtone_state_set) {
    (void)self;
    int track = 0, slot = 0;
    PyObject* state_object = nullptr;
    std::string bytes, error;
    // The order of the two tests matters: state_object is set only once parsing has succeeded. It
    // is a borrowed reference, so nothing is released here.
    if (!native_api().PyArg_ParseTuple(args, "iiO", &track, &slot, &state_object) ||
        !py_bytes_arg(state_object, bytes))
        return nullptr;
    if (!load_newtone_state(track, slot, bytes, error)) return native_error(error);
    return py_none();
}

PLIVETFL_NATIVE(newtone_load_file) {
    (void)self;
    int track = 0, slot = 0;
    const char* path = nullptr;
    if (!native_api().PyArg_ParseTuple(args, "iis", &track, &slot, &path)) return nullptr;
    int64_t result = 0;
    std::string error;
    // `path` points into the argument's own text, which the args tuple keeps alive during this
    // call.
    if (!load_newtone_file(track, slot, path, result, error)) return native_error(error);
    return py_int(result);
}

PLIVETFL_NATIVE(newtone_engine) {
    (void)self;
    int track = 0, slot = 0;
    const char* command = "";
    // Arguments after the bar are optional; when `command` is left out, parsing leaves its initial
    // value in place.
    if (!native_api().PyArg_ParseTuple(args, "ii|s", &track, &slot, &command)) return nullptr;
    std::string reply, error;
    if (!newtone_engine_command(track, slot, command, reply, error)) return native_error(error);
    return py_bytes(reply);
}
