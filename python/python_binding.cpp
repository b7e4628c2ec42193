/*
 * Connects the plug-in to the Python that runs inside the host. bind_python looks up the API
 * functions by export name, checks that Python is initialized and then binds the session;
 * recheck_python does only the last step, so it needs an earlier successful bind_python. The
 * function table and the binding are single static objects shared through python_api() and
 * bridge_binding(). A changed session or thread state makes the bridge install again.
 */
#include "python/python_binding.h"

#include <cstring>

#include "platform/exports.h"
#include "python/bridge_binding.h"
#include "python/python_api.h"

PythonApi& python_api() {
    static PythonApi api;
    return api;
}

BridgeBinding& bridge_binding() {
    static BridgeBinding binding;
    return binding;
}

void* python_symbol_lookup(const std::string& name) { return find_export(name); }

// Reads the thread state pointer stored 8 bytes into the session object; memcpy avoids any
// assumption about alignment or type. A null session gives null, which bind_session reports as an
// error.
PyThreadState* session_thread_state(void* session) {
    if (!session) return nullptr;
    PyThreadState* state = nullptr;
    std::memcpy(&state, static_cast<char*>(session) + 8, sizeof state);
    return state;
}

std::string fetch_python_error() {
    PythonApi& py = python_api();
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // This clears the exception and passes its references to this function, which releases them
    // below.
    py.PyErr_Fetch(&type, &value, &traceback);
    std::string text = "python error";
    if (value) {
        PyObject* str = py.PyObject_Str(value);
        const char* utf8 = str ? py.PyUnicode_AsUTF8(str) : nullptr;
        // Copied before `str` is released, because the UTF-8 buffer belongs to that object.
        if (utf8) text = utf8;
        if (str) py.Py_DecRef(str);
    }
    for (PyObject* o : {type, value, traceback})
        if (o) py.Py_DecRef(o);
    return text;
}

namespace {

// Goes on after a missing export, so that the error can list all missing names at once.
bool resolve_all(std::string& missing) {
    PythonApi& py = python_api();
    // PLIVETFL_RESOLVE refers to `r` and `missing` by name, so neither can be renamed here.
    SymbolResolver r = python_symbol_lookup;
    PLIVETFL_RESOLVE(py, PyThreadState_Swap);
    PLIVETFL_RESOLVE(py, Py_IsInitialized);
    PLIVETFL_RESOLVE(py, Py_CompileString);
    PLIVETFL_RESOLVE(py, PyImport_ExecCodeModule);
    PLIVETFL_RESOLVE(py, PyObject_GetAttrString);
    PLIVETFL_RESOLVE(py, PyUnicode_FromString);
    PLIVETFL_RESOLVE(py, PyUnicode_AsUTF8);
    PLIVETFL_RESOLVE(py, PyObject_CallOneArg);
    PLIVETFL_RESOLVE(py, PyObject_Str);
    PLIVETFL_RESOLVE(py, PyErr_Fetch);
    PLIVETFL_RESOLVE(py, Py_DecRef);
    return missing.empty();
}

// The part shared by the first bind and every later check.
bool bind_session(void* session, std::string& status, std::string& error) {
    PyThreadState* state = session_thread_state(session);
    if (!state) {
        error = "FL's session has no Python thread state";
        return false;
    }
    BridgeBinding& b = bridge_binding();
    // The usual recheck ends here and leaves `status` untouched. While dispatch is null the
    // shortcut does not apply, so the install is tried again.
    if (session == b.session && state == b.thread_state && b.dispatch) return true;
    // Must be read before b.session is overwritten below.
    bool rebuilt = b.session != nullptr;
    b.fault_message.clear();
    b.session = session;
    b.thread_state = state;
    // The old entries belong to the replaced interpreter state: forget, never release.
    b.dispatch = nullptr;
    b.mcp_handle = nullptr;
    if (!install_bridge(status, error)) return false;
    if (rebuilt) status = "session rebuilt by FL; " + status;
    return true;
}

}  // namespace

bool bind_python(FlPythonSession session, std::string& status, std::string& error) {
    std::string missing;
    if (!resolve_all(missing)) {
        error = "FL's Python is not loaded or lacks: " + missing;
        return false;
    }
    // Comes after resolve_all because this call itself goes through a resolved slot.
    if (python_api().Py_IsInitialized() == 0) {
        error = "FL's Python is not initialized yet";
        return false;
    }
    return bind_session(session, status, error);
}

bool recheck_python(FlPythonSession session, std::string& status, std::string& error) {
    return bind_session(session, status, error);
}

void set_own_session(bool own) { bridge_binding().own_session = own; }

std::string bridge_fault_message() { return bridge_binding().fault_message; }
