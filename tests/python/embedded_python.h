// Plays FL's part for the binding: Debian's CPython started in this process,
// a session record that points at a thread state, and a private user folder.
#pragma once

#include <Python.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/bridge_status.h"
#include "python/bridge_calls.h"
#include "python/python_binding.h"
#include "tests/support/test_folder.h"

// The layout the binding reads: the thread state 8 bytes in.
struct FakeSession {
    void* class_reference = nullptr;
    PyThreadState* thread_state = nullptr;
};

// A bridge for tests: dispatch runs its line as a Python expression and
// answers its repr; mcp_handle echoes.
inline const char* TEST_BRIDGE =
    "import json\n"
    "import plivetfl_native as n\n"
    "def attempt(f, *a):\n"
    "    try:\n"
    "        return f(*a)\n"
    "    except Exception as e:\n"
    "        return type(e).__name__ + ': ' + str(e)\n"
    "def dispatch(line):\n"
    "    return json.dumps({'ok': True, 'result': repr(eval(line))})\n"
    "def mcp_handle(message):\n"
    "    return message\n";

class EmbeddedPython {
public:
    EmbeddedPython() {
        root = process_test_folder("plivetfl-python-test");
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        Py_InitializeEx(0);
        PyRun_SimpleString("import sys\nsys.path.insert(0, '" PLIVETFL_SOURCE_DIR "/devhost/fl')\n");
        session.thread_state = PyThreadState_Get();
    }

    static std::string user_folder() { return std::string(std::getenv("XDG_DATA_HOME")) + "/PlivetFL"; }

    void write_override(const std::string& text) {
        std::string mk = "mkdir -p '" + user_folder() + "'";
        if (std::system(mk.c_str()) != 0) return;
        std::ofstream(user_folder() + "/bridge.py", std::ios::binary) << text;
    }

    void remove_override() { std::remove((user_folder() + "/bridge.py").c_str()); }

    // Binds as the job runner does for a first job.
    bool bind(std::string& status, std::string& error) { return bind_python(&session, status, error); }

    std::string root;
    FakeSession session;
};
