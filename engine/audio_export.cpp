/*
 * Runs one song export at a time through FL's own export routine, which is found by byte patterns
 * in the engine image. A request checks its arguments and schedules a start timer. That timer
 * calls FL's routine, which stays inside its modal windows until the export ends. Meanwhile a
 * second timer steps a small state machine that fills in the save dialog and starts the render
 * window. When the routine returns, the file on disk decides the result. Both timers and the
 * driver belong to FL's main thread, and the status object carries progress to whoever asks.
 */
#include "engine/audio_export.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include "core/host_state.h"
#include "core/log.h"
#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"
#include "engine/fl_string.h"
#include "engine/fl_windows.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/timers.h"
#include "platform/window.h"

namespace {

using ExportEntryFn = uint8_t(FL_CALL*)(int64_t, int32_t format, int64_t);

constexpr size_t ROUTINE_SPAN = 65536, MAX_THUNKS = 8, PATH_CHARS = 1024, TITLE_CHARS = 256;
// START_DELAY_MS and DRIVER_MS are timer periods. WAIT_MS limits how long the driver waits for an
// expected window, and PRESS_GAP_MS is the time a Start press gets to take effect before the next
// attempt.
constexpr uint32_t START_DELAY_MS = 30, DRIVER_MS = 100, WAIT_MS = 20000, PRESS_GAP_MS = 3000;
constexpr int MAX_PRESSES = 3, IDOK = 1, IDCANCEL = 2;

// One known shape of the thunk that leads to the export routine. In the pattern -1 stands for any
// byte, and rel32_at is the index of the call's four displacement bytes, so it must move with any
// change to the bytes before it.
struct ExportLayout {
    const char* name;
    std::vector<int16_t> pattern;
    size_t rel32_at;
};

const ExportLayout LAYOUTS[] = {
    {"FL 2026",
     {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x05, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x08, 0x33, 0xC0, 0x41, 0x89, 0xD1, 0x45, 0x89,
      0xC2, 0x48, 0x89, 0xC2, 0x45, 0x89, 0xC8, 0x45, 0x89, 0xD1, 0xE8, -1,   -1,   -1,   -1,   0x48, 0x83, 0xC4, 0x28, 0xC3},
     32},
    {"FL 2025",
     {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x05, -1, -1, -1, -1, 0x48, 0x8B, 0x08, 0x33, 0xC0,
      0x41, 0x89, 0xD0, 0x48, 0x89, 0xC2, 0xE8, -1, -1, -1, -1, 0x48, 0x83, 0xC4, 0x28, 0xC3},
     23},
};
// The two -1 bytes let the scan hit too broadly, so register_displacement_load has to confirm each
// hit.
const int16_t FIELD_LOAD[] = {-1, 0x8B, -1, 0x88, 0x09, 0x00, 0x00};

// After a search exactly one of entry and failure is set. The failure text is kept so that a later
// request can report it again.
struct ExportLookup {
    bool searched = false;
    uintptr_t entry = 0;
    std::string failure;
};

// What a status request reads: the state and busy flag atomically, the texts under the mutex.
struct ExportStatus {
    std::atomic<int32_t> state{EXPORT_IDLE};
    std::atomic<bool> busy{false};
    std::mutex mutex;
    std::string phase, message;
    std::string path;
    int format = EXPORT_FORMAT_WAV;
};

// The driver moves forward through these states. DRIVER_FINISHED is reached through give_up alone;
// a render that ends normally leaves the driver in DRIVER_RENDERING until FL's routine returns.
enum DriverState { DRIVER_SAVE_DIALOG = 0, DRIVER_RENDER_WINDOW = 1, DRIVER_RENDERING = 2, DRIVER_FINISHED = 3 };

// FL's main thread only.
struct ExportDriver {
    DriverState state = DRIVER_SAVE_DIALOG;
    // Both are millisecond ticks: since is when the current state was entered, last_press when
    // Start was last tried.
    uint32_t since = 0, last_press = 0;
    int presses = 0;
    // Set by give_up and reported by export_start_timer if no file was written.
    std::string error;
    uintptr_t timer = 0, start_timer = 0;
};

ExportLookup& lookup() {
    static ExportLookup l;
    return l;
}

ExportStatus& status() {
    static ExportStatus s;
    return s;
}

ExportDriver& driver() {
    static ExportDriver d;
    return d;
}

// Takes the status mutex itself, and std::mutex is not recursive, so a caller must not hold it
// already.
void set_phase(const std::string& phase, const std::string& message) {
    std::lock_guard<std::mutex> lock(status().mutex);
    status().phase = phase;
    status().message = message;
}

// A register plus 32-bit displacement form: REX.W, then a ModRM of mod 10 without a SIB byte.
bool register_displacement_load(uintptr_t h) {
    // For the ModRM byte, 0x88 passes (mod 10, base 0), 0x8C fails because base 4 announces a SIB
    // byte, and 0x48 fails because its mod is 01.
    auto b = reinterpret_cast<const uint8_t*>(h);
    return (b[0] == 0x48 || b[0] == 0x4C) && b[2] >= 0x80 && b[2] <= 0xBF && (b[2] & 7) != 4;
}

// Looks for a confirmed field load within ROUTINE_SPAN bytes of the routine's start. After a
// rejected hit the scan resumes one byte further on, so an overlapping hit is not skipped, while
// the end stays fixed.
bool has_field_load(uintptr_t routine) {
    uintptr_t from = routine, end = routine + ROUTINE_SPAN;
    while (from < end) {
        uintptr_t h = scan_in_range(from, end - from, FIELD_LOAD, sizeof FIELD_LOAD / sizeof FIELD_LOAD[0]);
        if (!h) return false;
        if (register_displacement_load(h)) return true;
        from = h + 1;
    }
    return false;
}

// Finds the thunk by shape and then by three proofs: its target refers to the saving message, the
// target loads the expected field, and the engine stores a pointer to the thunk. Exactly one thunk
// may pass; with several, none is used, because calling a wrong address would run unrelated engine
// code.
void search(ExportLookup& l) {
    std::vector<uintptr_t> refs = scan_wide_refs(u"Saving project, hold ESC to abort");
    size_t matches = 0;
    int accepted = 0;
    uintptr_t found = 0;
    for (const ExportLayout& row : LAYOUTS) {
        std::vector<uintptr_t> m = scan_all(row.pattern.data(), row.pattern.size(), MAX_THUNKS);
        // Counts raw pattern hits for the failure text, which shows whether the shape was missing
        // or the later proofs failed.
        matches += m.size();
        for (uintptr_t thunk : m) {
            // A relative call counts from the end of its displacement, hence the 4. With rel32_at
            // 32 and a displacement of 0x100, the routine is at thunk + 0x124.
            uintptr_t routine = thunk + row.rel32_at + 4 + static_cast<intptr_t>(read_i32(thunk + row.rel32_at));
            bool named = false;
            for (uintptr_t r : refs) named = named || (r >= routine && r < routine + ROUTINE_SPAN);
            if (!named || !has_field_load(routine)) continue;
            if (!pointer_stored_in_engine(thunk)) continue;
            found = thunk;
            ++accepted;
        }
    }
    if (accepted == 1) {
        l.entry = found;
    } else if (accepted > 1) {
        l.failure = "FL's export routine could not be identified (" + std::to_string(accepted) + " candidates)";
    } else {
        l.failure = "FL's export routine was not found in this FL version (known: FL 2025.1.5 and FL 2026.1.6 layouts; " +
                    std::to_string(matches) + " thunk candidates)";
    }
}

// Lowers the text but not the ending, so end must be given in lower case: "Take.WAV" matches
// ".wav".
bool ends_with_nocase(const std::string& text, const std::string& end) {
    if (text.size() < end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) return false;
    return true;
}

// Restarts the wait clock along with the state, so each state gets its own full WAIT_MS.
void go_to(ExportDriver& d, DriverState state, uint32_t now, const std::string& phase) {
    d.state = state;
    d.since = now;
    set_phase(phase, "");
}

// Stops the driver but not the export: FL's routine may still be waiting in a window, and busy
// stays set until it returns.
void give_up(ExportDriver& d, const std::string& error) {
    d.error = error;
    d.state = DRIVER_FINISHED;
    set_phase("waiting for FL", error);
}

// Retried on each driver tick until the file name is seen to be in place or WAIT_MS has passed.
void drive_save_dialog(ExportDriver& d, uint32_t now) {
    WindowHandle dialog = match_top_window("#32770", true);
    if (dialog) {
        WindowHandle box = find_filename_box(dialog);
        // The file name box may be a container around the real edit field, so the text goes to the
        // first Edit found inside it.
        if (window_class(box, 64) != "Edit") {
            for (WindowHandle c : window_descendants(box))
                if (window_class(c, 64) == "Edit") {
                    box = c;
                    break;
                }
        }
        const std::string& path = status().path;
        window_send_set_text(box, path);
        // OK is pressed only after the box gives the path back. Otherwise FL could write to the
        // name it proposed itself.
        if (same_text_ignoring_case(window_send_get_text(box, PATH_CHARS), path)) {
            WindowHandle ok = 0;
            for (WindowHandle c : window_descendants(dialog))
                if (window_control_id(c) == IDOK) ok = c;
            window_post(dialog, WINDOW_MSG_COMMAND, IDOK, static_cast<int64_t>(ok));
            go_to(d, DRIVER_RENDER_WINDOW, now, "render window");
            return;
        }
    } else if (find_render_window()) {
        // With no dialog but the render window already up, the save step is over.
        go_to(d, DRIVER_RENDER_WINDOW, now, "render window");
        return;
    }
    // Unsigned subtraction survives a wrap of the tick counter: since 0xFFFFFFF0 and now 5 give 21
    // ms.
    if (now - d.since <= WAIT_MS) return;
    if (dialog) {
        // Cancelling closes the dialog, so FL's modal call is not left waiting for a name.
        window_post(dialog, WINDOW_MSG_COMMAND, IDCANCEL, 0);
        give_up(d, "the file name could not be entered in FL's save dialog; it was cancelled");
        return;
    }
    std::string title = find_modal_window();
    give_up(d, title.empty() ? "FL's save dialog did not appear" : "FL shows another window instead of the save dialog: " + title);
}

// Walks up the parent chain. The window counts as inside itself, and a null handle gives false.
bool inside(WindowHandle w, WindowHandle top) {
    for (; w; w = window_parent(w))
        if (w == top) return true;
    return false;
}

// Attempts one and three post Enter to the window's message queue; attempt two sends a real key
// press instead. That one goes to whichever window has the foreground, so it is sent only if the
// render window got there. The attempt is counted either way.
void press_start(ExportDriver& d, WindowHandle render, uint32_t now) {
    ++d.presses;
    d.last_press = now;
    if (d.presses == 2) {
        set_foreground_window(render);
        bring_window_to_top(render);
        if (foreground_window() == render) send_key_press(VIRTUAL_KEY_RETURN);
    } else {
        WindowHandle focus = focused_window();
        WindowHandle target = inside(focus, render) ? focus : render;
        window_post(target, WINDOW_MSG_KEYDOWN, VIRTUAL_KEY_RETURN, 1);
        window_post(target, WINDOW_MSG_KEYUP, VIRTUAL_KEY_RETURN, 0xC0000001);
    }
    log_line("export: start pressed in FL's render window (" + std::to_string(d.presses) + ")");
}

void drive_render_window(ExportDriver& d, uint32_t now) {
    // Checked before anything else, because a running render is the proof that a press, by the
    // driver or by the user, has worked.
    if (is_offline_render()) {
        go_to(d, DRIVER_RENDERING, now, "rendering");
        return;
    }
    WindowHandle render = find_render_window();
    if (!render) {
        std::string title = find_modal_window();
        if (title.empty()) return;
        set_phase("waiting for FL", "FL shows a window: " + title + " (answer it in FL or with fl_dialog)");
        // The limit counts from entering this state, not from when the other window appeared.
        if (now - d.since > WAIT_MS) give_up(d, "FL shows a window instead of the render window: " + title);
        return;
    }
    if (d.presses < MAX_PRESSES) {
        if (d.presses == 0 || now - d.last_press > PRESS_GAP_MS) press_start(d, render, now);
        return;
    }
    // The state stays the same after the last attempt, so a Start pressed by hand is still noticed
    // on a later tick.
    if (now - d.last_press > PRESS_GAP_MS) set_phase("render window", "press Start in FL's render window (Enter did not start it)");
}

void export_dialog_driver(uintptr_t) {
    ExportDriver& d = driver();
    uint32_t now = tick_count_ms();
    switch (d.state) {
        case DRIVER_SAVE_DIALOG: drive_save_dialog(d, now); break;
        case DRIVER_RENDER_WINDOW: drive_render_window(d, now); break;
        case DRIVER_RENDERING:
            // Changes the displayed phase only. The result is settled in export_start_timer once
            // FL's routine has returned.
            if (!is_offline_render()) set_phase("finishing", "");
            break;
        case DRIVER_FINISHED: break;
    }
}

// The text is set before the state. As export_state reads both under the mutex, a reader that sees
// the final state also gets its message.
void finish(ExportState state, const std::string& phase, const std::string& message) {
    set_phase(phase, message);
    status().state = state;
    status().busy = false;
}

// FL's export left by an exception: the exception goes on to FL's own handlers.
void export_abort_cleanup(void*) {
    // The code after the engine call in export_start_timer is not reached on this path. Without
    // this cleanup busy would stay set and later requests would be refused.
    ExportDriver& d = driver();
    if (d.timer) kill_thread_timer(d.timer);
    d.timer = 0;
    finish(EXPORT_FAILED, "failed", "FL raised an error during the export (see FL's message)");
    log_line("export failed: FL raised an error during the export (see FL's message)");
}

uint8_t call_engine_export(int format) {
    auto entry = reinterpret_cast<ExportEntryFn>(lookup().entry);
    // Our handlers see an exception of FL's first, so the cleanup runs before FL's handler takes it.
    install_first_chance_handler(nullptr);
    push_cleanup_frame(export_abort_cleanup, nullptr);
    uint8_t r = entry(0, format, 0);
    pop_cleanup_frame();
    return r;
}

// An empty file does not count as an export, since FL may have created it without rendering into
// it.
bool written(const std::string& path) {
    if (path_kind(path) != PATH_FILE) return false;
    std::FILE* f = open_existing_for_read(path);
    uint64_t size = f ? file_bytes_left(f) : 0;
    if (f) std::fclose(f);
    return size > 0;
}

void export_start_timer(uintptr_t timer) {
    // Stopped first, so it cannot fire again from the modal loop of FL's routine and start a
    // second export.
    kill_thread_timer(timer);
    ExportDriver& d = driver();
    d = ExportDriver{};
    d.since = tick_count_ms();
    set_phase("save dialog", "");
    ExportStatus& s = status();
    // Must be running before the call below, which does not return until FL's windows are done.
    d.timer = set_thread_timer(DRIVER_MS, export_dialog_driver);
    log_line("export: " + s.path + " (tag " + std::to_string(s.format) + ")");
    uint8_t r = call_engine_export(s.format);
    if (d.timer) kill_thread_timer(d.timer);
    d.timer = 0;
    // The file outranks a driver error: if the driver gave up but the user finished the export by
    // hand, it is still done.
    if (written(s.path)) finish(EXPORT_DONE, "done", s.path);
    else if (!d.error.empty()) finish(EXPORT_FAILED, "failed", d.error);
    else finish(EXPORT_FAILED, "failed", "FL did not write " + s.path + (r == 0 ? " (the export was cancelled or refused in FL)" : ""));
    std::lock_guard<std::mutex> lock(s.mutex);
    log_line(std::string("export ") + (s.state == EXPORT_DONE ? "done: " : "failed: ") + s.message);
}

bool check_path(const std::string& path, int format, bool overwrite, std::string& error) {
    std::u16string wide = utf8_to_utf16(path);
    const char* ext = format == EXPORT_FORMAT_WAV ? ".wav" : ".mp3";
    // A drive path, or on a platform whose absolute paths start at "/" such a path; never a UNC path.
    bool absolute = wide.size() >= 7 && (wide[1] == u':' || (wide[0] == u'/' && is_absolute_path(path)));
    if (!absolute || !ends_with_nocase(path, ext)) {
        error = std::string("path must be an absolute ") + ext + " path";
        return false;
    }
    if (path_kind(path) != PATH_MISSING && !(overwrite && is_plain_file(path))) {
        error = "the file already exists: " + path;
        return false;
    }
    // For "C:\out\a.wav" the cut is at 6, so "C:\out" must be an existing folder.
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || path_kind(path.substr(0, cut)) != PATH_FOLDER) {
        error = "the folder does not exist: " + path;
        return false;
    }
    return true;
}

}  // namespace

