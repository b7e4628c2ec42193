// FL's modal windows in the development host: the question FL asks before a
// project replaces one with unsaved changes, and any window a test shows from
// Python (`_project.host_show_window(title, [(class, text), ...])`), each run
// in FL's modal loop, which keeps serving the plug-in's main-thread work.
#include <Python.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>

#include "devhost/engine/sim_windows.h"
#include "devhost/host.h"

namespace {

// The button ids of the Windows message box.
constexpr int ID_YES = 6, ID_NO = 7, ID_CANCEL = 2, ID_OK = 1;

struct WindowRequest {
    std::string title;
    std::vector<std::pair<std::string, std::string>> children;  // (class, text)
};

// The queue between Python, which adds requests, and the main loop, which shows them. The mutex
// guards the queue alone and is not held while a window is open.
struct ModalWindows {
    std::mutex mutex;
    std::deque<WindowRequest> requested;
};

ModalWindows& modal() {
    static ModalWindows m;
    return m;
}

// Queues the window and returns to Python at once; show_requested_windows opens it on a later turn
// of the main loop. The caller finds the result in _project.closed_windows.
PyObject* show_window(PyObject*, PyObject* args) {
    const char* title = "";
    PyObject* children = nullptr;
    if (!PyArg_ParseTuple(args, "s|O", &title, &children)) return nullptr;
    WindowRequest r{title, {}};
    for (Py_ssize_t i = 0; children && i < PySequence_Size(children); ++i) {
        PyObject* item = PySequence_GetItem(children, i);
        const char *cls = "", *text = "";
        bool ok = item && PyArg_ParseTuple(item, "ss", &cls, &text);
        Py_XDECREF(item);
        // PyArg_ParseTuple has set the Python exception, so returning null raises it in the
        // caller. Nothing has been queued at this point, so a bad child drops the whole request.
        if (!ok) return nullptr;
        r.children.emplace_back(cls, text);
    }
    std::lock_guard<std::mutex> lock(modal().mutex);
    modal().requested.push_back(r);
    Py_RETURN_NONE;
}

PyMethodDef SHOW_WINDOW = {"host_show_window", show_window, METH_VARARGS,
                           "(title, [(class, text), ...]): FL shows a modal window from its main loop."};

// Appends (title, id) to _project.closed_windows, where a script can read how its window ended.
// Errors are cleared because the main loop that calls this has no Python caller to raise them in.
void record_closed(const std::string& title, int id) {
    PyObject* module = PyImport_ImportModule("_project");
    PyObject* closed = module ? PyObject_GetAttrString(module, "closed_windows") : nullptr;
    PyObject* item = Py_BuildValue("(si)", title.c_str(), id);
    if (closed && item) PyList_Append(closed, item);
    Py_XDECREF(item);
    Py_XDECREF(closed);
    Py_XDECREF(module);
    PyErr_Clear();
}

// The buttons of a requested window: its "Button" children, Enter choosing the first.
int run_requested(const WindowRequest& r) {
    std::vector<std::pair<std::string, int>> buttons;
    std::string text;
    for (const auto& [cls, label] : r.children) {
        // The first button gets 1 and later ones count on from 3, as the size is read before the
        // new entry is added: three buttons get 1, 3 and 4.
        if (cls == "Button") buttons.emplace_back(label, buttons.empty() ? ID_OK : ID_CANCEL + static_cast<int>(buttons.size()));
        else text += (text.empty() ? "" : "\n") + label;
    }
    return sim_message_box(r.title, text, buttons);
}

// The part after the last slash: "/music/song.flp" gives "song.flp", and a path without a slash
// comes back whole.
std::string file_name(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Reads changed and path from _project.PROJECT. If the module, the object or the attribute cannot
// be read, the answer is false, so the project is replaced without a question. The path is empty
// when Python holds no string there.
bool project_changed(std::string& path) {
    PyObject* module = PyImport_ImportModule("_project");
    PyObject* project = module ? PyObject_GetAttrString(module, "PROJECT") : nullptr;
    PyObject* changed = project ? PyObject_GetAttrString(project, "changed") : nullptr;
    PyObject* current = project ? PyObject_GetAttrString(project, "path") : nullptr;
    // PyObject_IsTrue answers -1 on an error, so comparing with 1 counts an error as unchanged.
    bool yes = changed && PyObject_IsTrue(changed) == 1;
    const char* p = current ? PyUnicode_AsUTF8(current) : nullptr;
    // Copied before the release below, because the UTF-8 buffer belongs to the Python string.
    path = p ? p : "";
    Py_XDECREF(current);
    Py_XDECREF(changed);
    Py_XDECREF(project);
    Py_XDECREF(module);
    PyErr_Clear();
    return yes;
}

// FL's save before the open: the writer's bytes in place.
void save_in_place(const std::string& path) {
    PyObject* module = PyImport_ImportModule("_flp");
    PyObject* result = module ? PyObject_CallMethod(module, "writer_output", "si", path.c_str(), 1) : nullptr;
    const char* script = nullptr;
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (result && PyArg_ParseTuple(result, "sy#", &script, &data, &size))
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(data, size);
    Py_XDECREF(result);
    Py_XDECREF(module);
    PyErr_Clear();
}

}  // namespace

// While a modal window is open the main loop stands still, so this pump does its work on the main
// thread: the window's own work if there is any, then the messages, timers and requested
// callbacks. The host is held by reference and must outlive the pump.
void pump_modal_loops_with(Host& host, std::function<void()> window_work) {
    sim_set_modal_pump([&host, window_work] {
        if (window_work) window_work();
        run_main_thread_callbacks(host);
        // Without this, a stop asked for while a question is open would wait until somebody
        // answers it.
        if (host.quit.load()) sim_end_modal_loops();
    });
}

// Needs Python running. Creates the main window, sets a pump without window work, and adds
// host_show_window and an empty closed_windows list to _project. If one of the objects cannot be
// made, neither attribute is added and the error is cleared.
void connect_modal_windows(Host& host) {
    sim_main_window();
    pump_modal_loops_with(host, nullptr);
    PyObject* module = PyImport_ImportModule("_project");
    PyObject* fn = PyCFunction_New(&SHOW_WINDOW, nullptr);
    PyObject* closed = PyList_New(0);
    if (module && fn && closed) {
        PyObject_SetAttrString(module, "host_show_window", fn);
        PyObject_SetAttrString(module, "closed_windows", closed);
    }
    // PyObject_SetAttrString takes its own reference, so the ones made here are released whether
    // or not they were stored.
    Py_XDECREF(closed);
    Py_XDECREF(fn);
    Py_XDECREF(module);
    PyErr_Clear();
}

void show_requested_windows() {
    for (;;) {
        WindowRequest r;
        {
            // The lock covers just taking the request out. Python can then queue another window
            // while this one is open, and the next pass of the loop shows it; holding the lock
            // through the modal loop would block that caller.
            std::lock_guard<std::mutex> lock(modal().mutex);
            if (modal().requested.empty()) return;
            r = modal().requested.front();
            modal().requested.pop_front();
        }
        int id = run_requested(r);
        std::fprintf(stderr, "plivetfl-host: window '%s' closed with %d\n", r.title.c_str(), id);
        record_closed(r.title, id);
    }
}

// An unchanged project may be replaced without a question. Otherwise this blocks in the modal loop
// until the user answers, while the pump keeps serving the plug-in.
bool may_replace_project() {
    std::string path;
    if (!project_changed(path)) return true;
    std::string name = path.empty() ? "untitled.flp" : file_name(path);
    int answer = sim_message_box("FL Studio", "Save changes to " + name + "?",
                                 {{"&Yes", ID_YES}, {"&No", ID_NO}, {"Cancel", ID_CANCEL}});
    std::fprintf(stderr, "plivetfl-host: save changes to %s? %s\n", name.c_str(),
                 answer == ID_YES ? "yes" : answer == ID_NO ? "no" : "cancel");
    if (answer == ID_YES && !path.empty()) save_in_place(path);
    // Yes and No both let the new project open; any other id keeps the current one.
    return answer == ID_YES || answer == ID_NO;
}
