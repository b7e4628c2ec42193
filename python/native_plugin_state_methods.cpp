// The methods of plivetfl_native that save, load and describe the state of a
// plugin FL hosts.
#include "plugins/plugin_state.h"
#include "python/native_methods.h"
#include "python/native_module.h"

PLIVETFL_NATIVE(plugin_state_get) {
    (void)self;
    int channel = 0, slot = -1;
    // Without a second argument `slot` stays -1, and that value is passed on.
    if (!native_api().PyArg_ParseTuple(args, "i|i", &channel, &slot)) return nullptr;
    std::string bytes, error;
    if (!save_plugin_state(channel, slot, bytes, error)) return native_error(error);
    return py_bytes(bytes);
}

PLIVETFL_NATIVE(plugin_state_set) {
    (void)self;
    int channel = 0, mode = PLUGIN_STATE_PLUGIN_ONLY, slot = -1;
    PyObject* state_object = nullptr;
    std::string bytes, error;
    // Python gives mode before slot, while load_plugin_state takes slot first and mode after the
    // bytes; keep the two orders apart when changing either. A call with only channel and state
    // uses PLUGIN_STATE_PLUGIN_ONLY and slot -1.
    if (!native_api().PyArg_ParseTuple(args, "iO|ii", &channel, &state_object, &mode, &slot) ||
        !py_bytes_arg(state_object, bytes))
        return nullptr;
    if (!load_plugin_state(channel, slot, bytes, mode, error)) return native_error(error);
    return py_none();
}

PLIVETFL_NATIVE(plugin_describe) {
    (void)self;
    int channel = 0;
    if (!native_api().PyArg_ParseTuple(args, "i", &channel)) return nullptr;
    // There is no error text to check here: whatever the description says is returned as a string.
    return py_str(describe_plugin_objects(channel));
}
