// FL's Python session and FL's version, read from FL's engine.
#pragma once

#include <string>

#include "python/python_binding.h"

// The session to bind, or null with `error` set; `own` is true for the
// plug-in's own FL script session.
FlPythonSession get_fl_python_session(std::string& error, bool& own);

// FL's major version (25 for FL Studio 2025), 0 when unknown.
int fl_engine_version();

std::string engine_internals_text();
