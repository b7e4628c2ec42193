/*
 * Loads an effect preset into a mixer slot and adds mixer inserts by calling routines inside FL
 * that are found by byte patterns. Each routine's lookup is kept in a static record until
 * forget_mixer_lookups clears it. Before a call, the object involved is checked: the slot's method
 * table must hold the routine that was found, and the mixer window must have the expected class
 * name. Adding an insert counts as done only when FL's own track count has grown by one.
 */
#include "engine/mixer_inserts.h"

#include <cstring>

#include "engine/channels.h"
#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"
#include "plugins/plugin_lookup.h"

namespace {

using SlotLoadFn = void(FL_CALL*)(void* holder, int32_t where, void* path, int32_t, uint8_t, uint8_t);
using AddTrackFn = void(FL_CALL*)(void* window, int32_t index, int32_t, uint8_t);

// The table must be readable through the 8-byte entry at 240, hence 248.
constexpr size_t HOLDER_TABLE_BYTES = 248, SLOT_LOADER_AT = 240;
// FL's track count includes the two fixed tracks, so a full mixer counts 502.
constexpr int MAX_INSERTS = 500, FIXED_TRACKS = 2;

// The elements are 16 bits wide so that -1, which no byte can equal, can mark positions whose
// value varies.
const int16_t SLOT_LOADER[] = {0x53, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x89, 0xCB, 0x48, 0x89, 0xD9, 0x48, 0x0F,
                               0xB6, 0x44, 0x24, 0x60, 0x88, 0x44, 0x24, 0x20, 0x48, 0x0F, 0xB6, 0x44, 0x24,
                               0x68, 0x88, 0x44, 0x24, 0x28, 0xE8, -1,   -1,   -1,   -1,   0x8B, 0x8B, -1,
                               -1,   0x00, 0x00, 0x8B, 0x93, -1,   -1,   0x00, 0x00, 0xE8};
const int16_t ADD_TRACK[] = {0x55, 0x53, 0x48, 0x83, 0xEC, 0x48, 0x48, 0x8B, 0xEC, 0x48, 0x89, 0x4D, 0x20, 0x89, 0x55,
                             0x2C, 0x44, 0x89, 0x45, 0x30, 0x44, 0x88, 0x4D, 0x37, 0x48, 0xC7, 0x45, 0x38, 0x00, 0x00,
                             0x00, 0x00, 0x90, 0x8B, 0x45, 0x30, 0x85, 0xC0, 0x0F, 0x8E, -1,   -1,   -1,   -1,   0x48,
                             0x0F, 0xB6, 0x05, -1,   -1,   -1,   -1,   0x48, 0x0F, 0xB6, 0x4D, 0x37, 0x84, 0xC9, 0x74,
                             0x02, 0x0C, 0x04, 0x8B, 0x4D, 0x2C, 0x81, 0xF9, 0xF5, 0x01, 0x00, 0x00, 0x75, -1,   0x48,
                             0x8B, 0x0D, -1,   -1,   -1,   -1,   0x8B, 0x09, 0x83, 0xE9, 0x02};
// The -1 runs at 10, 25, 35 and 42 are the displacements that search_track_routine reads to find
// the variables and the update routine.
const int16_t MIXER_VARIABLES[] = {0x48, 0x83, 0xEC, 0x28, 0x83, 0xC8, 0xFF, 0x48, 0x8B, 0x0D, -1,   -1,   -1,
                                   -1,   0x81, 0x39, 0xF6, 0x01, 0x00, 0x00, 0x7D, -1,   0x48, 0x8B, 0x05, -1,
                                   -1,   -1,   -1,   0x8B, 0x08, 0x83, 0xC1, 0x01, 0xE8, -1,   -1,   -1,   -1,
                                   0x48, 0x8B, 0x0D, -1,   -1,   -1,   -1,   0xE8, -1,   -1,   -1,   -1,   0x48,
                                   0x8B, 0x05, -1,   -1,   -1,   -1,   0x8B, 0x00, 0x83, 0xE8, 0x02};

template <size_t N>
constexpr size_t count_of(const int16_t (&)[N]) { return N; }

struct SlotLoader {
    bool searched = false;
    uintptr_t routine = 0;
};

// Only the variables are kept: FL replaces the count object on a project
// load, so the count is read through its variable at every use.
struct TrackRoutine {
    bool searched = false;
    uintptr_t routine = 0;
    uintptr_t count_variable = 0;
    uintptr_t window_variable = 0;
};

SlotLoader& slot_loader() {
    static SlotLoader s;
    return s;
}

TrackRoutine& track_routine() {
    static TrackRoutine t;
    return t;
}

// Confirms the routine by the text it refers to: a 7-byte instruction at +144 has its displacement
// at +147 and ends at +151. The 56 bytes compared are 27 characters and the NUL, so a longer text
// with the same start does not match.
bool increase_text_at(uintptr_t a) {
    static const char16_t TEXT[] = u"increase nr of mixer tracks";
    static_assert(sizeof TEXT == 56);
    if (!is_readable_range(a + 144, 7) || std::memcmp(reinterpret_cast<const void*>(a + 144), "\x48\x8D\x15", 3) != 0)
        return false;
    uintptr_t text = rip_target(a + 147, a + 151);
    return is_readable_range(text, sizeof TEXT) && std::memcmp(reinterpret_cast<const void*>(text), TEXT, sizeof TEXT) == 0;
}

// A pointer to a readable count, read through FL's variable now; 0 otherwise.
uintptr_t count_object(uintptr_t variable) {
    uintptr_t count = variable && is_readable_range(variable, 8) ? read_u64(variable) : 0;
    return count && is_readable_range(count, 4) ? count : 0;
}

// Cross-checks two separately found sites before trusting either. The record is filled only at the
// end, so an early return leaves the routine at 0 and no half-set variables.
void search_track_routine(TrackRoutine& t) {
    uintptr_t a = scan_unique(ADD_TRACK, count_of(ADD_TRACK));
    uintptr_t v = scan_unique(MIXER_VARIABLES, count_of(MIXER_VARIABLES));
    // The loop below may find a 5-byte call starting as late as a + 319, so the range extends 5
    // bytes past 320.
    if (!a || !v || !is_readable_range(a, 320 + 5)) return;
    uintptr_t count = rip_target(v + 10, v + 14);
    // All three displacements must lead to the same count variable, which ties the two sites
    // together.
    if (count != rip_target(v + 25, v + 29) || count != rip_target(a + 77, a + 81) || !increase_text_at(a)) return;
    uintptr_t update = call_target(v + 34);
    bool calls_update = false;
    // A 0xE8 byte may also sit in the middle of another instruction, so it counts only if its
    // target is the update routine that the other site calls.
    for (uintptr_t p = a + 144; p < a + 320 && !calls_update; ++p)
        calls_update = *reinterpret_cast<const uint8_t*>(p) == 0xE8 && call_target(p) == update;
    if (!calls_update || *reinterpret_cast<const uint8_t*>(a + 130) != 0xE8 || !is_executable_address(call_target(a + 130)))
        return;
    uintptr_t window = rip_target(v + 42, v + 46);
    // The count must be readable already at search time; otherwise the routine is treated as not
    // found.
    if (!count_object(count) || !is_readable_range(window, 8)) return;
    t.routine = a;
    t.count_variable = count;
    t.window_variable = window;
}

struct SlotLoadContext {
    SlotLoadFn load;
    uintptr_t holder;
};

// Runs inside with_fl_string_from_text, which supplies the path as an FL string; the holder has to
// come through the context.
void load_into_slot(void* string, void* context) {
    auto* c = static_cast<SlotLoadContext*>(context);
    c->load(reinterpret_cast<void*>(c->holder), -2, string, 0, 1, 1);
}

}  // namespace

