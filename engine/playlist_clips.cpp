/*
 * Finds FL's playlist routines by byte patterns and calls them to list, add and remove clips. Each
 * operation on clips starts with get_playlist, which asks FL for the current song and checks the
 * layout of its playlist before the fields are used. The addresses found are shared through one
 * PlaylistRoutines, which forget_playlist_lookups empties. Calls into FL go through fl_guarded,
 * which reports a failure as an error text. Adding or removing a clip does not repaint anything;
 * that takes a separate call to refresh_playlist.
 */
#include "engine/playlist_clips.h"

#include <cstring>

#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"

namespace {

using SongGetterFn = void*(FL_CALL*)();
using RecordFn = void(FL_CALL*)(void* playlist, void* record);
using AddFn = int32_t(FL_CALL*)(void* playlist, void* record);
using PackFn = void(FL_CALL*)(void* playlist);
using OffsetsFn = void(FL_CALL*)(void* record, double start, double end);
using VoidFn = void(FL_CALL*)();
using RedrawFn = void(FL_CALL*)(int32_t what);
using WindowUpdateFn = void(FL_CALL*)(void* window);

constexpr const char* NOT_FOUND = "FL's playlist routines were not found (FL version changed?)";
// Byte offset, inside the song object, of the eight-byte pointer to the playlist.
constexpr size_t SONG_PLAYLIST_AT = 20;
// A larger count read from FL is taken as a sign of a wrong layout, not as a big project.
constexpr int32_t MAX_CLIPS = 1000000;
// Clip records store the track reversed, as 500 minus the track: track 1 is stored as 499 and
// track 500 as 0.
constexpr int MAX_TRACK = 500;

// search() reads addresses at fixed offsets (13, 23, 31 and 38) inside a match, so a change to
// this pattern must keep those offsets in step.
const int16_t REFRESH_SITE[] = {0x48, 0x8B, 0x40, 0x14, 0x48, 0x89, 0xC1, 0x48, 0x8B, 0x18, 0xFF, 0x53, 0x18, 0xE8, -1,
                                -1,   -1,   -1,   0xB9, 0x07, 0x00, 0x00, 0x00, 0xE8, -1,   -1,   -1,   -1,   0x48, 0x8B,
                                0x05, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x08, 0xE8, -1,   -1,   -1,   -1};
const int16_t SONG_GETTER[] = {0x48, 0x8B, 0x05, -1,   -1,   -1,   -1,   0x48, 0x63, 0x0D,
                               -1,   -1,   -1,   -1,   0x48, 0x8B, 0x04, 0xC8, 0xC3};
const int16_t CLIP_OFFSETS[] = {0x55, 0x56, 0x53, 0x48, 0x83, 0xEC, 0x60, 0x48, 0x8B, 0xEC, 0x66, 0x44, 0x0F, 0x7F,
                                0x45, 0x50, 0x66, 0x0F, 0x7F, 0x7D, 0x40, 0x66, 0x0F, 0x7F, 0x75, 0x30, 0x48, 0x89,
                                0xCB, 0x66, 0x0F, 0x29, 0xCE, 0x66, 0x0F, 0x29, 0xD7, 0xF2, 0x0F, 0x10, 0x05};

template <size_t N>
constexpr size_t count_of(const int16_t (&)[N]) { return N; }

// A zero address means not found. Only song_getter and refresh are required up front; clip_offsets
// matters for audio clips alone, and playlist_add_clip checks it there.
struct PlaylistRoutines {
    bool searched = false;
    uintptr_t song_getter = 0, refresh = 0, redraw = 0, window_variable = 0, window_update = 0, clip_offsets = 0;
    uint32_t stride = 0;  // the stride last read
};

PlaylistRoutines& routines() {
    static PlaylistRoutines r;
    return r;
}

// One match supplies four addresses. For a call, the address of its opcode is passed on; for a
// variable, the address of its displacement and the end of that instruction, from which the
// displacement counts.
void search(PlaylistRoutines& r) {
    uintptr_t p = scan_first(REFRESH_SITE, count_of(REFRESH_SITE));
    if (p) {
        r.refresh = call_target(p + 13);
        r.redraw = call_target(p + 23);
        r.window_variable = rip_target(p + 31, p + 35);
        r.window_update = call_target(p + 38);
        // A relative call takes five bytes, opcode 0xE8 and a four-byte displacement, so a call
        // that ends right at the match starts at p - 5. Without that opcode the getter is searched
        // for by its own bytes below.
        if (is_readable_range(p - 5, 5) && *reinterpret_cast<const uint8_t*>(p - 5) == 0xE8)
            r.song_getter = call_target(p - 5);
    }
    if (!r.song_getter) r.song_getter = scan_unique(SONG_GETTER, count_of(SONG_GETTER));
    r.clip_offsets = scan_unique(CLIP_OFFSETS, count_of(CLIP_OFFSETS));
}

// Answers 0 for an unreadable address as well as for a stored null, so callers need a single test.
uintptr_t pointer_at(uintptr_t address) { return is_readable_range(address, 8) ? read_u64(address) : 0; }

// Copies the bytes, so the address need not be aligned. Unlike pointer_at it checks nothing: the
// caller must know that four bytes are readable.
uint32_t u32_at(uintptr_t address) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), 4);
    return v;
}

