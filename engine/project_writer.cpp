/*
 * Saves the open project through FL's own save routine, at once or shortly afterwards from a
 * timer, and starts FL's program to open another. The routine and its variables are located once,
 * near a status text in the program, and kept in a shared WriterLocation. Both kinds of save call
 * it through run_writer under the fault guard and then look at the file on disk, not just at FL's
 * answer. A scheduled save passes through a shared PendingSave: schedule_project_save claims it,
 * project_save_timer does the work and project_save_state reads the outcome.
 */
#include "engine/project_writer.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "engine/engine_scan.h"
#include "engine/fault_guard.h"
#include "engine/fl_call.h"
#include "engine/fl_string.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/timers.h"

namespace {

using ProjectWriterFn = FL_CALL uint8_t (*)(const char16_t* path, uint8_t flags);

// Only its presence counts: search_writer requires a match but takes no address from it.
constexpr int16_t SAVE_PROLOGUE[] = {0x55, 0x48, 0x83, 0xC4, 0x80, 0x48, 0x8B, 0xEC, 0x48, 0xC7, 0x45, 0x30,
                                     0x00, 0x00, 0x00, 0x00, 0x48, 0xC7, 0x45, 0x58, 0x00, 0x00, 0x00, 0x00};
// find_writer_call reads operands at offsets 3, 14 and 18 of a match, so those offsets must follow
// any change here.
constexpr int16_t WRITER_CALL_SITE[] = {0x48, 0x8B, 0x05, -1,   -1,   -1, -1, 0x48, 0x8B, 0x08, 0x48, 0x0F,
                                        0xB6, 0x15, -1,   -1,   -1,   -1, 0xE8, -1,   -1,   -1,   -1};
constexpr int16_t LOAD_VARIABLE[] = {0x48, 0x8B, 0x05};
constexpr size_t UNTITLED_NEAR = 2048;
constexpr size_t LOAD_LOOK_BACK = 23;
constexpr size_t CALL_SITE_AFTER_TEXT = 256;
constexpr uint32_t SAVE_DELAY_MS = 30;
constexpr const char* NOT_FOUND = "FL's save routine was not found (FL version changed?)";

// After a search either all three addresses are set, or all are 0 and error says why.
struct WriterLocation {
    bool searched = false;
    uintptr_t writer = 0;
    uintptr_t flp_variable = 0;
    uintptr_t path_variable = 0;
    uint8_t flags = 0;
    std::string error;
};

// The state doubles as the claim on the record: whoever moves it to SAVE_PENDING owns the next
// save.
struct PendingSave {
    std::atomic<int32_t> state{SAVE_IDLE};
    std::mutex mutex;  // the texts below
    std::string copy_path;
    std::string result;
};

WriterLocation& location() {
    static WriterLocation l;
    return l;
}

PendingSave& pending() {
    static PendingSave p;
    return p;
}

uintptr_t find_path_variable(uintptr_t text_ref) {
    for (uintptr_t u : scan_wide_refs(u"untitled.flp")) {
        // Adds to u instead of subtracting from text_ref, so a small address cannot wrap around.
        // With both tests, u must lie within 2048 bytes on either side.
        if (u + UNTITLED_NEAR < text_ref || u > text_ref + UNTITLED_NEAR) continue;
        uintptr_t load = u > LOAD_LOOK_BACK ? scan_backward(u - 1, LOAD_VARIABLE, 3, LOAD_LOOK_BACK - 1) : 0;
        // The load is seven bytes long: three of opcode, then a displacement that counts from the
        // instruction's end. The first reference in range decides the outcome, even when no load
        // is found before it.
        return load && is_readable_range(load, 7) ? rip_target(load + 3, load + 7) : 0;
    }
    return 0;
}

void find_writer_call(uintptr_t text_ref, WriterLocation& l) {
    for (uintptr_t w : scan_all(WRITER_CALL_SITE, std::size(WRITER_CALL_SITE), 64)) {
        // The call must come after the reference to the status text and at most 256 bytes behind
        // it.
        if (w <= text_ref || w > text_ref + CALL_SITE_AFTER_TEXT) continue;
        uintptr_t flags = rip_target(w + 14, w + 18);
        if (!is_readable_range(flags, 1)) continue;
        uint8_t value = *reinterpret_cast<const uint8_t*>(flags);
        // A flags byte other than 0 or 0x20 marks the match as some other call, and the search
        // goes on.
        if (value != 0 && value != 0x20) continue;
        l.flp_variable = rip_target(w + 3, w + 7);
        l.writer = call_target(w + 18);
        l.flags = value;
        return;
    }
}

void search_writer(WriterLocation& l) {
    std::vector<uintptr_t> refs = scan_wide_refs(u"Saving project, hold ESC to abort");
    std::vector<uintptr_t> prologues = scan_all(SAVE_PROLOGUE, std::size(SAVE_PROLOGUE), 16);
    if (!refs.empty() && !prologues.empty()) {
        l.path_variable = find_path_variable(refs[0]);
        find_writer_call(refs[0], l);
    }
    // A partial find is thrown away, so other functions can test one address and rely on the rest.
    if (!l.writer || !l.flp_variable || !l.path_variable) {
        l = WriterLocation{};
        // The reset has just cleared this flag; without setting it again each later call would
        // repeat the whole scan.
        l.searched = true;
        l.error = NOT_FOUND;
    }
}

const WriterLocation& located() {
    WriterLocation& l = location();
    if (!l.searched) {
        l.searched = true;
        search_writer(l);
    }
    return l;
}

std::string utf8_of(const char16_t* text) { return utf16_to_utf8(std::u16string(text, fl_string_length(text))); }

// Only `text` is lowered, and only A to Z, so `end` must be given in lower case.
bool ends_with_ignoring_case(const std::u16string& text, const std::u16string& end) {
    if (text.size() < end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i) {
        char16_t c = text[text.size() - end.size() + i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != end[i]) return false;
    }
    return true;
}

// A missing file and one shorter than four bytes both answer false.
bool starts_with_flhd(const std::string& path) {
    std::FILE* f = open_existing_for_read(path);
    if (!f) return false;
    char head[4];
    bool ok = std::fread(head, 1, 4, f) == 4 && std::string(head, 4) == "FLhd";
    std::fclose(f);
    return ok;
}

// guarded_call passes a single context pointer, so the arguments and the result travel together in
// this struct.
struct WriterCall {
    ProjectWriterFn writer;
    const char16_t* path;
    uint8_t flags;
    uint8_t result;
};

void call_writer(void* context) {
    auto* c = static_cast<WriterCall*>(context);
    c->result = c->writer(c->path, c->flags);
}

// FL's writer under the guard; false with the guard's message after a fault.
bool run_writer(const std::string& label, const char16_t* path, uint8_t& result, std::string& error) {
    const WriterLocation& l = located();
    WriterCall call{reinterpret_cast<ProjectWriterFn>(l.writer), path, l.flags, 0};
    if (!guarded_call(label, call_writer, &call, error)) return false;
    // Two kinds of failure stay apart: false means the call itself broke off, while a result of 0
    // is FL's own report of failure, which the caller must test.
    result = call.result;
    return true;
}

// The folder a copy goes into: the text before its last separator (the root for "/name").
std::string folder_of(const std::string& path) {
    // "C:\a\b.flp" gives "C:\a". A bare name gives an empty text, which save_project_copy refuses.
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return "";
    return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

void project_save_timer(uintptr_t timer) {
    // Stopped before the save starts, so that the timer cannot fire a second time while a slow
    // save is running.
    kill_thread_timer(timer);
    PendingSave& p = pending();
    std::string copy;
    {
        // The path is copied out and the lock let go, so project_save_state can answer during the
        // save.
        std::lock_guard<std::mutex> lock(p.mutex);
        copy = p.copy_path;
    }
    std::string error, text;
    // An empty copy path means saving in place.
    bool ok = copy.empty() ? save_project_in_place(error) : save_project_copy(copy, error);
    if (ok) text = copy.empty() ? project_flp_path(error) : copy;
    else text = error;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.result = text;
    }
    // Stored after the text: a reader that sees the save finished then finds the matching result.
    p.state.store(ok ? SAVE_SAVED : SAVE_FAILED);
    log_line(ok ? "saved " + text : "save failed: " + text);
}

}  // namespace

