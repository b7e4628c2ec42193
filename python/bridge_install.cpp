// Compiles the bridge into the bound session and calls its two entries.
#include <fstream>
#include <sstream>

#include "core/json_text.h"
#include "core/log.h"
#include "engine/fault_guard.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/utf8_path.h"
#include "python/bridge_binding.h"
#include "python/bridge_calls.h"
#include "python/native_module.h"
#include "python/python_api.h"
#include "texts/embedded_texts.h"

namespace {

// Collects Python's output in the plug-in's own session, where nobody else does.
const char* const OUTPUT_PRELUDE =
    "import sys as _sys\n"
    "class _PlivetFLOutput:\n"
    "    def __init__(self):\n"
    "        self.text = ''\n"
    "    def write(self, s):\n"
    "        s = str(s)\n"
    "        self.text = (self.text + s)[-65536:]\n"
    "        return len(s)\n"
    "    def flush(self):\n"
    "        pass\n"
    "_sys.stdout = _sys.stderr = _PlivetFLOutput()\n";

// Makes a thread state current for one scope and puts the earlier one back on every way out. Calls
// and releases for the bound session belong inside that scope.
struct SwapIn {
    PyThreadState* previous;
    explicit SwapIn(PyThreadState* state) : previous(python_api().PyThreadState_Swap(state)) {}
    ~SwapIn() { python_api().PyThreadState_Swap(previous); }
};

void release(PyObject* o) {
    if (o) python_api().Py_DecRef(o);
}

std::string builtin_bridge_text() {
    const EmbeddedText* t = find_embedded_text("plivetfl_bridge");
    return t ? embedded_text_string(*t) : std::string();
}

// The user's own bridge, read only when its folder and the file belong to this
// user alone: code that runs inside FL must not come from a shared place.
bool read_override(std::string& text) {
    if (local_app_data_folder().empty()) return false;
    const std::string path = bridge_override_path();
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) return false;
    // Cuts the file name and one separator: "D/PlivetFL/bridge.py" has 20 characters, and taking
    // off 9 and 1 leaves "D/PlivetFL".
    const std::string folder = path.substr(0, path.size() - std::string("bridge.py").size() - 1);
    if (!owned_by_user_only(folder) || !owned_by_user_only(path)) {
        log_line("bridge override ignored: " + path + " is not this user's own");
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Runs a module text; null with the Python error pending on failure.
PyObject* exec_module(const std::string& text, const char* file, const char* name) {
    PythonApi& py = python_api();
    PyObject* code = py.Py_CompileString(text.c_str(), file, PY_FILE_INPUT);
    if (!code) return nullptr;
    // A name already in the module table is executed again in the same module, so names from an
    // earlier bridge text survive a reload unless the new text replaces them. The call does not
    // take over the code object, which is why it is released below.
    PyObject* module = py.PyImport_ExecCodeModule(name, code);
    release(code);
    return module;
}

void install_prelude(std::string& status) {
    PyObject* module = exec_module(OUTPUT_PRELUDE, "plivetfl_prelude.py", "plivetfl_prelude");
    // Not fatal: the failure is added to the status and the install goes on.
    if (!module) status += "output redirect failed: " + fetch_python_error() + "; ";
    release(module);
}

// The guard takes a plain function and one pointer, so the call's inputs and its result travel in
// here.
struct CallContext {
    PyObject* entry;
    PyObject* argument;
    PyObject* result;
};

void call_entry(void* ctx) {
    auto* c = static_cast<CallContext*>(ctx);
    c->result = python_api().PyObject_CallOneArg(c->entry, c->argument);
}

std::string call_bridge(PyObject* entry, const std::string& request) {
    BridgeBinding& b = bridge_binding();
    // Comes before any Python call: after one fault the session is no longer entered, and later
    // requests get the same text.
    if (!b.fault_message.empty()) return error_json(b.fault_message);
    if (!entry) return error_json("bridge not initialized");
    PythonApi& py = python_api();
    SwapIn swap(b.thread_state);
    // Text that is not valid UTF-8 gives a null argument: the call is skipped and the Python error
    // becomes the reply below.
    CallContext ctx{entry, py.PyUnicode_FromString(request.c_str()), nullptr};
    if (ctx.argument) {
        std::string fault;
        // False means a fault in the process, not a Python exception; an exception leaves a null
        // result and is reported further down.
        if (!guard_python_call(call_entry, &ctx, fault)) {
            // The interpreter is not trusted after a fault: nothing is released.
            b.fault_message = "FL hit an internal error during a PlivetFL tool call (" + fault +
                              "). FL kept running, but PlivetFL is paused for this session: save your project "
                              "(under a new name to be safe) and restart FL Studio, or reopen the project";
            log_line("python call abandoned: " + b.fault_message);
            return error_json(b.fault_message);
        }
    }
    const char* utf8 = ctx.result ? py.PyUnicode_AsUTF8(ctx.result) : nullptr;
    // The text belongs to the result object, so it is copied before the release. A result that is
    // not a string gives null, and the Python error is sent instead.
    std::string reply = utf8 ? std::string(utf8) : error_json(fetch_python_error());
    release(ctx.result);
    release(ctx.argument);
    return reply;
}

}  // namespace

std::string bridge_override_path() {
    return local_app_data_folder() + path_separator() + "PlivetFL" + path_separator() + "bridge.py";
}

std::string error_json(const std::string& text) {
    // Line breaks become spaces so that the reply stays on one line; a CR LF pair turns into two
    // spaces.
    std::string flat = text;
    for (char& c : flat)
        if (c == '\r' || c == '\n') c = ' ';
    return "{\"ok\": false, \"error\": " + json_quote(flat) + "}";
}

// Serves a first install and a reload alike. The bound entries are exchanged only after both new
// ones were found, so a failure leaves the old pair bound.
bool install_bridge(std::string& status, std::string& error) {
    status.clear();
    std::string text = builtin_bridge_text();
    std::string origin = "embedded";
    if (read_override(text)) origin = bridge_override_path();
    BridgeBinding& b = bridge_binding();
    PythonApi& py = python_api();
    SwapIn swap(b.thread_state);

    std::string native_error_text;
    // Created before the bridge text runs, so that the text can import it; a failure is only noted
    // in the status.
    if (!create_native_module(python_symbol_lookup, native_error_text))
        status = "plivetfl_native unavailable: " + native_error_text + "; ";
    if (b.own_session) install_prelude(status);

    PyObject* module = exec_module(text, "plivetfl_bridge.py", "plivetfl_bridge");
    PyObject* dispatch = module ? py.PyObject_GetAttrString(module, "dispatch") : nullptr;
    PyObject* mcp_handle = dispatch ? py.PyObject_GetAttrString(module, "mcp_handle") : nullptr;
    // Each step above runs only if the one before it succeeded, so this single test covers them
    // all and the pending error is that of the step that failed.
    if (!mcp_handle) {
        error = fetch_python_error();
        release(dispatch);
        release(module);
        return false;
    }
    release(module);  // the interpreter's module table keeps it alive
    release(b.dispatch);
    release(b.mcp_handle);
    b.dispatch = dispatch;
    b.mcp_handle = mcp_handle;
    status += "bridge.py from " + origin;
    return true;
}

std::string call_dispatch(const std::string& line) { return call_bridge(bridge_binding().dispatch, line); }

std::string call_mcp_handle(const std::string& message) {
    return call_bridge(bridge_binding().mcp_handle, message);
}

bool reload_bridge(std::string& status, std::string& error) {
    BridgeBinding& b = bridge_binding();
    if (!b.thread_state) {
        error = "bridge not initialized";
        return false;
    }
    // A reload does not lift the pause that follows a fault.
    if (!b.fault_message.empty()) {
        error = b.fault_message;
        return false;
    }
    return install_bridge(status, error);
}