struct PlaylistView {
    uintptr_t object = 0;
    uintptr_t table = 0;
    uintptr_t array = 0;
    uint32_t stride = 0;
    uint32_t count = 0;
};

// Takes a snapshot of the fields that get_playlist has just checked. Array and count can go stale
// once FL changes the clips, so each operation takes its own.
bool read_playlist(PlaylistView& v, std::string& error) {
    v.object = get_playlist(error);
    if (!v.object) return false;
    v.table = read_u64(v.object);
    v.array = read_u64(v.object + 8);
    v.stride = u32_at(v.object + 16);
    v.count = u32_at(v.object + 20);
    return true;
}

// Slots are eight bytes apart. The callers use slot 1 to add, 2 to initialise a record and 3 to
// pack.
uintptr_t table_slot(uintptr_t table, int slot) { return read_u64(table + 8 * slot); }

void put_i32(uint8_t* record, size_t at, int32_t v) { std::memcpy(record + at, &v, 4); }

}  // namespace

bool resolve_playlist_routines(std::string& error) {
    PlaylistRoutines& r = searched_once(routines(), search);
    if (r.song_getter && r.refresh) return true;
    error = NOT_FOUND;
    return false;
}

// Follows the chain from song to playlist to table to clip array and tests each link before
// reading through it. The later plain reads in read_playlist and playlist_clips depend on these
// tests.
uintptr_t get_playlist(std::string& error) {
    if (!resolve_playlist_routines(error)) return 0;
    PlaylistRoutines& r = routines();
    void* song = nullptr;
    auto getter = reinterpret_cast<SongGetterFn>(r.song_getter);
    if (!fl_guarded("song getter", [&] { song = getter(); }, error)) return 0;
    auto s = reinterpret_cast<uintptr_t>(song);
    uintptr_t playlist = s ? pointer_at(s + SONG_PLAYLIST_AT) : 0;
    if (!playlist || !is_readable_range(playlist, 24)) {
        error = "no song loaded";
        return 0;
    }
    uintptr_t table = read_u64(playlist);
    // 32 bytes cover slots 0 to 3; slot 0 is not tested because nothing here calls it.
    if (!is_readable_range(table, 32) || !is_executable_address(table_slot(table, 1)) ||
        !is_executable_address(table_slot(table, 2)) || !is_executable_address(table_slot(table, 3))) {
        error = "unexpected playlist object layout";
        return 0;
    }
    uint32_t stride = u32_at(playlist + 16), count = u32_at(playlist + 20);
    // Record fields are read and written at fixed offsets, so an unknown stride is refused rather
    // than guessed at.
    if ((stride != 80 && stride != 88) || count > static_cast<uint32_t>(MAX_CLIPS)) {
        error = "unexpected playlist layout (stride " + std::to_string(stride) + ")";
        return 0;
    }
    // With a count of 0 the array pointer is never followed, so it may hold anything.
    if (count > 0 && !is_readable_range(read_u64(playlist + 8), size_t(stride) * count)) {
        error = "unexpected playlist layout (clip array not readable)";
        return 0;
    }
    r.stride = stride;
    return playlist;
}

// An empty list can mean an empty playlist or a failed lookup; the error text is dropped.
std::vector<PlaylistClip> playlist_clips() {
    std::vector<PlaylistClip> clips;
    PlaylistView v;
    std::string error;
    if (!read_playlist(v, error)) return clips;
    for (uint32_t i = 0; i < v.count; ++i) {
        uintptr_t rec = v.array + size_t(i) * v.stride;
        uint16_t reversed;
        std::memcpy(&reversed, reinterpret_cast<const void*>(rec + 12), 2);
        // The index is the record's place in the array at this moment, so list again after a
        // change before using it to remove a clip.
        clips.push_back({static_cast<int>(i), read_i32(rec), u32_at(rec + 4), read_i32(rec + 8), MAX_TRACK - reversed});
    }
    return clips;
}