bool resolve_project_writer(std::string& error) {
    const WriterLocation& l = located();
    if (l.writer) return true;
    error = l.error;
    return false;
}

// nullptr covers both a variable that was not located and a project without a .flp path.
const char16_t* saved_project_flp_path() {
    const WriterLocation& l = located();
    return l.path_variable ? fl_string_flp_path(l.path_variable) : nullptr;
}

std::string project_flp_path(std::string& error) {
    if (!resolve_project_writer(error)) return "";
    const char16_t* text = saved_project_flp_path();
    if (!text) {
        error = "the current project has no saved .flp path";
        return "";
    }
    return utf8_of(text);
}

// Refuses early whatever FL could not save without asking for a name: no path, an untitled
// project, a package or a file gone from disk. Only then is FL's writer called.
bool save_project_in_place(std::string& error) {
    if (!resolve_project_writer(error)) return false;
    const char16_t* s = fl_string_flp_path(located().flp_variable);
    if (!s) {
        error = "the current project has no saved .flp path (untitled): use Save as in FL first";
        return false;
    }
    // A copy of its own, so the checks after the save do not depend on FL's string staying
    // unchanged.
    std::u16string name(s, fl_string_length(s));
    // Only the end of the path is compared, so "My Untitled.flp" is refused as well.
    if (name.size() > 11 && ends_with_ignoring_case(name, u"untitled.flp")) {
        error = "the project is untitled: use Save as in FL first";
        return false;
    }
    if (!saved_project_flp_path()) {
        error = "the open project is not a plain .flp (zip/package): save it as .flp in FL first";
        return false;
    }
    std::string path = utf16_to_utf8(name);
    if (path_kind(path) == PATH_MISSING) {
        error = "the current project file does not exist on disk: " + path;
        return false;
    }
    uint8_t result = 0;
    // Hands over FL's own string, not the copy, because the writer expects text in FL's string
    // form.
    if (!run_writer("project save", s, result, error)) return false;
    if (result == 0) {
        error = "FL reported that saving failed";
        return false;
    }
    if (!starts_with_flhd(path)) {
        error = "saved file is not a plain FL project (no FLhd header): " + path;
        return false;
    }
    // For song.flp this looks for song.flp~; finding it counts as a failed save even though FL
    // reported success.
    if (path_kind(path + "~") != PATH_MISSING) {
        error = "FL left its temporary file " + path + "~ behind; check the save";
        return false;
    }
    return true;
}

