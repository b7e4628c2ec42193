/*
 * Runs a Python script in FL's piano roll by writing it to a file in a private folder, calling
 * FL's script runner on that file and reading back the file in which the script leaves its result.
 * The runner and the chain of pointers to the editor are found by byte patterns, once, and kept
 * under a mutex. The chain itself is walked afresh before each run, because the editor may not
 * exist yet when the patterns are found. The Python lock is released only around the call to the
 * runner.
 */
#include "engine/piano_roll.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"
#include "engine/fl_string.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace {

using RunnerFn = void(FL_CALL*)(const char16_t* path);

// Windows keeps the lowest 64 KB of the address space unmapped, so a smaller value cannot be a
// pointer.
constexpr uintptr_t LOWEST_POINTER = 0x10000;
constexpr uint32_t OFFSET_LIMIT = 0x10000;

const int16_t CHAIN_1[] = {0x48, 0x8B, 0x15, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x12, 0x48, 0x8B,
                           0x92, 0x68, 0x0C, 0x00, 0x00, 0x48, 0x8B, 0x92, 0x7C, 0x05, 0x00, 0x00};
const int16_t CHAIN_2[] = {0x48, 0x8B, 0x15, -1,   -1,   -1, -1, 0x48, 0x8B, 0x12, 0x48, 0x8B, 0x92, -1,   -1,
                           0x00, 0x00, 0x48, 0x8B, 0x92, -1, -1, 0x00, 0x00, 0x48, 0x8B, 0x18, 0xFF, 0x53, 0x40};
const int16_t FIELDS_2[] = {0x48, 0x8B, 0x05, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x00, 0x48, 0x8B, 0x80,
                            -1,   -1,   0x00, 0x00, 0x48, 0x8B, 0x90, -1,   -1,   0x00, 0x00, 0x48, 0x8B,
                            0x05, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x00, 0x48, 0x8B, 0x80, -1,   -1,
                            0x00, 0x00, 0x4C, 0x0F, 0xB6, 0x80, -1,   -1,   0x00, 0x00};
const int16_t RUNNER_PROLOGUE[] = {0x55, 0x53, 0x48, 0x81, 0xEC, -1,   -1,   0x00, 0x00, 0x48, 0x8B, 0xEC, 0x48,
                                   0x89, 0x6D, 0x28, 0x48, 0x89, 0x8D, -1,   -1,   0x00, 0x00, 0x48, 0x8B, 0x05};

template <size_t N>
constexpr size_t count_of(const int16_t (&)[N]) { return N; }

uint32_t u32_at(uintptr_t p) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(p), 4);
    return v;
}

bool bytes_are(uintptr_t p, std::initializer_list<uint8_t> bytes) {
    return std::memcmp(reinterpret_cast<const void*>(p), bytes.begin(), bytes.size()) == 0;
}

// Offsets 3 to 5 after a strategy-1 chain site.
bool strategy_1_fields(uintptr_t q, PianoRollRunnerInfo& info) {
    // The farthest read starts at r = q + 318 and ends before q + 333, inside these 352 bytes.
    if (!is_readable_range(q, 352)) return false;
    for (uintptr_t p = q + 24; p <= q + 255; ++p) {
        if (!bytes_are(p, {0x48, 0x8B, 0x90}) || u32_at(p + 3) >= OFFSET_LIMIT) continue;
        for (uintptr_t r = p + 7; r <= p + 63; ++r) {
            // The two instructions must be adjacent, the second starting exactly 7 bytes after the
            // first; offsets of 64 KB or more are taken as chance matches.
            if (bytes_are(r, {0x48, 0x8B, 0x80}) && bytes_are(r + 7, {0x4C, 0x0F, 0xB6, 0x80}) &&
                u32_at(r + 3) < OFFSET_LIMIT && u32_at(r + 11) < OFFSET_LIMIT) {
                info.offsets[2] = u32_at(p + 3);
                info.offsets[3] = u32_at(r + 3);
                info.offsets[4] = u32_at(r + 11);
                return true;
            }
        }
    }
    return false;
}

