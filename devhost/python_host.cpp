/*
 * Starts and ends the process's Python interpreter and publishes the main thread's state as the
 * session the plug-in swaps in. start_python comes first, since python_use_fl_release runs its
 * code in that interpreter. Until a start succeeds, the two session functions give null and
 * stop_python does nothing.
 */
#include "devhost/python_host.h"

#include <Python.h>

#include <cstdlib>

#include "devhost/song_render.h"

namespace {

FlPythonSessionRecord mcp_session;
bool started = false;

std::string fl_modules_folder() {
    const char* dir = std::getenv("PLIVETFL_FL_MODULES");
    return dir && *dir ? dir : PLIVETFL_DEVHOST_FL_DIR;
}

}  // namespace

bool start_python(std::string& error) {
    register_song_module();
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // FL's interpreter does not follow the user's Python settings either.
    config.use_environment = 0;
    // Python would otherwise install its own SIGINT handler, while the host handles that signal
    // itself.
    config.install_signal_handlers = 0;
    config.user_site_directory = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        error = std::string("cannot start Python: ") + (status.err_msg ? status.err_msg : "?");
        return false;
    }
    // First on the path, so these modules win over others of the same name.
    std::string code = "import sys\nsys.path.insert(0, " + std::string("r'") + fl_modules_folder() + "')\n";
    if (PyRun_SimpleString(code.c_str()) != 0) {
        error = "cannot put the FL modules on Python's path";
        return false;
    }
    // The main thread keeps the interpreter, as FL's does; the plug-in enters
    // the session by swapping its thread state in.
    mcp_session.thread_state = PyThreadState_Get();
    started = true;
    return true;
}

bool python_use_fl_release(int version, std::string& error) {
    // Both spellings become the short one: 2026 gives 26, and 26 stays.
    int major = version >= 2000 ? version - 2000 : version;
    std::string code = "import _release\n_release.use(" + std::to_string(major) + ")\n";
    if (PyRun_SimpleString(code.c_str()) != 0) {
        error = "cannot set up the simulated FL Studio " + std::to_string(major);
        return false;
    }
    return true;
}

void stop_python() {
    if (!started) return;
    Py_FinalizeEx();
    started = false;
    // Finalizing frees the thread state, so the record must not keep pointing to it.
    mcp_session.thread_state = nullptr;
}

void* python_new_session_thread_state() {
    return started ? PyThreadState_New(PyInterpreterState_Get()) : nullptr;
}

FlPythonSessionRecord* python_mcp_session() { return started ? &mcp_session : nullptr; }
