/*
 * Creates automation clips through FL's own routine and replaces the points of their envelopes.
 * The routines and variables are found once by byte patterns and string references. A created clip
 * is remembered by its channel id, and set_automation_points accepts no other ids. Before writing,
 * it checks that the remembered object is still the same one, follows its pointers to the
 * envelope, and holds FL's song lock while the point array is rebuilt.
 */
#include "engine/automation_clips.h"

#include <cstring>
#include <map>

#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"
#include "engine/playlist_clips.h"
#include "platform/critical_section.h"

namespace {

using CreateFn = void*(FL_CALL*)(uint32_t target, int32_t, int32_t, int32_t, int32_t);
using ResizeFn = void(FL_CALL*)(void* array_field, void* element_type, int64_t dimensions, int64_t length);
using EnvelopeChangedFn = void(FL_CALL*)(void* envelope, int32_t count);

// Byte offsets and sizes inside FL's objects. A change in FL's layout makes them wrong, which is
// why the code below checks that addresses are readable before following them.
constexpr size_t ID_AT = 156, HOLDER_ENVELOPE_AT = 16, ENVELOPE_BYTES = 48, ENVELOPE_ARRAY_AT = 40;
constexpr size_t ENVELOPE_TABLE_BYTES = 72, ENVELOPE_CHANGED_AT = 64, POINT_BYTES = 32;
// FIELD_DISP_AT is the index in ENVELOPE_FIELD of the four open bytes that hold the envelope
// field's offset; it must move if the pattern does.
constexpr size_t CREATE_SPAN = 4096, PROLOGUE_DISTANCE = 1024, FIELD_DISP_AT = 33;
constexpr int32_t MIN_FIELD = 512, MAX_FIELD = 4095;

const int16_t CREATE_PROLOGUE[] = {0x55, 0x53, 0x48, 0x81, 0xEC, -1, 0x01, 0x00, 0x00, 0x48, 0x8B, 0xEC};
const int16_t ENVELOPE_FIELD[] = {0x8B, 0x88, 0x9C, 0x00, 0x00, 0x00, 0x8B, 0x95, -1,   -1,   -1,   -1,   0x41, 0xB8,
                                  0x11, 0x00, 0x00, 0x00, 0xE8, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x85, -1,   -1,
                                  -1,   -1,   0x48, 0x8B, 0x80, -1,   -1,   -1,   -1,   0x48, 0x85, 0xC0};
const int16_t ENVELOPE_RESIZE[] = {0x55, 0x53, 0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0xEC, 0x4C, 0x89, 0x4D, 0x58,
                                   0x48, 0x89, 0x4D, 0x40, 0x48, 0x89, 0x55, 0x48, 0x4C, 0x89, 0x45, 0x50};
const int16_t SONG_LOCK_SITE[] = {0x48, 0x8B, 0x0D, -1,   -1,   -1,   -1,   0xE8, -1,   -1,   -1,   -1,   0x48,
                                  0x8D, 0x4B, 0x28, 0x48, 0x8B, 0x55, -1,   0x4C, 0x8B, 0x05, -1,   -1,   -1,
                                  -1,   0xE8, -1,   -1,   -1,   -1,   0x48, 0x89, 0xD9, 0x48, 0x8B, 0x1B, 0xFF,
                                  0x53, 0x40, 0x48, 0x8B, 0x0D, -1,   -1,   -1,   -1,   0xE8};

// Takes the length from the array type, so passing a plain pointer fails to compile instead of
// giving a wrong count.
template <size_t N>
constexpr size_t count_of(const int16_t (&)[N]) { return N; }

// create is set only together with a valid envelope_field, so a test of create covers both.
struct AutomationRoutines {
    bool searched = false;
    uintptr_t create = 0, resize = 0, song_lock_variable = 0, element_type_variable = 0;
    int32_t envelope_field = 0;
};

AutomationRoutines& routines() {
    static AutomationRoutines r;
    return r;
}

// The class name is kept because the address alone proves nothing: after a deletion the memory may
// hold another object.
struct CreatedClip {
    uintptr_t object;
    std::string class_name;
};

// Every automation channel this process created, by id; never cleared.
std::map<int32_t, CreatedClip>& created_clips() {
    static std::map<int32_t, CreatedClip> m;
    return m;
}

// The start of the one routine that uses "AutoTrack.fst" after "create automation clip", or 0.
uintptr_t find_create_routine() {
    // From each use of the second name it goes back to a routine start at most PROLOGUE_DISTANCE
    // bytes earlier, and requires a use of the first name in between. With a start at 0x1000, the
    // first name at 0x1080 and the second at 0x1200, the start is accepted.
    std::vector<uintptr_t> named = scan_wide_refs(u"create automation clip");
    uintptr_t accepted = 0;
    int candidates = 0;
    for (uintptr_t b : scan_wide_refs(u"AutoTrack.fst")) {
        uintptr_t p = scan_backward(b, CREATE_PROLOGUE, count_of(CREATE_PROLOGUE), PROLOGUE_DISTANCE);
        if (!p) continue;
        bool between = false;
        for (uintptr_t a : named) between = between || (a > p && a < b);
        // A second reference within the same routine is not counted as a new candidate.
        if (!between || p == accepted) continue;
        accepted = p;
        ++candidates;
    }
    // Several different routines are treated like none, since it would be a guess which one to
    // call.
    return candidates == 1 ? accepted : 0;
}

void search(AutomationRoutines& r) {
    uintptr_t candidate = find_create_routine();
    uintptr_t field = candidate ? scan_in_range(candidate, CREATE_SPAN, ENVELOPE_FIELD, count_of(ENVELOPE_FIELD)) : 0;
    if (field) {
        int32_t offset = read_i32(field + FIELD_DISP_AT);
        // The offset comes from matched code, so it must be plausible for a pointer field: 512 to
        // 4095 and a multiple of 8. Otherwise create stays 0 and the lookup fails.
        if (offset >= MIN_FIELD && offset <= MAX_FIELD && offset % 8 == 0) {
            r.envelope_field = offset;
            r.create = candidate;
        }
    }
    r.resize = scan_unique(ENVELOPE_RESIZE, count_of(ENVELOPE_RESIZE));
    uintptr_t site = scan_unique(SONG_LOCK_SITE, count_of(SONG_LOCK_SITE));
    if (site) {
        // These addresses are relative to the end of their instruction, so both the displacement
        // and the following address are passed. A displacement of 0x2000 at site + 3 leads to site
        // + 0x2007.
        r.song_lock_variable = rip_target(site + 3, site + 7);
        r.element_type_variable = rip_target(site + 23, site + 27);
    }
}

// Returns -1 when the object's memory can no longer be read, so a stale pointer does not fault
// here.
int32_t id_of(uintptr_t object) {
    return is_readable_range(object + ID_AT, 4) ? read_i32(object + ID_AT) : -1;
}

// Class name and id must both still match. A clip whose class name was empty when recorded never
// counts as valid.
bool still_valid(int32_t id, const CreatedClip& c) {
    return !c.class_name.empty() && fl_object_class_name(c.object) == c.class_name && id_of(c.object) == id;
}

// The envelope object behind a channel's holder, or 0 with the error.
uintptr_t envelope_of(uintptr_t object, std::string& error) {
    // Follows object, field, holder and envelope in turn, testing each address before it is read;
    // a null or unreadable step ends in the error.
    uintptr_t field = object + static_cast<uintptr_t>(routines().envelope_field);
    uintptr_t holder = is_readable_range(field, 8) ? read_u64(field) : 0;
    uintptr_t envelope = holder && is_readable_range(holder + HOLDER_ENVELOPE_AT, 8) ? read_u64(holder + HOLDER_ENVELOPE_AT) : 0;
    if (!envelope || !is_readable_range(envelope, ENVELOPE_BYTES)) {
        error = "automation channel has no envelope";
        return 0;
    }
    uintptr_t table = read_u64(envelope);
    // The table entry at ENVELOPE_CHANGED_AT is called later by set_automation_points, so it has
    // to point to executable memory.
    if (!is_readable_range(table, ENVELOPE_TABLE_BYTES) || !is_executable_address(read_u64(table + ENVELOPE_CHANGED_AT))) {
        error = "unexpected automation envelope object";
        return 0;
    }
    return envelope;
}

// FL's CRITICAL_SECTION and element type, both checked; false with the error otherwise.
bool song_lock(void*& section, void*& element_type, std::string& error) {
    // The search found the addresses of variables, so one more read yields the lock and the
    // element type. They are read afresh for each call instead of being cached.
    const AutomationRoutines& r = routines();
    uintptr_t lock = is_readable_range(r.song_lock_variable, 8) ? read_u64(r.song_lock_variable) : 0;
    uintptr_t type = is_readable_range(r.element_type_variable, 8) ? read_u64(r.element_type_variable) : 0;
    if (!lock || !is_readable_range(lock, FL_CRITICAL_SECTION_BYTES) || !type) {
        error = "FL's song lock was not found";
        return false;
    }
    section = reinterpret_cast<void*>(lock);
    element_type = reinterpret_cast<void*>(type);
    return true;
}

// Fills bytes 0 to 12 of a point record. The other 19 of its 32 bytes stay as the resize left
// them.
void write_point(uint8_t* at, const AutomationPoint& p) {
    std::memcpy(at, &p.delta_beats, 4);
    std::memcpy(at + 4, &p.value, 4);
    std::memcpy(at + 8, &p.tension, 4);
    at[12] = 0;
}

}  // namespace

