// The session lookups kept for the process (FL's main thread only), and the
// version read once (any thread, under the mutex).
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/fl_session.h"

struct FlSessionState {
    bool getter_searched = false;
    uintptr_t mcp_getter = 0;
    bool class_searched = false;
    ScriptSessionClass script_class;
    uintptr_t own_session = 0;

    std::mutex version_mutex;
    int fl_version = -1;  // -1: not read yet
};

FlSessionState& fl_session_state();
