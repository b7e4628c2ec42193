#include "devhost/song_render.h"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

namespace {

struct SongTransport {
    bool playing = false;
    bool song_mode = false;
    double ticks = 0;   // the song position at base_frame
    double tempo = 140;
    bool rebase = true; // the next block takes its frame as the base
    uint64_t base_frame = 0;
};

struct SongState {
    std::mutex mutex;  // short holds only: publishing and taking a snapshot
    std::map<std::string, std::shared_ptr<const SongSample>> samples;
    std::shared_ptr<const SongMix> mix = std::make_shared<SongMix>();
    SongTransport transport;
};

SongState& song() {
    static SongState state;
    return state;
}

std::atomic<float> peak_l[SONG_INSERTS], peak_r[SONG_INSERTS];

void raise_peak(std::atomic<float>& peak, float value) {
    float old = peak.load(std::memory_order_relaxed);
    while (value > old && !peak.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
}

// Adds the part of a clip that falls in this block to its insert's bus.
void mix_clip(const SongClip& clip, double ticks0, double ticks_per_frame, double tempo, float* l,
              float* r, uint32_t frames) {
    const SongSample& s = *clip.sample;
    const size_t count = s.frames.size() / 2;
    const double seconds_per_tick = 60.0 / tempo / SONG_PPQ;
    for (uint32_t i = 0; i < frames; ++i) {
        double t = ticks0 + ticks_per_frame * i;
        if (t < clip.pos || t >= clip.pos + clip.length) continue;
        double at = (t - clip.pos + clip.offset) * seconds_per_tick * s.rate;
        size_t k = static_cast<size_t>(at);
        if (k >= count) continue;
        l[i] += s.frames[2 * k];
        r[i] += s.frames[2 * k + 1];
    }
}

}  // namespace

void song_set_sample(const std::string& key, std::vector<float> frames, double rate) {
    auto sample = std::make_shared<SongSample>();
    sample->frames = std::move(frames);
    sample->rate = rate > 0 ? rate : 44100;
    std::lock_guard<std::mutex> lock(song().mutex);
    song().samples[key] = std::move(sample);
}

bool song_set_mix(std::vector<SongClip> clips, std::vector<SongInsert> inserts,
                  const std::vector<std::string>& clip_keys, std::string& error) {
    std::lock_guard<std::mutex> lock(song().mutex);
    for (size_t i = 0; i < clips.size(); ++i) {
        auto it = song().samples.find(clip_keys[i]);
        if (it == song().samples.end()) {
            error = "no sample published for " + clip_keys[i];
            return false;
        }
        clips[i].sample = it->second;
    }
    for (const SongInsert& insert : inserts)
        if (insert.index < 0 || insert.index >= SONG_INSERTS) {
            error = "mixer insert out of range";
            return false;
        }
    auto mix = std::make_shared<SongMix>();
    mix->clips = std::move(clips);
    mix->inserts = std::move(inserts);
    song().mix = std::move(mix);
    return true;
}

void song_set_transport(bool playing, bool song_mode, double ticks, double tempo) {
    std::lock_guard<std::mutex> lock(song().mutex);
    SongTransport& t = song().transport;
    t.playing = playing;
    t.song_mode = song_mode;
    t.ticks = ticks;
    t.tempo = tempo > 0 ? tempo : 140;
    t.rebase = true;
}

bool song_render_block(uint64_t frame, double sample_rate, float* left, float* right, uint32_t frames) {
    std::shared_ptr<const SongMix> mix;
    SongTransport t;
    {
        std::lock_guard<std::mutex> lock(song().mutex);
        SongTransport& live = song().transport;
        if (live.rebase) {
            live.base_frame = frame;
            live.rebase = false;
        }
        t = live;
        mix = song().mix;
    }
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    if (!t.playing) return false;
    if (!t.song_mode) return true;  // pattern mode: patterns are not rendered
    const double ticks_per_frame = t.tempo / 60.0 * SONG_PPQ / sample_rate;
    const double ticks0 = t.ticks + double(frame - t.base_frame) * ticks_per_frame;
    static thread_local std::vector<float> bus_l, bus_r;
    bus_l.assign(size_t(SONG_INSERTS) * frames, 0.0f);
    bus_r.assign(size_t(SONG_INSERTS) * frames, 0.0f);
    for (const SongClip& clip : mix->clips)
        mix_clip(clip, ticks0, ticks_per_frame, t.tempo, &bus_l[size_t(clip.insert) * frames],
                 &bus_r[size_t(clip.insert) * frames], frames);
    for (const SongInsert& insert : mix->inserts) {
        float* l = &bus_l[size_t(insert.index) * frames];
        float* r = &bus_r[size_t(insert.index) * frames];
        float pl = 0, pr = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            pl = std::max(pl, std::fabs(l[i] * insert.gain));
            pr = std::max(pr, std::fabs(r[i] * insert.gain));
        }
        raise_peak(peak_l[insert.index], pl);
        raise_peak(peak_r[insert.index], pr);
        if (insert.index == 0) {
            std::copy(l, l + frames, left);
            std::copy(r, r + frames, right);
            continue;
        }
        for (const SongRoute& route : insert.routes) {
            if (route.target < 0 || route.target >= SONG_INSERTS) continue;
            float g = insert.gain * route.level;
            float* tl = &bus_l[size_t(route.target) * frames];
            float* tr = &bus_r[size_t(route.target) * frames];
            for (uint32_t i = 0; i < frames; ++i) {
                tl[i] += l[i] * g;
                tr[i] += r[i] * g;
            }
        }
    }
    return true;
}

