// The Windows development host carries no Python (there is no Windows CPython
// on the build machine): FL's sessions exist in the engine image, but no
// interpreter exports the API the plug-in binds to, so requests answer that
// Python is not bound and the native commands answer on the pipe.
#include <cstdio>

#include "devhost/python_host.h"

namespace {
FlPythonSessionRecord no_session;
}

bool start_python(std::string&) {
    std::fprintf(stderr, "plivetfl-host: this host has no Python; FL's Python API stays unbound\n");
    return true;
}

void stop_python() {}

bool python_use_fl_release(int, std::string&) { return true; }

void* python_new_session_thread_state() { return nullptr; }

FlPythonSessionRecord* python_mcp_session() { return &no_session; }

void connect_engine_to_project() {}