int playlist_add_clip(int item, int position, int length, int track, double start, double end, std::string& error) {
    PlaylistView v;
    if (!read_playlist(v, error)) return -1;
    // The cast turns a negative item into a huge number, so one comparison refuses both negative
    // items and those above 16 bits.
    if (position < 0 || length <= 0 || track < 1 || track > MAX_TRACK || static_cast<unsigned>(item) > 0xFFFF) {
        error = "invalid clip arguments";
        return -1;
    }
    PlaylistRoutines& r = routines();
    void* playlist = reinterpret_cast<void*>(v.object);
    // Zeroed and larger than any stride, so FL's record routines never write past it.
    alignas(16) uint8_t record[CLIP_RECORD_BYTES] = {};
    // FL fills in its defaults first; the fields set below would be lost if this ran after them.
    auto init = reinterpret_cast<RecordFn>(table_slot(v.table, 2));
    if (!fl_guarded("playlist InitRecord", [&] { init(playlist, record); }, error)) return -1;
    put_i32(record, 0, position);
    // The low half is 0x5000 for audio clips too: item 3 gives 0x00035000 and item 0x5001 gives
    // 0x50015000.
    put_i32(record, 4, static_cast<int32_t>(PATTERN_ITEM_BASE | (static_cast<uint32_t>(item) << 16)));
    put_i32(record, 8, length);
    const uint16_t reversed = static_cast<uint16_t>(MAX_TRACK - track);
    std::memcpy(record + 12, &reversed, 2);
    if (static_cast<uint32_t>(item) < PATTERN_ITEM_BASE) {
        if (!r.clip_offsets) {
            error = "FL's audio clip offset routine was not found (FL version changed?)";
            return -1;
        }
        const double one = 1.0;
        std::memcpy(record + 64, &one, 8);
        // A negative start or end asks for the whole clip: -1 and -1 with length 384 become 0.0
        // and 384.0.
        const double s = start >= 0 ? start : 0.0, e = end >= 0 ? end : static_cast<double>(length);
        auto offsets = reinterpret_cast<OffsetsFn>(r.clip_offsets);
        if (!fl_guarded("audio clip offsets", [&] { offsets(record, s, e); }, error)) return -1;
    } else {
        // Patterns do not use the offset routine, so they can be added even when it was not found.
        const int64_t none = -1;
        std::memcpy(record + 24, &none, 8);
    }
    int32_t index = -1;
    auto add = reinterpret_cast<AddFn>(table_slot(v.table, 1));
    if (!fl_guarded("playlist Add", [&] { index = add(playlist, record); }, error)) return -1;
    if (index < 0) {
        error = "FL did not add the clip";
        return -1;
    }
    return index;
}

bool playlist_remove_clip(int index, std::string& error) {
    PlaylistView v;
    if (!read_playlist(v, error)) return false;
    if (index < 0 || static_cast<uint32_t>(index) >= v.count) {
        error = "clip index out of range";
        return false;
    }
    // Removal takes two steps: the item word is overwritten with -1, then FL's pack routine runs
    // over the list. For index 2 and stride 80 the write lands 164 bytes into the array.
    const int32_t removed = -1;
    std::memcpy(reinterpret_cast<void*>(v.array + size_t(index) * v.stride + 4), &removed, 4);
    auto pack = reinterpret_cast<PackFn>(table_slot(v.table, 3));
    void* playlist = reinterpret_cast<void*>(v.object);
    return fl_guarded("playlist Pack", [&] { pack(playlist); }, error);
}

void refresh_playlist() {
    PlaylistView v;
    std::string error;
    if (!read_playlist(v, error)) return;
    PlaylistRoutines& r = routines();
    auto pack = reinterpret_cast<PackFn>(table_slot(v.table, 3));
    void* playlist = reinterpret_cast<void*>(v.object);
    uintptr_t window_variable = r.window_variable;
    auto refresh = reinterpret_cast<VoidFn>(r.refresh);
    auto redraw = reinterpret_cast<RedrawFn>(r.redraw);
    auto update = reinterpret_cast<WindowUpdateFn>(r.window_update);
    // All steps share one guard, so a fault in one skips the rest.
    fl_guarded(
        "playlist refresh",
        [&] {
            pack(playlist);
            refresh();
            redraw(7);
            // The variable leads to a holder and the holder to the window; a null at either step
            // skips the update.
            uintptr_t holder = window_variable ? read_u64(window_variable) : 0;
            uintptr_t window = holder ? read_u64(holder) : 0;
            if (window) update(reinterpret_cast<void*>(window));
        },
        error);
}

bool playlist_window_available() {
    std::string error;
    if (!resolve_playlist_routines(error)) return false;
    // The same two steps as in refresh_playlist, but with checked reads, since no guard surrounds
    // them here.
    uintptr_t holder = pointer_at(routines().window_variable);
    uintptr_t window = holder ? pointer_at(holder) : 0;
    return window != 0;
}

void forget_playlist_lookups() { routines() = PlaylistRoutines{}; }
