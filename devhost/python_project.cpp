// Connects the simulated engine to the FL modules' project model: each hook
// calls a function of devhost/fl/_project.py. The engine's routines run
// inside native methods, so the calling thread holds Python's lock.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/engine_project.h"
#include "devhost/host.h"
#include "devhost/python_host.h"

namespace {

// _project.<name>(args); the new reference, or null with Python's error printed.
PyObject* call_project(const char* name, PyObject* args) {
    // Takes over the caller's reference to args, even when the module or function is missing, so
    // callers pass a new tuple and do not release it. Null args, as a failed Py_BuildValue leaves
    // them, skip the call and end in the same error report.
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
    // A failed call gives -1, which the hooks pass on to the engine as their result.
    long v = r ? PyLong_AsLong(r) : -1;
    Py_XDECREF(r);
    return v;
}

void call_void(const char* name, PyObject* args) { Py_XDECREF(call_project(name, args)); }

std::string text_of(PyObject* o) {
    // The characters belong to the Python object, so they are copied before the caller releases
    // it. Null and anything that is not text give an empty string.
    const char* s = o ? PyUnicode_AsUTF8(o) : nullptr;
    return s ? s : "";
}

std::vector<EngineClip> clips() {
    std::vector<EngineClip> out;
    PyObject* list = call_project("engine_clips", PyTuple_New(0));
    // PyList_GetItem only lends its item, so just the list is released. When the call failed, list
    // is null, the loop does not run and the engine sees no clips.
    for (Py_ssize_t i = 0; list && i < PyList_Size(list); ++i) {
        EngineClip c;
        // Four integers and two floats, in the order the add_clip hook sends them; the two formats
        // must change together. An entry of another shape is left out.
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
        // The tuple holds type, sample and plugin, the order in which add_channel sends them back.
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
    // The other windows need nothing from the engine, so their indexes are accepted and ignored.
    if (index == PIANO_ROLL_WINDOW) engine_show_piano_roll();
    Py_RETURN_NONE;
}

// This and the other method tables are static because PyCFunction_New keeps the pointer it is
// given: a table must live as long as the function made from it.
PyMethodDef WINDOW_SHOWN = {"engine_window_shown", window_shown, METH_VARARGS, "FL showed one of its windows."};

PyObject* cycles_so_far(PyObject*, PyObject*) { return PyLong_FromLong(idle_cycles()); }

PyMethodDef IDLE_CYCLES = {"engine_idle_cycles", cycles_so_far, METH_NOARGS, "FL's idle cycles so far."};

// The opposite direction of the set_channel_filter hook: here Python tells the engine the new
// value, there the engine tells the model.
PyObject* filter_changed(PyObject*, PyObject* args) {
    int value = -1;
    if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
    engine_set_channel_filter_value(value);
    Py_RETURN_NONE;
}

PyMethodDef FILTER_CHANGED = {"engine_filter_changed", filter_changed, METH_VARARGS,
                              "The Channel Rack's filter changed."};

PyObject* project_loaded(PyObject*, PyObject*) {
    engine_automation_project_loaded();
    Py_RETURN_NONE;
}

PyMethodDef PROJECT_LOADED = {"engine_project_loaded", project_loaded, METH_NOARGS, "FL loaded a project."};

// The points as FL's records hold them: three floats, then FL's own bytes.
PyObject* points_list(const std::vector<EnginePoint>& points) {
    PyObject* list = PyList_New(0);
    for (const EnginePoint& p : points) {
        // Copied out, since a byte array need not be aligned for floats. Only the first 12 bytes
        // of a point reach Python.
        float v[3];
        std::memcpy(v, p.bytes, sizeof v);
        PyObject* item = Py_BuildValue("(ddd)", double(v[0]), double(v[1]), double(v[2]));
        // The list takes its own reference, so the one from Py_BuildValue is given up below.
        PyList_Append(list, item);
        Py_XDECREF(item);
    }
    return list;
}

// Appends the method to a list of that name in _project. When the module or the list is missing,
// the connection is left out and the error cleared, so that it does not turn up in a later,
// unrelated Python call. A second call would append the method again.
void listen(const char* list, PyMethodDef* method) {
    PyObject* module = PyImport_ImportModule("_project");
    PyObject* listeners = module ? PyObject_GetAttrString(module, list) : nullptr;
    PyObject* fn = PyCFunction_New(method, nullptr);
    if (listeners && fn) PyList_Append(listeners, fn);
    Py_XDECREF(fn);
    Py_XDECREF(listeners);
    Py_XDECREF(module);
    PyErr_Clear();
}

// FL's runner takes Python's lock itself: whoever called FL must have let it go.
void run_piano_roll_script(const std::string& path) {
    // The reverse of the other hooks, which need the lock held already. PyGILState_Ensure also
    // succeeds when the thread has the lock, so without this test a wrong caller would go
    // unnoticed.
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
    // Comes last, because dropping the references above still needs the lock.
    PyGILState_Release(held);
}

}  // namespace

// Needs a running interpreter and Python's lock. The hooks are handed to the engine before the
// listeners are attached, so an event from Python finds them in place. It is meant to run once, as
// the listeners add up.
void connect_engine_to_project() {
    EngineProjectHooks h;
    h.clips = clips;
    h.add_clip = [](const EngineClip& c) {
        return static_cast<int>(call_long("engine_add_clip", Py_BuildValue("(iiiidd)", c.item, c.position, c.length,
                                                                          c.track, c.start, c.end)));
    };
    h.clips_signature = [] {
        PyObject* r = call_project("engine_clips_signature", PyTuple_New(0));
        std::string out = r ? text_of(r) : std::string();
        Py_XDECREF(r);
        return out;
    };
    h.remove_clips = [](const std::vector<int>& indexes) {
        PyObject* list = PyList_New(0);
        for (int i : indexes) {
            PyObject* n = PyLong_FromLong(i);
            PyList_Append(list, n);
            Py_DECREF(n);
        }
        // N gives the list's reference to the tuple, and call_project releases the tuple, so the
        // list is not released here. With O it would leak.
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
    // A failed call shows up as a count of -1, not 0.
    h.mixer_track_count = [] { return static_cast<int>(call_long("engine_mixer_count", PyTuple_New(0))); };
    h.add_insert = [] { call_void("engine_add_insert", PyTuple_New(0)); };
    h.slot_plugin = slot_plugin;
    h.set_slot = [](int track, int slot, const std::string& plugin) {
        call_void("engine_set_slot", Py_BuildValue("(iis)", track, slot, plugin.c_str()));
    };
    h.run_piano_roll_script = run_piano_roll_script;
    h.set_channel_filter = [](int value) { call_void("engine_set_channel_filter", Py_BuildValue("(i)", value)); };
    h.plugin_params = [](int index, int slot) {
        std::vector<double> values;
        PyObject* list = call_project("engine_plugin_params", Py_BuildValue("(ii)", index, slot));
        // The values keep the order of the list. A failed call gives an empty vector, the same as
        // a list with nothing in it.
        for (Py_ssize_t i = 0; list && i < PyList_Size(list); ++i) values.push_back(PyFloat_AsDouble(PyList_GetItem(list, i)));
        Py_XDECREF(list);
        return values;
    };
    h.set_plugin_params = [](int index, int slot, const std::vector<double>& values) {
        PyObject* list = PyList_New(0);
        for (double v : values) {
            PyObject* f = PyFloat_FromDouble(v);
            PyList_Append(list, f);
            Py_DECREF(f);
        }
        call_void("engine_set_plugin_params", Py_BuildValue("(iiN)", index, slot, list));
    };
    h.plugin_component = [](int index, int slot) {
        std::string out;
        PyObject* r = call_project("engine_plugin_component", Py_BuildValue("(ii)", index, slot));
        // The size comes from the object because the data may contain NULs. A result that is not
        // bytes, None included, gives an empty string.
        if (r && PyBytes_Check(r)) out.assign(PyBytes_AsString(r), static_cast<size_t>(PyBytes_Size(r)));
        Py_XDECREF(r);
        return out;
    };
    h.set_plugin_component = [](int index, int slot, const std::string& data) {
        // The length is passed on, so NULs survive this way too. If the object cannot be made,
        // Py_BuildValue returns null and call_project reports the failure, which the engine gets
        // as -1.
        PyObject* bytes = PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
        return static_cast<int>(call_long("engine_set_plugin_component", Py_BuildValue("(iiN)", index, slot, bytes)));
    };
    h.set_automation_points = [](int index, uint32_t target, const std::vector<EnginePoint>& points) {
        // k reads an unsigned long, and variable arguments are not converted to fit the format, so
        // the 32-bit target is widened by hand. N takes over the new list from points_list.
        call_void("engine_set_automation_points", Py_BuildValue("(iNk)", index, points_list(points),
                                                                static_cast<unsigned long>(target)));
    };
    engine_set_project_hooks(h);
    listen("window_listeners", &WINDOW_SHOWN);
    listen("filter_listeners", &FILTER_CHANGED);
    listen("load_listeners", &PROJECT_LOADED);
    listen("cycle_sources", &IDLE_CYCLES);
}