bool resolve_export_routine(std::string& error) {
    const ExportLookup& l = searched_once(lookup(), search);
    if (l.entry) return true;
    error = l.failure;
    return false;
}

// True means scheduled, not finished; the caller follows progress with export_state. All checks
// come before the old file is removed, so a refused request leaves it in place.
bool request_export(const std::string& path, int format, bool overwrite, std::string& error) {
    ExportStatus& s = status();
    if (format != EXPORT_FORMAT_WAV && format != EXPORT_FORMAT_MP3) {
        error = "format must be wav or mp3";
        return false;
    }
    if (s.busy || s.state == EXPORT_PENDING) {
        error = "an export is already running";
        return false;
    }
    if (!resolve_export_routine(error) || !check_path(path, format, overwrite, error)) return false;
    if (is_offline_render()) {
        error = "FL is exporting already";
        return false;
    }
    // Replacing: exactly the checked target goes, so FL never asks about it.
    if (overwrite && path_kind(path) != PATH_MISSING && !remove_regular_file(path)) {
        error = "could not remove the existing file: " + path;
        return false;
    }
    s.path = path;
    s.format = format;
    set_phase("scheduled", "");
    s.state = EXPORT_PENDING;
    s.busy = true;
    // The delay lets this function return before FL's blocking routine starts.
    if (set_thread_timer(START_DELAY_MS, export_start_timer)) return true;
    error = "could not schedule the export";
    finish(EXPORT_FAILED, "failed", error);
    return false;
}

ExportState export_state(std::string& message, std::string& phase) {
    ExportStatus& s = status();
    std::lock_guard<std::mutex> lock(s.mutex);
    message = s.message;
    phase = s.phase;
    return static_cast<ExportState>(s.state.load());
}

const char* export_state_name(ExportState state) {
    switch (state) {
        case EXPORT_PENDING: return "pending";
        case EXPORT_DONE: return "done";
        case EXPORT_FAILED: return "failed";
        default: return "idle";
    }
}

// Drops the search result but leaves the export status alone, so the next resolve scans again.
void forget_export_lookup() { lookup() = ExportLookup{}; }
