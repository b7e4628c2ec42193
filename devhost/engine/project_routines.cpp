// FL's project saving: the save routine that shows "Saving project, hold ESC
// to abort" and calls the writer with the flp-name variable's file name and
// FL's flags byte; the project-path variable read before "untitled.flp";
// and the writer, which writes "<path>~" and then moves it over the file.
#include "devhost/engine/project_routines.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "devhost/engine/engine_content.h"
#include "engine/fl_call.h"
#include "engine/fl_string.h"

namespace {

using StringAssignFn = FL_CALL void (*)(char16_t** target, const char16_t* text);
using StringClearFn = FL_CALL void (*)(char16_t** target);

// Placed in the image as the byte the save code passes on; write_project accepts this value or 0.
constexpr uint8_t WRITER_FLAGS = 0x20;

// The setters, the writer and the image variables meet here. The holders are the same cells the
// image variables point at, owned by this struct until engine_set_project_file replaces them. The
// call count is atomic because it is read without the mutex.
struct ProjectFiles {
    std::mutex mutex;
    ProjectWriterSource source = nullptr;
    SaveScript script = SAVE_WRITES;
    char16_t** flp_holder = nullptr;
    char16_t** path_holder = nullptr;
    std::atomic<int> calls{0};
    std::u16string last_path;
};

ProjectFiles& files() {
    static ProjectFiles f;
    return f;
}

std::string utf8_of(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high and a low surrogate join into one code point: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600, written as F0 9F 98 80. The low half is consumed by the ++i. An
        // unpaired surrogate falls through and is written as three bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
        else if (c < 0x10000)
            out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        else
            out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                    static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
}

// A new project's file: the header and the writer's version text.
bool new_project_file(const std::string&, bool, SaveScript& script, std::string& bytes) {
    static const char FILE_BYTES[] =
        "FLhd\x06\x00\x00\x00\x00\x00\x00\x00\x60\x00"
        "FLdt\x0C\x00\x00\x00\xC7\x0APlivetFL25";
    script = files().script;
    // The bytes contain zeros, so the length must come from sizeof, less the literal's terminator;
    // assigning by C string would stop after five bytes.
    bytes.assign(FILE_BYTES, sizeof FILE_BYTES - 1);
    return true;
}

bool write_whole(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the test so the file is closed even after a short write. Its result
    // counts because buffered bytes may fail only when flushed.
    return std::fclose(f) == 0 && ok;
}

// A missing holder and a null string both read as empty text.
std::u16string text_of(char16_t** holder) {
    return holder && *holder ? std::u16string(*holder) : std::u16string();
}

// Returns 1 when the file was written and 0 otherwise. Calls are counted and their path remembered
// before any check, so refused calls show up in engine_project_writer_calls too.
FL_CALL uint8_t write_project(const char16_t* path, uint8_t flags) {
    ProjectFiles& f = files();
    std::u16string wide = path ? std::u16string(path) : std::u16string();
    bool in_place;
    ProjectWriterSource source;
    {
        // The mutex covers only this snapshot. It is released before the source runs, since
        // std::mutex is not recursive and a source that called one of the setters would otherwise
        // block on it.
        std::lock_guard<std::mutex> lock(f.mutex);
        f.calls.fetch_add(1);
        f.last_path = wide;
        in_place = wide == text_of(f.flp_holder);
        source = f.source ? f.source : new_project_file;
    }
    // FL reads its path as one of its strings: the length before the text must agree.
    if (wide.empty() || fl_string_length(path) != wide.size() || (flags != 0 && flags != WRITER_FLAGS)) return 0;
    std::string target = utf8_of(wide), bytes;
    SaveScript script = SAVE_WRITES;
    // Both cases return before the disk is touched, so an existing file and its neighbour stay as
    // they were.
    if (!source(target, in_place, script, bytes) || script == SAVE_RETURNS_ZERO) return 0;
    // Overwrites the first four bytes in place; the length and the rest of the data stay the same.
    if (script == SAVE_WITHOUT_HEADER && bytes.size() >= 4) std::memcpy(bytes.data(), "PK\x03\x04", 4);
    const std::string temp = target + "~";
    // The target is not opened until the temporary is complete, so a failure here leaves the old
    // project file alone.
    if (!write_whole(temp, bytes)) return 0;
    // Here the target is written directly as well, so both files exist afterwards with the same
    // bytes.
    if (script == SAVE_LEAVES_TEMP) return write_whole(target, bytes) ? 1 : 0;
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        std::remove(temp.c_str());
        return 0;
    }
    return 1;
}

FL_CALL void show_save_progress(const char16_t*) {}