// Strategy 1: every chain site agrees; the offsets after the first that has them.
// 1 found, 0 no site or no offsets (try strategy 2), -1 sites that disagree.
int strategy_1(PianoRollRunnerInfo& info) {
    std::vector<uintptr_t> sites = scan_all(CHAIN_1, count_of(CHAIN_1), 16);
    if (sites.empty()) return 0;
    uintptr_t base = rip_target(sites[0] + 3, sites[0] + 7);
    uint32_t o1 = u32_at(sites[0] + 13), o2 = u32_at(sites[0] + 20);
    // Disagreement is answered with -1 rather than 0: the pattern is present but ambiguous, and
    // the caller then does not try strategy 2.
    for (uintptr_t q : sites)
        if (rip_target(q + 3, q + 7) != base || u32_at(q + 13) != o1 || u32_at(q + 20) != o2) return -1;
    for (uintptr_t q : sites) {
        // Filled apart and copied over only when complete, so a failed site leaves nothing in
        // info.
        PianoRollRunnerInfo found;
        if (!strategy_1_fields(q, found)) continue;
        found.base = base;
        found.offsets[0] = o1;
        found.offsets[1] = o2;
        found.block_size = 88;
        info = found;
        return 1;
    }
    return 0;
}

// Needs four independent agreements: the chain site, a nearby site that reads the same variable
// and first offset, a function start before it that uses that variable too, and a known error text
// referred to from inside that function. If one is missing, info stays untouched. The patterns
// require the upper two bytes of each offset to be zero, so no OFFSET_LIMIT test is needed.
void strategy_2(PianoRollRunnerInfo& info) {
    uintptr_t m = scan_unique(CHAIN_2, count_of(CHAIN_2));
    if (!m) return;
    uintptr_t g = rip_target(m + 3, m + 7);
    uintptr_t s = scan_in_range(m, 512, FIELDS_2, count_of(FIELDS_2));
    if (!s || rip_target(s + 3, s + 7) != g || rip_target(s + 27, s + 31) != g || u32_at(m + 13) != u32_at(s + 13))
        return;
    uintptr_t runner = scan_backward(m, RUNNER_PROLOGUE, count_of(RUNNER_PROLOGUE), 512);
    // The prologue pattern is 26 bytes long and stops just before a displacement, which is read
    // here.
    if (!runner || rip_target(runner + 26, runner + 30) != g) return;
    bool text_inside = false;
    // The text may be referred to from several places; one within 2048 bytes after the function's
    // start is enough.
    for (uintptr_t ref : scan_wide_refs(u"createDialog function needs to return a ScriptDialog instance"))
        text_inside = text_inside || (ref > runner && ref < runner + 2048);
    if (!text_inside) return;
    info = {g, {u32_at(m + 13), u32_at(m + 20), u32_at(s + 20), u32_at(s + 37), u32_at(s + 45)}, 80, runner};
}

struct Lookup {
    std::mutex mutex;
    bool searched = false;
    PianoRollRunnerInfo info;
};

Lookup& lookup() {
    static Lookup l;
    return l;
}

// Answers 0 for an unreadable address and for a value too low to be a pointer, so chain_complete
// can stop at the first broken step.
uintptr_t chain_pointer(uintptr_t at) {
    if (at < LOWEST_POINTER || !is_readable_range(at, 8)) return 0;
    uintptr_t p = read_u64(at);
    return p >= LOWEST_POINTER ? p : 0;
}

// Follows base to holder to c, then branches: d comes from c, the editor and e come from d, and f
// comes from c again. The offsets are used in that order, the fifth being added to f for a single
// byte. False may only mean "not yet", so the answer must not be kept.
bool chain_complete(const PianoRollRunnerInfo& info) {
    uintptr_t holder = chain_pointer(info.base);
    uintptr_t c = holder ? chain_pointer(holder) : 0;
    uintptr_t d = c ? chain_pointer(c + info.offsets[0]) : 0;
    uintptr_t editor = d ? chain_pointer(d + info.offsets[1]) : 0;
    uintptr_t e = d ? chain_pointer(d + info.offsets[2]) : 0;
    uintptr_t f = c ? chain_pointer(c + info.offsets[3]) : 0;
    return editor && is_readable_range(editor, 16) && e && is_readable_range(e, info.block_size) && f &&
           is_readable_range(f + info.offsets[4], 1);
}

