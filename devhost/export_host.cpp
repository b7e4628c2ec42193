// What FL's export reads from the development host: the model's export
// script and song length, the host's audio source, the instances' render
// mode through CLAP's render extension, and an MP3 encoder (LAME).
#include <Python.h>
#include <lame/lame.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "devhost/engine/engine_image.h"
#include "devhost/host.h"
#include "devhost/song_render.h"

namespace {

constexpr double PPQ = 96.0, BEATS_PER_BAR = 4.0;
constexpr int MP3_KBPS = 192;

PyObject* model_project() {
    PyObject* module = PyImport_ImportModule("_project");
    PyObject* project = module ? PyObject_GetAttrString(module, "PROJECT") : nullptr;
    Py_XDECREF(module);
    return project;
}

std::string text_item(PyObject* dict, const char* key, const std::string& otherwise) {
    PyObject* v = dict ? PyDict_GetItemString(dict, key) : nullptr;
    const char* s = v && PyUnicode_Check(v) ? PyUnicode_AsUTF8(v) : nullptr;
    return s ? s : otherwise;
}

// _project.PROJECT.export_script: {"save_dialog": ..., "other_title": ..., "enters_ignored": n, "empty_file": bool}.
EngineExportScript model_script() {
    EngineExportScript s;
    PyObject* project = model_project();
    PyObject* dict = project ? PyObject_GetAttrString(project, "export_script") : nullptr;
    if (dict && PyDict_Check(dict)) {
        s.save_dialog = text_item(dict, "save_dialog", s.save_dialog);
        s.other_title = text_item(dict, "other_title", s.other_title);
        PyObject* n = PyDict_GetItemString(dict, "enters_ignored");
        if (n && PyLong_Check(n)) s.enters_ignored = static_cast<int>(PyLong_AsLong(n));
        PyObject* empty = PyDict_GetItemString(dict, "empty_file");
        s.empty_file = empty && PyObject_IsTrue(empty) == 1;
        PyObject* raise = PyDict_GetItemString(dict, "raise_error");
        s.raise_error = raise && PyObject_IsTrue(raise) == 1;
    }
    Py_XDECREF(dict);
    Py_XDECREF(project);
    PyErr_Clear();
    return s;
}

// The song's length as FL renders it: to the end of its last clip, at least one bar, in
// seconds along the tempo map.
double song_seconds() {
    PyObject* project = model_project();
    PyObject* ticks = project ? PyObject_CallMethod(project, "song_length_ticks", nullptr) : nullptr;
    double t = ticks ? PyFloat_AsDouble(ticks) : 0.0;
    Py_XDECREF(ticks);
    Py_XDECREF(project);
    PyErr_Clear();
    // The mix published for the export's start knows the tempo map.
    PyObject* audio = PyImport_ImportModule("_audio");
    PyObject* synced = audio ? PyObject_CallMethod(audio, "sync_now", nullptr) : nullptr;
    Py_XDECREF(synced);
    Py_XDECREF(audio);
    PyErr_Clear();
    std::shared_ptr<const SongMix> mix = song_mix();
    return std::max(mix->tempo.seconds_at(std::max(t, 0.0)), mix->tempo.seconds_at(BEATS_PER_BAR * PPQ));
}

bool write_mp3(const std::string& path, const std::vector<float>& left, const std::vector<float>& right, int rate) {
    lame_global_flags* lame = lame_init();
    if (!lame) return false;
    lame_set_in_samplerate(lame, rate);
    lame_set_num_channels(lame, 2);
    lame_set_brate(lame, MP3_KBPS);
    lame_set_quality(lame, 5);
    bool ok = lame_init_params(lame) >= 0;
    std::FILE* out = ok ? std::fopen(path.c_str(), "wb") : nullptr;
    auto frames = static_cast<int>(std::min(left.size(), right.size()));
    std::vector<unsigned char> buffer(static_cast<size_t>(1.25 * frames + 7200));
    if (out) {
        int n = lame_encode_buffer_ieee_float(lame, left.data(), right.data(), frames, buffer.data(), static_cast<int>(buffer.size()));
        ok = n >= 0 && std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
        n = lame_encode_flush(lame, buffer.data(), static_cast<int>(buffer.size()));
        ok = ok && n >= 0 && std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
        ok = std::fclose(out) == 0 && ok;
    }
    lame_close(lame);
    return ok && out;
}

}  // namespace

void connect_export(Host& host) {
    EngineExportHooks h;
    h.script = model_script;
    h.song_seconds = song_seconds;
    bool tone = host.options.tone;
    double rate = host.options.sample_rate;
    // FL's export renders the song from its start with a play head of its
    // own: the live one and its effects' tails are left alone.
    auto renderer = std::make_shared<SongRenderer>();
    h.source = [tone, rate, renderer](uint64_t first, uint64_t frames, float* l, float* r) {
        if (first == 0) *renderer = SongRenderer();
        std::shared_ptr<const SongMix> mix = song_mix();
        constexpr uint64_t BLOCK = 512;
        for (uint64_t done = 0; done < frames; done += BLOCK) {
            auto n = static_cast<uint32_t>(std::min(BLOCK, frames - done));
            song_render(*mix, *renderer, rate, l + done, r + done, n, false, false);
        }
        if (tone)
            for (uint64_t i = 0; i < frames; ++i) {
                auto v = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 440.0 * double(first + i) / rate));
                l[i] += v;
                r[i] += v;
            }
    };
    h.set_offline = [&host](bool offline) {
        for (auto& inst : host.instances) {
            auto* render = static_cast<const clap_plugin_render_t*>(inst->plugin->get_extension(inst->plugin, CLAP_EXT_RENDER));
            if (render && render->set) render->set(inst->plugin, offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
        }
    };
    h.write_mp3 = write_mp3;
    engine_set_export_hooks(h);
}