// The holder is a heap cell holding the string pointer. It starts null so that the assign routine
// finds no earlier string in it; if the image has no such routine it stays null and text_of reads
// it as empty.
char16_t** new_holder(const std::u16string& text) {
    auto assign = reinterpret_cast<StringAssignFn>(engine_image_address("fl.string_assign"));
    auto** holder = new char16_t*(nullptr);
    if (assign) assign(holder, text.c_str());
    return holder;
}

void free_holder(char16_t** holder) {
    if (!holder) return;
    auto clear = reinterpret_cast<StringClearFn>(engine_image_address("fl.string_clear"));
    // The string is released through the image's own routine before the cell that points at it is
    // deleted.
    if (clear) clear(holder);
    delete holder;
}

}  // namespace

void place_project_routines(ImageBuilder& b) {
    place_wide_text(b, "text.saving_project", u"Saving project, hold ESC to abort");
    place_wide_text(b, "text.untitled_flp", u"untitled.flp");
    // Both variables are null until engine_set_project_file fills them. The save code below loads
    // the variable and then reads through it without a null test, so that call must come before
    // project.save runs. Its only test is on the path string itself: a null one selects
    // "untitled.flp", otherwise the jump skips the seven-byte lea.
    place(b, IMAGE_DATA, "project.flp_name_var", "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "project.path_var", "00 00 00 00 00 00 00 00");
    uint8_t flags[8] = {WRITER_FLAGS};
    place_bytes(b, IMAGE_DATA, "project.writer_flags", flags, sizeof flags);
    place_thunk(b, "project.writer", "", reinterpret_cast<const void*>(&write_project));
    place_thunk(b, "project.progress", "", reinterpret_cast<const void*>(&show_save_progress));
    // push rbp; add rsp, -80h; mov rbp, rsp; two locals cleared;
    // mov rax, [path var]; mov rax, [rax]; test rax, rax; jnz; lea rax, ["untitled.flp"];
    // mov [rbp+30h], rax; lea rcx, ["Saving project..."]; call progress;
    // mov rax, [flp-name var]; mov rcx, [rax]; movzx rdx, byte [flags]; call writer;
    // lea rsp, [rbp+80h]; pop rbp; ret
    place(b, IMAGE_CODE, "project.save",
          "55 48 83 C4 80 48 8B EC 48 C7 45 30 00 00 00 00 48 C7 45 58 00 00 00 00"
          "48 8B 05 {disp32 project.path_var}  48 8B 00  48 85 C0  75 07"
          "48 8D 05 {disp32 text.untitled_flp}  48 89 45 30"
          "{at project.save.text} 48 8D 0D {disp32 text.saving_project}  E8 {rel32 project.progress}"
          "{at project.save.call} 48 8B 05 {disp32 project.flp_name_var}  48 8B 08"
          "48 0F B6 15 {disp32 project.writer_flags}  E8 {rel32 project.writer}"
          "48 8D A5 80 00 00 00  5D  C3");
}

void engine_set_project_writer_source(ProjectWriterSource source) {
    std::lock_guard<std::mutex> lock(files().mutex);
    files().source = source;
}

void engine_set_save_script(SaveScript script) {
    std::lock_guard<std::mutex> lock(files().mutex);
    files().script = script;
}

void engine_set_project_file(const std::u16string& flp_name, const std::u16string& path) {
    ProjectFiles& f = files();
    // The new strings are made before the lock is taken, which keeps the image's string routine
    // out of the locked part.
    char16_t** flp = new_holder(flp_name);
    char16_t** project_path = new_holder(path);
    char16_t **old_flp, **old_path;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        old_flp = f.flp_holder;
        old_path = f.path_holder;
        f.flp_holder = flp;
        f.path_holder = project_path;
    }
    uintptr_t flp_var = engine_image_address("project.flp_name_var");
    uintptr_t path_var = engine_image_address("project.path_var");
    // The variables are redirected before the old holders are freed, so they never point at a
    // deleted cell. An address of 0 skips the copy, and the holders are still kept for the
    // in_place comparison.
    if (flp_var) std::memcpy(reinterpret_cast<void*>(flp_var), &flp, sizeof flp);
    if (path_var) std::memcpy(reinterpret_cast<void*>(path_var), &project_path, sizeof project_path);
    free_holder(old_flp);
    free_holder(old_path);
}

int engine_project_writer_calls() { return files().calls.load(); }

std::u16string engine_project_writer_last_path() {
    // Held while the string is copied out, because the writer may be assigning it on another
    // thread.
    std::lock_guard<std::mutex> lock(files().mutex);
    return files().last_path;
}
