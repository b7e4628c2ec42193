// The process-wide binding to the Python session the bridge lives in.
// FL's main thread only, so no lock.
#pragma once

#include <string>

#include "python/python_abi.h"

struct BridgeBinding {
    void* session = nullptr;                // FL's session object
    PyThreadState* thread_state = nullptr;  // its thread state at install time
    PyObject* dispatch = nullptr;
    PyObject* mcp_handle = nullptr;
    bool own_session = false;
    std::string fault_message;              // set by a caught fault: the bridge is paused
};

BridgeBinding& bridge_binding();

bool install_bridge(std::string& status, std::string& error);

// FL's session objects hold their thread state 8 bytes in.
PyThreadState* session_thread_state(void* session);
