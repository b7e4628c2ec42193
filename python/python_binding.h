// The binding to FL's Python, found by export name in the host process.
#pragma once

#include <string>

using FlPythonSession = void*;  // FL's thread state of the session to run in

bool bind_python(FlPythonSession session, std::string& status, std::string& error);
bool recheck_python(FlPythonSession session, std::string& status, std::string& error);
void set_own_session(bool own);

// "" while the bridge is usable; else why it is paused for this session.
std::string bridge_fault_message();