bool save_project_copy(const std::string& path, std::string& error) {
    if (!resolve_project_writer(error)) return false;
    std::u16string wide = utf8_to_utf16(path);
    if (wide.size() < 5 || !ends_with_ignoring_case(wide, u".flp")) {
        error = "the copy must be a .flp path";
        return false;
    }
    // Tested before the writer runs, because nothing in the call to it asks for a new file.
    if (path_kind(path) != PATH_MISSING) {
        error = "the copy already exists (never overwritten): " + path;
        return false;
    }
    std::string folder = folder_of(path);
    if (folder.empty() || path_kind(folder) != PATH_FOLDER) {
        error = "the folder of the copy does not exist: " + path;
        return false;
    }
    // The path reaches FL's writer as FL's own strings do: header, text, NUL.
    FlConstString text(wide);
    uint8_t result = 0;
    if (!run_writer("project save copy", text.text(), result, error)) return false;
    // Both a refusal by FL and a file without the right first bytes end in the same message.
    if (result == 0 || !starts_with_flhd(path)) {
        error = "FL could not write the copy " + path;
        return false;
    }
    return true;
}

bool schedule_project_save(const std::string& copy_path, std::string& error) {
    PendingSave& p = pending();
    int32_t seen = p.state.load();
    // Of two threads that arrive together only one can make this exchange; the other is told that
    // a save is pending. Idle, saved and failed states may all be replaced.
    if (seen == SAVE_PENDING || !p.state.compare_exchange_strong(seen, SAVE_PENDING)) {
        error = "a save is already pending";
        return false;
    }
    {
        // Set before the timer exists, since its callback reads the path. Clearing the result
        // keeps the last save's text from showing up beside the new pending state.
        std::lock_guard<std::mutex> lock(p.mutex);
        p.copy_path = copy_path;
        p.result.clear();
    }
    if (set_thread_timer(SAVE_DELAY_MS, project_save_timer) == 0) {
        // Without leaving the pending state here, every later request would be refused.
        p.state.store(SAVE_FAILED);
        error = "could not schedule the save";
        return false;
    }
    return true;
}

SaveState project_save_state(std::string& text) {
    PendingSave& p = pending();
    // Read before the text, the reverse of the order in which the timer writes them, so a finished
    // state never comes with the text from before it.
    SaveState state = static_cast<SaveState>(p.state.load());
    std::lock_guard<std::mutex> lock(p.mutex);
    text = p.result;
    return state;
}

std::string project_writer_text() {
    const WriterLocation& l = located();
    uintptr_t holder = 0;
    // Each of the two steps is tested before it is read, so this status line can be asked for with
    // no project open.
    if (l.path_variable && is_user_readable(l.path_variable, 8)) holder = read_u64(l.path_variable);
    if (holder && !is_user_readable(holder, 8)) holder = 0;
    char line[256];
    // Longer text is cut to fit the 256 bytes, including the closing NUL.
    std::snprintf(line, sizeof line, "writer=%p flags=0x%x flp_var=%p valid=%d | path_var=%p -> %p valid=%d %s",
                  reinterpret_cast<void*>(l.writer), l.flags, reinterpret_cast<void*>(l.flp_variable),
                  l.flp_variable && fl_string_flp_path(l.flp_variable) ? 1 : 0,
                  reinterpret_cast<void*>(l.path_variable), reinterpret_cast<void*>(holder),
                  saved_project_flp_path() ? 1 : 0, l.error.c_str());
    return line;
}

// True means only that the program was started with the path; whether the project then opens is
// not known here.
bool open_project(const std::string& path, std::string& error) {
    if (path_kind(path) == PATH_MISSING) {
        error = "project not found: " + path;
        return false;
    }
    std::string program = program_file_path(), why;
    if (program.empty() || !start_program(program, {path}, why)) {
        error = "could not start FL64.exe to open the project";
        return false;
    }
    return true;
}

void forget_project_writer() {
    // Clears the searched flag too, so the next use scans again.
    location() = WriterLocation{};
    PendingSave& p = pending();
    p.state.store(SAVE_IDLE);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.copy_path.clear();
    p.result.clear();
}
