// Connects the simulated engine to the FL modules' project model: each hook
// calls a function of devhost/fl/_project.py. The engine's routines run
// inside native methods, so the calling thread holds Python's lock.
#include <Python.h>

#include <cstdio>
#include <cstdlib>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/engine_project.h"
#include "devhost/python_host.h"

namespace {

// _project.<name>(args); the new reference, or null with Python's error printed.
PyObject* call_project(const char* name, PyObject* args) {
    PyObject* module = PyImport_ImportModule("_project");
    PyObject* fn = module ? PyObject_GetAttrString(module, name) : nullptr;
    PyObject* result = fn && args ? PyObject_CallObject(fn, args) : nullptr;
    Py_XDECREF(fn);
    Py_XDECREF(module);
    Py_XDECREF(args);
    if (!result) {
        std::fprintf(stderr, "plivetfl-host: the project model's %s failed:\n", name);
        PyErr_Print();
    }
    return result;
}

long call_long(const char* name, PyObject* args) {
    PyObject* r = call_project(name, args);
    long v = r ? PyLong_AsLong(r) : -1;
    Py_XDECREF(r);
    return v;
}

void call_void(const char* name, PyObject* args) { Py_XDECREF(call_project(name, args)); }

std::string text_of(PyObject* o) {
    const char* s = o ? PyUnicode_AsUTF8(o) : nullptr;
    return s ? s : "";
}

std::vector<EngineClip> clips() {
    std::vector<EngineClip> out;
    PyObject* list = call_project("engine_clips", PyTuple_New(0));
    for (Py_ssize_t i = 0; list && i < PyList_Size(list); ++i) {
        EngineClip c;
        if (PyArg_ParseTuple(PyList_GetItem(list, i), "iiiidd", &c.item, &c.position, &c.length, &c.track, &c.start, &c.end))
            out.push_back(c);
    }
    Py_XDECREF(list);
    return out;
}

std::vector<EngineChannel> channels() {
    std::vector<EngineChannel> out;
    PyObject* list = call_project("engine_channels", PyTuple_New(0));
    for (Py_ssize_t i = 0; list && i < PyList_Size(list); ++i) {
        PyObject* t = PyList_GetItem(list, i);
        EngineChannel c;
        c.type = static_cast<int>(PyLong_AsLong(PyTuple_GetItem(t, 0)));
        c.sample = text_of(PyTuple_GetItem(t, 1));
        c.plugin = text_of(PyTuple_GetItem(t, 2));
        out.push_back(c);
    }
    Py_XDECREF(list);
    return out;
}

std::string slot_plugin(int track, int slot) {
    PyObject* r = call_project("engine_slot_plugin", Py_BuildValue("(ii)", track, slot));
    std::string name = text_of(r);
    Py_XDECREF(r);
    return name;
}

constexpr long PIANO_ROLL_WINDOW = 3;  // ui.widPianoRoll

PyObject* window_shown(PyObject*, PyObject* args) {
    long index = -1;
    if (!PyArg_ParseTuple(args, "l", &index)) return nullptr;
    if (index == PIANO_ROLL_WINDOW) engine_show_piano_roll();
    Py_RETURN_NONE;
}

PyMethodDef WINDOW_SHOWN = {"engine_window_shown", window_shown, METH_VARARGS, "FL showed one of its windows."};

void listen_for_windows() {
    PyObject* module = PyImport_ImportModule("_project");
    PyObject* listeners = module ? PyObject_GetAttrString(module, "window_listeners") : nullptr;
    PyObject* fn = PyCFunction_New(&WINDOW_SHOWN, nullptr);
    if (listeners && fn) PyList_Append(listeners, fn);
    Py_XDECREF(fn);
    Py_XDECREF(listeners);
    Py_XDECREF(module);
    PyErr_Clear();
}

// FL's runner takes Python's lock itself: whoever called FL must have let it go.
void run_piano_roll_script(const std::string& path) {
    if (PyGILState_Check()) {
        std::fprintf(stderr, "plivetfl-host: FL's piano roll runner was called with Python's lock held\n");
        std::abort();
    }
    PyGILState_STATE held = PyGILState_Ensure();
    PyObject* module = PyImport_ImportModule("flpianoroll");
    PyObject* r = module ? PyObject_CallMethod(module, "_run_script", "s", path.c_str()) : nullptr;
    if (!r) {
        std::fprintf(stderr, "plivetfl-host: the piano roll script failed:\n");
        PyErr_Print();
    }
    Py_XDECREF(r);
    Py_XDECREF(module);
    PyGILState_Release(held);
}

}  // namespace

void connect_engine_to_project() {
    EngineProjectHooks h;
    h.clips = clips;
    h.add_clip = [](const EngineClip& c) {
        return static_cast<int>(call_long("engine_add_clip", Py_BuildValue("(iiiidd)", c.item, c.position, c.length,
                                                                          c.track, c.start, c.end)));
    };
    h.remove_clips = [](const std::vector<int>& indexes) {
        PyObject* list = PyList_New(0);
        for (int i : indexes) {
            PyObject* n = PyLong_FromLong(i);
            PyList_Append(list, n);
            Py_DECREF(n);
        }
        call_void("engine_remove_clips", Py_BuildValue("(N)", list));
    };
    h.channels = channels;
    h.add_channel = [](const EngineChannel& c) {
        return static_cast<int>(
            call_long("engine_add_channel", Py_BuildValue("(iss)", c.type, c.sample.c_str(), c.plugin.c_str())));
    };
    h.set_channel = [](int index, const EngineChannel& c) {
        call_void("engine_set_channel", Py_BuildValue("(iiss)", index, c.type, c.sample.c_str(), c.plugin.c_str()));
    };
    h.delete_channel = [](int index) { call_void("engine_delete_channel", Py_BuildValue("(i)", index)); };
    h.mixer_track_count = [] { return static_cast<int>(call_long("engine_mixer_count", PyTuple_New(0))); };
    h.add_insert = [] { call_void("engine_add_insert", PyTuple_New(0)); };
    h.slot_plugin = slot_plugin;
    h.set_slot = [](int track, int slot, const std::string& plugin) {
        call_void("engine_set_slot", Py_BuildValue("(iis)", track, slot, plugin.c_str()));
    };
    h.run_piano_roll_script = run_piano_roll_script;
    engine_set_project_hooks(h);
    listen_for_windows();
}
