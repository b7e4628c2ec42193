// FL Studio's embedded Python as the development host provides it: Debian's
// CPython 3.11 with the simulated FL modules on its path.
#pragma once

#include <string>

// FL keeps each Python session in an object whose thread state sits 8 bytes in.
struct FlPythonSessionRecord {
    void* class_reference = nullptr;
    void* thread_state = nullptr;
};

bool start_python(std::string& error);
void stop_python();

// The simulated FL modules stand for FL Studio of that version (2026 or 26 as FL writes it).
bool python_use_fl_release(int version, std::string& error);

// A new thread state of the interpreter, for a script session FL constructs.
void* python_new_session_thread_state();

// FL's MCP session: null until Python runs.
FlPythonSessionRecord* python_mcp_session();

// Lets the simulated engine's routines act on the FL modules' project model.
void connect_engine_to_project();
