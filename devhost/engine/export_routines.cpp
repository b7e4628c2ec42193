// FL's audio export: the entry in FL 2025's or FL 2026's shape (its address
// kept in FL's data) calling the real export routine T, whose first 64 KiB
// hold the "Saving project" text and a load from FL's main object. T runs
// FL's modal export with FL's main window disabled: the save dialog with its
// file-name box, then the render window, which starts on Enter; the song is
// rendered offline for its length, paced over turns of FL's modal loop, into
// the file the dialog named. Scripts make FL behave as it does when things
// go wrong: no dialog, another window, a box that drops the text, Enter
// ignored, an empty file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "devhost/engine/fl_exceptions.h"
#include "devhost/engine/sim_windows.h"
#include "engine/fl_call.h"

namespace {

constexpr uint32_t WM_KEYDOWN = 0x0100, WM_COMMAND = 0x0111;
constexpr uint16_t VK_RETURN = 0x0D, VK_ESCAPE = 0x1B;
constexpr int IDOK = 1, IDCANCEL = 2, FILE_NAME_BOX = 1148, START_BUTTON = 100;
// FL takes its time: it builds its dialog, prepares the render after Start and
// shows the finished render a moment, so a status poll sees every phase.
constexpr uint32_t NO_DIALOG_WAIT_MS = 25000, PREPARE_MS = 300, RENDER_TURN_MS = 60, FINISH_MS = 400;
constexpr int RENDER_TURNS = 8;  // the song takes this many paced turns at least
constexpr double SAMPLE_RATE = 44100.0;

struct ExportRun {
    EngineExportScript script;
    std::string path;
    bool dialog_done = false, cancelled = false, started = false, raise_error = false;
    int enters = 0;
    uint64_t box = 0;
};

EngineExportHooks& hooks() {
    static EngineExportHooks h;
    return h;
}

EngineExportCalls& calls() {
    static EngineExportCalls c;
    return c;
}

uint32_t now_ms() { return hooks().clock ? hooks().clock() : engine_steady_ms(); }

void wait_modal(uint64_t window, const std::function<bool()>& done) { sim_run_modal(window, done); }

// FL busy with no window of its own showing, its loop turning.
void busy_for(uint32_t ms) {
    uint32_t since = now_ms();
    uint64_t idle = sim_window_create({"TFruityIdle", "", 0, sim_main_window(), 0, false, false, true});
    wait_modal(idle, [&] { return now_ms() - since > ms; });
    sim_window_destroy(idle);
}

// The save dialog; false when it was cancelled.
bool run_save_dialog(ExportRun& run) {
    uint64_t main = sim_main_window();
    auto handler = [&run](uint64_t, const SimMessage& m) {
        bool ok = (m.message == WM_COMMAND && (m.wparam & 0xFFFF) == IDOK) || (m.message == WM_KEYDOWN && m.wparam == VK_RETURN);
        bool cancel = (m.message == WM_COMMAND && (m.wparam & 0xFFFF) == IDCANCEL) || (m.message == WM_KEYDOWN && m.wparam == VK_ESCAPE);
        if (ok) run.path = sim_window_text(run.box);
        if (ok || cancel) {
            run.dialog_done = true;
            run.cancelled = cancel || run.path.empty();
        }
    };
    uint64_t dialog = sim_window_create({"#32770", "Save As", 0, main, 0, true, true, true}, handler);
    bool keeps = run.script.save_dialog != "drops";
    if (run.script.save_dialog == "sink") {
        uint64_t sink = sim_window_create({"FloatNotifySink", "", dialog, 0, 0, true, true, true});
        uint64_t combo = sim_window_create({"ComboBox", "", sink, 0, 0, true, true, true});
        run.box = sim_window_create({"Edit", "", combo, 0, 0, true, true, keeps});
    } else {
        uint64_t combo = sim_window_create({"ComboBoxEx32", "", dialog, 0, FILE_NAME_BOX, true, true, true});
        uint64_t inner = sim_window_create({"ComboBox", "", combo, 0, 0, true, true, true});
        run.box = sim_window_create({"Edit", "", inner, 0, 0, true, true, keeps});
    }
    sim_window_create({"Button", "&Save", dialog, 0, IDOK, true, true, true});
    sim_window_create({"Button", "Cancel", dialog, 0, IDCANCEL, true, true, true});
    sim_window_set_focus(run.box);
    wait_modal(dialog, [&] { return run.dialog_done; });
    sim_window_destroy(dialog);
    return !run.cancelled;
}

bool write_file(const ExportRun& run, const std::vector<float>& left, const std::vector<float>& right) {
    if (run.script.empty_file) {
        std::ofstream(run.path, std::ios::binary | std::ios::trunc);
        return true;
    }
    std::string ext = run.path.size() > 4 ? run.path.substr(run.path.size() - 4) : "";
    bool mp3 = ext == ".mp3" || ext == ".MP3";
    if (mp3) return hooks().write_mp3 && hooks().write_mp3(run.path, left, right, static_cast<int>(SAMPLE_RATE));
    return engine_write_wav16(run.path, left, right, static_cast<int>(SAMPLE_RATE));
}

[[noreturn]] void raise_export_error() {
    static FlExceptionObject error;
    static const char16_t* text = make_fl_text(u"Error while rendering: the output could not be written");
    error.class_table = engine_image_address("export.error_class");
    error.message = text;
    uintptr_t at = engine_image_address("export.routine");
    raise_fl_exception(at, &error);
}

// The render window: Start on Enter, after the ones the script ignores.
bool run_render_window(ExportRun& run) {
    uint64_t main = sim_main_window();
    auto handler = [&run](uint64_t, const SimMessage& m) {
        bool enter = m.message == WM_KEYDOWN && m.wparam == VK_RETURN;
        bool click = m.message == WM_COMMAND && (m.wparam & 0xFFFF) == START_BUTTON;
        if (m.message == WM_KEYDOWN && m.wparam == VK_ESCAPE) run.cancelled = true;
        if (!enter && !click) return;
        calls().enter_times.push_back(now_ms());
        if (enter && run.enters++ < run.script.enters_ignored) return;
        run.started = true;
    };
    uint64_t window = sim_window_create({"TWAVRenderForm", "Rendering", 0, main, 0, true, true, true}, handler);
    uint64_t start = sim_window_create({"TButton", "Start", window, 0, START_BUTTON, true, true, true});
    sim_window_set_focus(start);
    wait_modal(window, [&] { return run.started || run.cancelled; });
    if (!run.started) {
        sim_window_destroy(window);
        return false;
    }
    busy_for(PREPARE_MS);
    // Rendering, paced: FL's loop keeps turning while the blocks are made.
    double seconds = hooks().song_seconds ? hooks().song_seconds() : 2.0;
    auto frames = static_cast<uint64_t>(std::llround(seconds * SAMPLE_RATE));
    std::vector<float> left(frames), right(frames);
    if (hooks().set_offline) hooks().set_offline(true);
    uint64_t done = 0, per_turn = frames / RENDER_TURNS + 1;
    uint32_t last = now_ms();
    bool& raise_now = run.raise_error;
    wait_modal(window, [&] {
        if (run.script.raise_error && done >= frames / 2) return raise_now = true;
        if (now_ms() - last < RENDER_TURN_MS) return false;
        last = now_ms();
        uint64_t n = std::min(per_turn, frames - done);
        if (hooks().source) hooks().source(done, n, left.data() + done, right.data() + done);
        done += n;
        ++calls().render_turns;
        return done >= frames;
    });
    if (hooks().set_offline) hooks().set_offline(false);
    if (raise_now) {
        // FL's own cleanup runs; its error goes up once the routine's own objects are gone.
        sim_window_destroy(window);
        sim_window_set_enabled(sim_main_window(), true);
        return false;
    }
    bool written = write_file(run, left, right);
    // FL shows the finished render a moment before it closes the window.
    uint32_t since = now_ms();
    wait_modal(window, [&] { return now_ms() - since > FINISH_MS; });
    sim_window_destroy(window);
    return written;
}

uint8_t run_export(void* main, int32_t format, bool& raise_error);

// FL's export routine T: (FL's main object, 0, format[, 0]).
FL_CALL uint8_t export_routine(void* main, int64_t, int32_t format, int32_t) {
    bool raise_error = false;
    uint8_t r = run_export(main, format, raise_error);
    if (raise_error) raise_export_error();
    return r;
}

uint8_t run_export(void* main, int32_t format, bool& raise_error) {
    EngineExportCalls& c = calls();
    ++c.runs;
    c.last_format = format;
    c.main_object_ok = main == reinterpret_cast<void*>(engine_image_address("export.main"));
    ExportRun run;
    if (hooks().script) run.script = hooks().script();
    if (run.script.save_dialog == "none") {
        busy_for(NO_DIALOG_WAIT_MS);
        return 0;
    }
    busy_for(PREPARE_MS);
    if (run.script.save_dialog == "other") {
        sim_message_box(run.script.other_title, "The audio device could not be opened.", {{"OK", IDOK}});
        return 0;
    }
    if (!run_save_dialog(run)) return 0;
    c.last_path = run.path;
    bool written = run_render_window(run);
    raise_error = run.raise_error;
    return written ? 1 : 0;
}

}  // namespace

