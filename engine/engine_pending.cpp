// Until the engine access is built, FL's engine is not reached: there is no
// session to find and no version to read.
#include "engine/fl_session.h"

FlPythonSession get_fl_python_session(std::string& error, bool& own) {
    own = false;
    error = "FL's Python session cannot be reached: this build does not read FL's engine yet";
    return nullptr;
}

int fl_engine_version() { return 0; }

std::string engine_internals_text() { return "engine not searched"; }