bool load_mixer_slot_preset(int track, int slot, const std::string& path, std::string& error) {
    if (!resolve_channel_routines(error)) return false;
    SlotLoader& s = searched_once(slot_loader(), [](SlotLoader& l) { l.routine = scan_unique(SLOT_LOADER, count_of(SLOT_LOADER)); });
    if (!s.routine) {
        error = "FL's mixer slot loader was not found (FL version changed?)";
        return false;
    }
    if (!is_fst_preset(path, error)) return false;
    uintptr_t holder = find_mixer_slot_holder(track, slot, error);
    if (!holder) return false;
    uintptr_t table = read_u64(holder);
    // Compares the object's own table entry with the scanned routine, so an object of another
    // class is refused with its class name instead of being passed to a loader that does not fit
    // it.
    if (!is_readable_range(table, HOLDER_TABLE_BYTES) || read_u64(table + SLOT_LOADER_AT) != s.routine) {
        error = "unexpected mixer slot object (" + fl_object_class_name(holder) + ")";
        return false;
    }
    SlotLoadContext context{reinterpret_cast<SlotLoadFn>(s.routine), holder};
    return with_fl_string_from_text("mixer slot load", path, load_into_slot, &context, error);
}

bool resolve_mixer_track_routine(std::string& error) {
    if (searched_once(track_routine(), search_track_routine).routine) return true;
    error = "FL's add-mixer-track routine was not found (FL version changed?)";
    return false;
}

int add_mixer_insert(std::string& error) {
    if (!resolve_mixer_track_routine(error)) return -1;
    const TrackRoutine& t = track_routine();
    uintptr_t window = read_u64(t.window_variable);
    // The window is read through its variable at each call, because a pointer kept from earlier
    // could have gone stale.
    if (!window || fl_object_class_name(window) != "TFXForm") {
        error = "FL's mixer window object is not available";
        return -1;
    }
    uintptr_t count = count_object(t.count_variable);
    int n = count ? read_i32(count) : 0;
    // Accepts 3 to 502, that is at least one insert. An unreadable count becomes 0 and is refused
    // here too.
    if (n < FIXED_TRACKS + 1 || n > MAX_INSERTS + FIXED_TRACKS) {
        error = "unexpected mixer track count " + std::to_string(n);
        return -1;
    }
    // The range test above lets 502 through so that a full mixer gets its own message.
    if (n == MAX_INSERTS + FIXED_TRACKS) {
        error = "the mixer already has the maximum of " + std::to_string(MAX_INSERTS) + " inserts";
        return -1;
    }
    auto add = reinterpret_cast<AddTrackFn>(t.routine);
    // With 127 tracks there are 125 inserts, so 125 is passed as the index; on success the count
    // becomes 128 and the answer is 126.
    if (!fl_guarded("mixer add insert", [&] { add(reinterpret_cast<void*>(window), n - FIXED_TRACKS, 1, 0); }, error))
        return -1;
    count = count_object(t.count_variable);  // FL may have replaced the object meanwhile
    int m = count ? read_i32(count) : 0;
    // A call that returns normally is not proof enough: any change other than plus one is reported
    // as an error with both counts.
    if (m == n + 1) return m - FIXED_TRACKS;
    error = "FL did not add a mixer insert (track count " + std::to_string(n) + " -> " + std::to_string(m) + ")";
    return -1;
}

void forget_mixer_lookups() {
    // Assigning fresh records also clears the searched flags, so the next use scans again.
    slot_loader() = SlotLoader{};
    track_routine() = TrackRoutine{};
}
