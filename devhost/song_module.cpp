// The Python module "_devhost_audio": how the project model publishes what
// the render plays, and reads the play head and the peak meters back.
#include <Python.h>

#include <algorithm>
#include <functional>

#include "devhost/song_render.h"

namespace {

// Calls `each` on every item of a sequence; false with Python's error set.
template <typename Fn>
bool each_item(PyObject* list, const char* what, Fn each) {
    // Returns a new reference, or null with a TypeError carrying `what`. The items handed to
    // `each` are borrowed from it, so a callback must copy what it wants to keep. A callback that
    // returns false must have set a Python error, because the callers report failure by returning
    // null.
    PyObject* seq = PySequence_Fast(list, what);
    if (!seq) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq); ++i) ok = each(PySequence_Fast_GET_ITEM(seq, i));
    Py_DECREF(seq);
    return ok;
}

bool read_points(PyObject* list, std::vector<std::pair<double, double>>& out) {
    return each_item(list, "points must be a sequence", [&](PyObject* item) {
        double x = 0, y = 0;
        if (!PyArg_ParseTuple(item, "dd", &x, &y)) return false;
        out.emplace_back(x, y);
        return true;
    });
}

bool read_doubles(PyObject* list, std::vector<double>& out) {
    return each_item(list, "values must be a sequence", [&](PyObject* item) {
        double v = PyFloat_AsDouble(item);
        // -1.0 is both a valid value and the error result, so only a pending exception tells them
        // apart.
        if (v == -1.0 && PyErr_Occurred()) return false;
        out.push_back(v);
        return true;
    });
}

// (value, lo, hi, law, labels, floor, [label values])
bool read_param(PyObject* item, SongParam& p) {
    PyObject* values = nullptr;
    // The "p" format writes an int, so it cannot be parsed straight into the bool field.
    int floor = 0;
    if (!PyArg_ParseTuple(item, "dddiipO", &p.value, &p.lo, &p.hi, &p.law, &p.labels, &floor, &values)) return false;
    p.floor = floor != 0;
    return read_doubles(values, p.label_values);
}

// (slot, kind, [params])
bool read_effect(PyObject* item, SongEffect& fx) {
    PyObject* params = nullptr;
    if (!PyArg_ParseTuple(item, "iiO", &fx.slot, &fx.kind, &params)) return false;
    if (fx.slot < 0 || fx.slot >= SONG_SLOTS) {
        PyErr_SetString(PyExc_ValueError, "mixer slot out of range");
        return false;
    }
    return each_item(params, "params must be a sequence", [&](PyObject* p) {
        // The parameter is added first and filled in place. If reading fails, a half-filled entry
        // stays in the list, which is harmless because py_set_mix then drops the whole mix.
        fx.params.emplace_back();
        return read_param(p, fx.params.back());
    });
}

// (index, gain, pan, sep, [(target, level)], [effects])
bool read_insert(PyObject* item, SongInsert& in) {
    PyObject *routes = nullptr, *effects = nullptr;
    // The format letters must match the field types exactly, "f" for a float and "d" for a double,
    // since PyArg_ParseTuple writes through untyped pointers.
    if (!PyArg_ParseTuple(item, "ifddOO", &in.index, &in.gain, &in.pan, &in.sep, &routes, &effects)) return false;
    if (in.index < 0 || in.index >= SONG_INSERTS) {
        PyErr_SetString(PyExc_ValueError, "mixer insert out of range");
        return false;
    }
    bool ok = each_item(routes, "routes must be a sequence", [&](PyObject* r) {
        SongRoute route;
        if (!PyArg_ParseTuple(r, "if", &route.target, &route.level)) return false;
        in.routes.push_back(route);
        return true;
    });
    ok = ok && each_item(effects, "effects must be a sequence", [&](PyObject* e) {
        in.effects.emplace_back();
        return read_effect(e, in.effects.back());
    });
    // Puts the effects in slot order whatever order Python listed them in. Two effects with the
    // same slot may end up either way round.
    std::sort(in.effects.begin(), in.effects.end(), [](const SongEffect& a, const SongEffect& b) { return a.slot < b.slot; });
    return ok;
}