bool resolve_automation_routines(std::string& error) {
    const AutomationRoutines& r = searched_once(routines(), search);
    // envelope_field needs no test here because create is never set without it.
    if (r.create && r.resize && r.song_lock_variable && r.element_type_variable) return true;
    error = "FL's automation routines were not found (FL version changed?)";
    return false;
}

// Returns the new channel's id, or -1 with the error. The playlist window is required before FL's
// routine is called.
int64_t create_automation_clip(uint32_t target_event, std::string& error) {
    if (!resolve_automation_routines(error)) return -1;
    if (!playlist_window_available()) {
        error = "the playlist window is not available";
        return -1;
    }
    auto create = reinterpret_cast<CreateFn>(routines().create);
    void* made = nullptr;
    if (!fl_guarded("automation create", [&] { made = create(target_event, 0, 0, 0, 1); }, error)) return -1;
    auto object = reinterpret_cast<uintptr_t>(made);
    if (!object) {
        error = "FL did not create the automation clip";
        return -1;
    }
    if (!is_readable_range(object + ID_AT, 4)) {
        error = "unexpected automation clip object";
        return -1;
    }
    int32_t id = read_i32(object + ID_AT);
    // Assignment replaces an older entry, so an id that FL gives out again refers to the new
    // object.
    created_clips()[id] = CreatedClip{object, fl_object_class_name(object)};
    return id;
}

