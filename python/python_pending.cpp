// Until the Python binding is built, no session can be bound and nothing runs
// in Python; the request path answers with its "Python unavailable" errors.
#include "python/bridge_calls.h"
#include "python/native_commands.h"
#include "python/native_module.h"
#include "python/python_binding.h"

namespace {
const char* const NOT_BUILT = "the Python binding is not available in this build yet";
}

void set_background_steps_runner(BackgroundStepsRunner) {}

bool bind_python(FlPythonSession, std::string&, std::string& error) {
    error = NOT_BUILT;
    return false;
}

bool recheck_python(FlPythonSession session, std::string& status, std::string& error) {
    return bind_python(session, status, error);
}

void set_own_session(bool) {}

std::string bridge_fault_message() { return ""; }

std::string call_mcp_handle(const std::string&) { return ""; }
std::string call_dispatch(const std::string&) { return ""; }

bool reload_bridge(std::string&, std::string& error) {
    error = NOT_BUILT;
    return false;
}

bool run_native_command(const std::string&, std::string&) { return false; }