// The result file may only be a file directly in the folder: the script
// file's own folder, private to this user.
bool result_path_allowed(const std::string& path, const std::string& folder) {
    auto fold = [](std::string t) {
        if (paths_ignore_case())
            for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return t;
    };
    // The folder must already end in its separator, since the name is simply what follows it and
    // the script's path is made by joining the two. An equal length means an empty name and is
    // refused.
    if (path.size() <= folder.size() || fold(path.substr(0, folder.size())) != fold(folder)) return false;
    std::string name = path.substr(folder.size());
    for (char c : name)
        if (is_path_separator(c) || c == '/' || c == '\\' || (c == ':' && paths_have_streams())) return false;
    // The script's own name is refused because pr_run_script removes the result file after writing
    // the script and would delete the script before it ran.
    return name != "." && name != ".." && fold(name) != PIANO_ROLL_SCRIPT_NAME;
}

bool write_script(const std::string& path, const std::string& source) {
    std::FILE* f = open_file_utf8(path, "wb");
    if (!f) return false;
    // The text ends at the first NUL; without one, find answers npos and the whole source is
    // written.
    std::string text = source.substr(0, source.find('\0'));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closing comes first in the test so that the file is closed even after a short write; a
    // failed close counts as failure because buffered data may be lost then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

PianoRollRunnerInfo locate_pr_script_runner() {
    Lookup& l = lookup();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.searched) {
        // Set before the search, so a failed search is not repeated until
        // forget_piano_roll_lookup.
        l.searched = true;
        if (strategy_1(l.info) == 0) strategy_2(l.info);
    }
    return l.info;
}

// Answers -1 when no pattern matched, 0 while the editor's chain is incomplete and 1 when it is
// complete; only the 0 can change by waiting.
int piano_roll_ready() {
    PianoRollRunnerInfo info = locate_pr_script_runner();
    if (!info.base) return -1;
    return chain_complete(info) ? 1 : 0;
}

bool pr_run_script(const std::string& source, const std::string& result_path, const PythonLockRelease& lock,
                   std::string& result, std::string& error) {
    PianoRollRunnerInfo info = locate_pr_script_runner();
    // Only strategy 2 sets the runner's address, so this is tested separately from the base that
    // piano_roll_ready looks at.
    if (!info.runner) {
        error = "this FL build has no piano roll script runner that PlivetFL recognizes";
        return false;
    }
    if (!chain_complete(info)) {
        error = "FL is not ready yet: the piano roll editor does not exist yet. Try again in a moment.";
        return false;
    }
    std::string folder;
    if (!private_temp_folder(folder, error)) return false;
    if (!result_path_allowed(result_path, folder)) {
        error = "the piano roll result file must lie directly in " + folder + ": " + result_path;
        return false;
    }
    const std::string script = folder + PIANO_ROLL_SCRIPT_NAME;
    if (!write_script(script, source)) {
        error = "cannot write the piano roll script to " + script;
        return false;
    }
    // A result left by an earlier run would otherwise be read as this one's if the script writes
    // none.
    remove_file_at(result_path);
    // Must outlive the call below, since the runner receives a pointer into its memory.
    FlConstString path(utf8_to_utf16(script));
    auto runner = reinterpret_cast<RunnerFn>(info.runner);
    const char16_t* text = path.text();
    void* saved = lock.release();
    bool ran = fl_guarded("piano roll script", [&] { runner(text); }, error);
    // Restored before the outcome is tested, so the failure path also returns with the Python lock
    // held again.
    lock.restore(saved);
    if (!ran) return false;
    result.clear();
    // A missing result file is not an error: the call succeeds with an empty result, and the
    // caller has to judge that.
    if (std::FILE* f = open_existing_for_read(result_path)) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) result.append(buffer, n);
        std::fclose(f);
        remove_file_at(result_path);
    }
    return true;
}

void forget_piano_roll_lookup() {
    Lookup& l = lookup();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.searched = false;
    l.info = PianoRollRunnerInfo{};
}