// (key, insert, start_tick, end_tick, offset_s, rate, gain_l, gain_r, fade_s)
bool read_voice(PyObject* item, SongVoice& v) {
    const char* key = nullptr;
    if (!PyArg_ParseTuple(item, "siddddffd", &key, &v.insert, &v.start_tick, &v.end_tick, &v.offset_s, &v.rate,
                          &v.gain_l, &v.gain_r, &v.fade_s))
        return false;
    // The sample has to be published with set_sample before a mix names it. An unknown key fails
    // the whole set_mix call.
    v.sample = song_sample(key);
    if (!v.sample) {
        PyErr_Format(PyExc_ValueError, "no sample published for %s", key);
        return false;
    }
    // Unlike read_insert, which raises an error, a voice with an insert out of range is sent to
    // insert 0.
    if (v.insert < 0 || v.insert >= SONG_INSERTS) v.insert = 0;
    return true;
}

PyObject* py_set_sample(PyObject*, PyObject* args) {
    const char* key = nullptr;
    Py_buffer data;
    double rate = 44100;
    if (!PyArg_ParseTuple(args, "sy*d", &key, &data, &rate)) return nullptr;
    // Bytes beyond the last whole float are dropped: 10 bytes give 2 floats.
    std::vector<float> frames(size_t(data.len) / sizeof(float));
    // Copied as bytes because a Python buffer need not be aligned for floats. The copy also lets
    // the buffer be released before the samples are handed on.
    std::copy_n(static_cast<const char*>(data.buf), frames.size() * sizeof(float),
                reinterpret_cast<char*>(frames.data()));
    PyBuffer_Release(&data);
    song_set_sample(key, std::move(frames), rate);
    Py_RETURN_NONE;
}

bool read_voices(PyObject* voices, std::vector<SongVoice>& out) {
    return each_item(voices, "voices must be a sequence", [&](PyObject* v) {
        out.emplace_back();
        return read_voice(v, out.back());
    });
}

// set_mix(voices, inserts, automation, tempo, tempo_points, end_ticks, bridge_slot[, loop_voices, loop_ticks])
PyObject* py_drop_sample(PyObject*, PyObject* args) {
    const char* key = nullptr;
    if (!PyArg_ParseTuple(args, "s", &key)) return nullptr;
    song_drop_sample(key);
    Py_RETURN_NONE;
}

// Builds a complete mix on the side and publishes it as the last step, so an error anywhere leaves
// this call without effect on what was published before. After the first failure the `ok &&` chain
// skips further reading, which keeps the original Python error.
PyObject* py_set_mix(PyObject*, PyObject* args) {
    PyObject *voices = nullptr, *inserts = nullptr, *automation = nullptr, *tempo_points = nullptr;
    // Stays null when the optional arguments are left out.
    PyObject* loop_voices = nullptr;
    double tempo = 140, end_ticks = 0, loop_ticks = 0;
    auto mix = std::make_shared<SongMix>();
    if (!PyArg_ParseTuple(args, "OOOdOdi|Od", &voices, &inserts, &automation, &tempo, &tempo_points, &end_ticks,
                          &mix->bridge_slot, &loop_voices, &loop_ticks))
        return nullptr;
    std::vector<std::pair<double, double>> points;
    bool ok = read_voices(voices, mix->voices);
    ok = ok && each_item(inserts, "inserts must be a sequence", [&](PyObject* i) {
        mix->inserts.emplace_back();
        return read_insert(i, mix->inserts.back());
    });
    ok = ok && each_item(automation, "automation must be a sequence", [&](PyObject* a) {
        SongAutomation au;
        PyObject* list = nullptr;
        if (!PyArg_ParseTuple(a, "iiiO", &au.insert, &au.slot, &au.param, &list) || !read_points(list, au.points))
            return false;
        mix->automation.push_back(std::move(au));
        return true;
    });
    ok = ok && read_points(tempo_points, points);
    // The loop is a second mix with its own voices and length. It takes copies of the inserts, so
    // it must come after they are read, and it runs at the plain tempo without tempo points. If
    // reading has already failed, this works on partial data that the check below discards.
    if (loop_voices && loop_ticks > 0) {
        mix->loop = std::make_shared<SongMix>();
        ok = ok && read_voices(loop_voices, mix->loop->voices);
        mix->loop->inserts = mix->inserts;
        mix->loop->tempo = song_tempo(tempo, {}, loop_ticks);
        mix->loop->end_ticks = loop_ticks;
        mix->loop->bridge_slot = mix->bridge_slot;
    }
    if (!ok) return nullptr;
    mix->tempo = song_tempo(tempo, std::move(points), end_ticks);
    mix->end_ticks = end_ticks;
    // Hands the mix over, so it must be complete by now and cannot be used afterwards.
    song_publish(std::move(mix));
    Py_RETURN_NONE;
}