void song_take_peaks(int insert, float& left, float& right) {
    if (insert < 0 || insert >= SONG_INSERTS) {
        left = right = 0;
        return;
    }
    left = peak_l[insert].exchange(0.0f);
    right = peak_r[insert].exchange(0.0f);
}

// --- the Python module ----------------------------------------------------

namespace {

PyObject* py_set_sample(PyObject*, PyObject* args) {
    const char* key = nullptr;
    Py_buffer data;
    double rate = 44100;
    if (!PyArg_ParseTuple(args, "sy*d", &key, &data, &rate)) return nullptr;
    std::vector<float> frames(size_t(data.len) / sizeof(float));
    std::copy_n(static_cast<const char*>(data.buf), frames.size() * sizeof(float),
                reinterpret_cast<char*>(frames.data()));
    PyBuffer_Release(&data);
    song_set_sample(key, std::move(frames), rate);
    Py_RETURN_NONE;
}

bool read_routes(PyObject* list, std::vector<SongRoute>& out) {
    PyObject* seq = PySequence_Fast(list, "routes must be a sequence");
    if (!seq) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        SongRoute route;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, i), "if", &route.target, &route.level)) {
            Py_DECREF(seq);
            return false;
        }
        out.push_back(route);
    }
    Py_DECREF(seq);
    return true;
}

// set_mix([(key, pos, length, offset, insert)], [(index, gain, [(target, level)])])
PyObject* py_set_mix(PyObject*, PyObject* args) {
    PyObject *clip_list = nullptr, *insert_list = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &clip_list, &insert_list)) return nullptr;
    std::vector<SongClip> clips;
    std::vector<std::string> keys;
    PyObject* seq = PySequence_Fast(clip_list, "clips must be a sequence");
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        const char* key = nullptr;
        SongClip clip;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, i), "sdddi", &key, &clip.pos, &clip.length,
                              &clip.offset, &clip.insert)) {
            Py_DECREF(seq);
            return nullptr;
        }
        if (clip.insert < 0 || clip.insert >= SONG_INSERTS) clip.insert = 0;
        keys.push_back(key);
        clips.push_back(clip);
    }
    Py_DECREF(seq);
    std::vector<SongInsert> inserts;
    seq = PySequence_Fast(insert_list, "inserts must be a sequence");
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        SongInsert insert;
        PyObject* routes = nullptr;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, i), "ifO", &insert.index, &insert.gain, &routes) ||
            !read_routes(routes, insert.routes)) {
            Py_DECREF(seq);
            return nullptr;
        }
        inserts.push_back(std::move(insert));
    }
    Py_DECREF(seq);
    std::string error;
    if (!song_set_mix(std::move(clips), std::move(inserts), keys, error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* py_set_transport(PyObject*, PyObject* args) {
    int playing = 0, song_mode = 0;
    double ticks = 0, tempo = 140;
    if (!PyArg_ParseTuple(args, "ppdd", &playing, &song_mode, &ticks, &tempo)) return nullptr;
    song_set_transport(playing != 0, song_mode != 0, ticks, tempo);
    Py_RETURN_NONE;
}

PyObject* py_take_peaks(PyObject*, PyObject* args) {
    int insert = 0;
    if (!PyArg_ParseTuple(args, "i", &insert)) return nullptr;
    float l = 0, r = 0;
    song_take_peaks(insert, l, r);
    return Py_BuildValue("(ff)", l, r);
}

PyMethodDef song_methods[] = {
    {"set_sample", py_set_sample, METH_VARARGS, "(key, float32 stereo bytes, rate): a sample to play."},
    {"set_mix", py_set_mix, METH_VARARGS, "(clips, inserts): what the audio thread plays."},
    {"set_transport", py_set_transport, METH_VARARGS, "(playing, song_mode, ticks, tempo)."},
    {"take_peaks", py_take_peaks, METH_VARARGS, "(insert): (left, right) peak since the last read."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef song_module = {PyModuleDef_HEAD_INIT, "_devhost_audio", nullptr, -1, song_methods,
                           nullptr, nullptr, nullptr, nullptr};

PyObject* init_song_module() { return PyModule_Create(&song_module); }

}  // namespace

void register_song_module() { PyImport_AppendInittab("_devhost_audio", init_song_module); }

void fl_idle_from_python() {
    // Only while this thread holds the interpreter (FL's main thread between jobs).
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    PyObject* idle = PyImport_ImportModule("_idle");
    PyObject* done = idle ? PyObject_CallMethod(idle, "idle", nullptr) : nullptr;
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(idle);
}
