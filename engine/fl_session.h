// FL's Python session to run the bridge in, FL's version and the one-line
// internals report, read from FL's engine.
#pragma once

#include <cstdint>
#include <string>

#include "python/python_binding.h"

constexpr const char* FL_SESSION_VARIABLE = "PLIVETFL_FL_SESSION";

// FL's script-session class: the constructor, the class reference FL passes
// to it (also the first 8 bytes of every instance) and the field offset an
// instance must be readable up to (plus 8 bytes).
struct ScriptSessionClass {
    uintptr_t constructor = 0;
    uintptr_t class_reference = 0;
    uint8_t field_offset = 0;
};

// The session to bind, or null with `error` set; `own` is true for the
// plug-in's own FL script session.
FlPythonSession get_fl_python_session(std::string& error, bool& own);

// The plug-in's own script session: remembered, reused from
// PLIVETFL_FL_SESSION, or constructed once through FL's constructor.
FlPythonSession get_own_script_session(std::string& error);

// Searched once per process; 0 or a null constructor when not found.
uintptr_t find_mcp_session_getter();
ScriptSessionClass find_script_session_class();

// FL's major version (25 for FL Studio 2025), 0 when unknown.
int fl_engine_version();

// The host program's major version modulo 100, else FL's engine version.
int fl_host_version();

std::string engine_internals_text();

// Forgets every lookup and the own session (not the environment), as a new
// load of the plug-in module in the same process does.
void forget_fl_session_lookups();