PyObject* py_set_transport(PyObject*, PyObject* args) {
    int playing = 0, song_mode = 0;
    double ticks = 0;
    if (!PyArg_ParseTuple(args, "ppd", &playing, &song_mode, &ticks)) return nullptr;
    song_set_transport(playing != 0, song_mode != 0, ticks);
    Py_RETURN_NONE;
}

PyObject* py_position(PyObject*, PyObject*) { return PyFloat_FromDouble(song_position_ticks()); }

PyObject* py_take_peaks(PyObject*, PyObject* args) {
    int insert = 0;
    if (!PyArg_ParseTuple(args, "i", &insert)) return nullptr;
    // Zeros are what Python gets if the call leaves these unset.
    float l = 0, r = 0;
    song_take_peaks(insert, l, r);
    return Py_BuildValue("(ff)", l, r);
}

// tempo_seconds(tempo, [(tick, bpm)], [ticks]) -> [seconds]: the render's own tempo map.
PyObject* py_tempo_seconds(PyObject*, PyObject* args) {
    PyObject *points = nullptr, *ticks = nullptr;
    double tempo = 140;
    if (!PyArg_ParseTuple(args, "dOO", &tempo, &points, &ticks)) return nullptr;
    std::vector<std::pair<double, double>> p;
    std::vector<double> t;
    if (!read_points(points, p) || !read_doubles(ticks, t)) return nullptr;
    // The map is built up to the latest tick asked for. The ticks may come in any order, and an
    // empty list ends at 0 because there is no maximum to read.
    double end = t.empty() ? 0 : *std::max_element(t.begin(), t.end());
    SongTempo map = song_tempo(tempo, std::move(p), end);
    PyObject* out = PyList_New(Py_ssize_t(t.size()));
    // PyList_SET_ITEM takes over the new float's reference, so nothing is released here.
    for (size_t i = 0; i < t.size(); ++i) PyList_SET_ITEM(out, Py_ssize_t(i), PyFloat_FromDouble(map.seconds_at(t[i])));
    return out;
}

PyMethodDef song_methods[] = {
    {"set_sample", py_set_sample, METH_VARARGS, "(key, float32 stereo bytes, rate): a sample to play."},
    {"drop_sample", py_drop_sample, METH_VARARGS, "(key): a sample nothing will play again; what plays it keeps it."},
    {"set_mix", py_set_mix, METH_VARARGS,
     "(voices, inserts, automation, tempo, tempo_points, end_ticks, bridge_slot[, loop_voices, loop_ticks]): "
     "what the render plays in song mode, and in pattern mode."},
    {"set_transport", py_set_transport, METH_VARARGS, "(playing, song_mode, ticks)."},
    {"position", py_position, METH_NOARGS, "The play head in ticks, where the render is."},
    {"take_peaks", py_take_peaks, METH_VARARGS, "(insert): (left, right) peak since the last read."},
    {"tempo_seconds", py_tempo_seconds, METH_VARARGS, "(tempo, points, ticks): the seconds at each tick."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says the module keeps its state in globals, so it does not support separate copies in
// sub-interpreters.
PyModuleDef song_module = {PyModuleDef_HEAD_INIT, "_devhost_audio", nullptr, -1, song_methods,
                           nullptr, nullptr, nullptr, nullptr};

PyObject* init_song_module() {
    PyObject* m = PyModule_Create(&song_module);
    if (m) PyModule_AddStringConstant(m, "SERUM2_BUNDLE", PLIVETFL_SERUM2_BUNDLE);
    return m;
}

}  // namespace

// Has to run before Py_Initialize, since the table of built-in modules is read at start-up.
void register_song_module() { PyImport_AppendInittab("_devhost_audio", init_song_module); }

void fl_wait_without_python(const std::function<void()>& wait) {
    // A thread that does not hold the interpreter has nothing to give up, and PyEval_SaveThread
    // would abort the process there.
    if (!Py_IsInitialized() || !PyGILState_Check()) return wait();
    // Lets other Python threads run during the wait. `wait` must therefore not touch Python
    // objects, and it must return normally so that the restore below is reached.
    PyThreadState* saved = PyEval_SaveThread();
    wait();
    PyEval_RestoreThread(saved);
}

void fl_idle_from_python() {
    // Only while this thread holds the interpreter (FL's main thread between jobs).
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    // After the first successful import this is just a lookup in sys.modules.
    PyObject* idle = PyImport_ImportModule("_idle");
    PyObject* done = idle ? PyObject_CallMethod(idle, "idle", nullptr) : nullptr;
    // Covers a failed import as well as a failed call. Idling is optional, and an exception left
    // pending would surface later in unrelated Python code.
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(idle);
}