// Replaces the whole curve; existing points are not merged. The checks all come before the lock is
// taken, so a refused call leaves the envelope unchanged.
bool set_automation_points(int32_t id, const std::vector<AutomationPoint>& points, std::string& error) {
    if (!resolve_automation_routines(error)) return false;
    auto it = created_clips().find(id);
    if (it == created_clips().end()) {
        error = "not an automation channel created by the bridge in this session";
        return false;
    }
    if (points.size() < 2) {
        error = "need at least 2 points";
        return false;
    }
    if (!still_valid(id, it->second)) {
        // The stale entry is dropped, so the next call with this id reports it as unknown, unless
        // a new clip has taken the id.
        created_clips().erase(it);
        error = "the automation clip created earlier no longer exists (deleted, or the project was reloaded)";
        return false;
    }
    uintptr_t envelope = envelope_of(it->second.object, error);
    void *section = nullptr, *element_type = nullptr;
    if (!envelope || !song_lock(section, element_type, error)) return false;
    auto resize = reinterpret_cast<ResizeFn>(routines().resize);
    auto changed = reinterpret_cast<EnvelopeChangedFn>(read_u64(read_u64(envelope) + ENVELOPE_CHANGED_AT));
    void* array_field = reinterpret_cast<void*>(envelope + ENVELOPE_ARRAY_AT);
    auto count = static_cast<int64_t>(points.size());
    // Held across resizing, writing and notifying, so code in FL that takes the same lock does not
    // see a half-filled array.
    enter_fl_critical_section(section);
    bool ok = fl_guarded("automation points", [&] {
        // Shrinking to zero first discards the old points, so none of them carries over into the
        // new array.
        resize(array_field, element_type, 1, 0);
        resize(array_field, element_type, 1, count);
        // Read after the resize, because resizing can move the array. Three points are then
        // written at offsets 0, 32 and 64.
        auto* array = reinterpret_cast<uint8_t*>(read_u64(envelope + ENVELOPE_ARRAY_AT));
        for (size_t i = 0; i < points.size(); ++i) write_point(array + i * POINT_BYTES, points[i]);
        // Tells the envelope its new point count after the records are complete.
        changed(reinterpret_cast<void*>(envelope), static_cast<int32_t>(count));
    }, error);
    // Reached whether the guarded block succeeded or failed; a lock left held would block other
    // threads that need it.
    leave_fl_critical_section(section);
    // Done after the lock is released, and only when the points were written.
    if (ok) refresh_playlist();
    return ok;
}

// Clears the found addresses but keeps the created clips, so their ids still work after the next
// search.
void forget_automation_lookups() { routines() = AutomationRoutines{}; }