void place_export_routines(ImageBuilder& b, const EngineImageOptions& options) {
    calls() = {};
    place_thunk(b, "export.routine.cpp", "", reinterpret_cast<const void*>(&export_routine));
    place_class(b, "export.main.class", "TFruityLoopsMainForm", {"export.routine.cpp"});
    place_class(b, "export.error_class", "EFLError", {});
    place(b, IMAGE_DATA, "export.main", "{abs64 export.main.class} 00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "export.main_cell", "{abs64 export.main}");
    place(b, IMAGE_DATA, "export.main_var", "{abs64 export.main_cell}");
    // T: its body, never run past the jump, names the save text and loads a field of FL's main object.
    place(b, IMAGE_CODE, "export.routine",
          "E9 {rel32 export.routine.cpp} 48 8D 15 {disp32 text.saving_project} 48 8B 81 88 09 00 00 C3");
    if (!options.omit.count("export.entry")) place_export_entry(b, "export.entry", engine_layout_2026(options), true);
}

void place_export_entry(ImageBuilder& b, const std::string& label, bool layout_2026, bool address_kept) {
    const std::string entry =
        layout_2026 ? "48 83 EC 28 48 8B 05 {disp32 export.main_var} 48 8B 08 33 C0 41 89 D1 45 89 C2 48 89 C2 45 89 C8"
                      "45 89 D1 E8 {rel32 export.routine} 48 83 C4 28 C3"
                    : "48 83 EC 28 48 8B 05 {disp32 export.main_var} 48 8B 08 33 C0 41 89 D0 48 89 C2"
                      "E8 {rel32 export.routine} 48 83 C4 28 C3";
    place(b, IMAGE_CODE, label, entry);
    if (address_kept) place(b, IMAGE_DATA, label + ".pointer", "{abs64 " + label + "}");
}

void engine_set_export_hooks(const EngineExportHooks& h) { hooks() = h; }
EngineExportHooks& engine_export_hooks() { return hooks(); }
EngineExportCalls engine_export_calls() { return calls(); }

bool engine_write_wav16(const std::string& path, const std::vector<float>& left, const std::vector<float>& right, int rate) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto frames = static_cast<uint32_t>(std::min(left.size(), right.size()));
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    put32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(2);
    put32(static_cast<uint32_t>(rate));
    put32(static_cast<uint32_t>(rate) * 4);
    put16(4);
    put16(16);
    out.write("data", 4);
    put32(frames * 4);
    for (uint32_t i = 0; i < frames; ++i)
        for (float v : {left[i], right[i]}) put16(static_cast<uint16_t>(static_cast<int16_t>(std::lrint(std::fmax(-1.0f, std::fmin(1.0f, v)) * 32767.0f))));
    return static_cast<bool>(out);
}
