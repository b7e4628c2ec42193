// FL's automation clips: the create routine that uses "AutoTrack.fst" after
// its "create automation clip" undo text, the automation channel object with
// its envelope holder and envelope, the envelope's dynamic array of 32-byte
// points resized by FL's array routine under FL's song lock, and the site
// that names the song lock and the points' element type. A project load
// frees the clips' objects and poisons their memory.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "devhost/host_os.h"
#include "engine/fl_call.h"

namespace {

// The blocks must reach past the 8-byte pointers stored in them: the envelope field ends at 0x2C0
// of 0x400 bytes, the array field at 48 of 64.
constexpr size_t OBJECT_BYTES = 0x400, SMALL_BYTES = 64, ID_AT = 156, HOLDER_ENVELOPE_AT = 16, ARRAY_AT = 40;
constexpr int32_t ENVELOPE_FIELD_AT = 0x2B8;
constexpr int64_t MAX_POINTS = 1 << 20;
// A pointer read from poisoned memory is 0xFEFEFEFEFEFEFEFE, which is no canonical x86-64 address,
// so using it faults instead of quietly working.
constexpr uint8_t POISON = 0xFE;
constexpr int TYPE_AUTOMATION = 5;

// Zeroed heap bytes whose address stays the same when the Block is moved, so raw addresses stored
// in other blocks remain valid.
struct Block {
    explicit Block(size_t n) : bytes(new uint8_t[n]()), size(n) {}
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
    uintptr_t address() const { return reinterpret_cast<uintptr_t>(bytes.get()); }
};

// The three blocks form a chain of raw addresses, object to holder to envelope, and the envelope
// holds the pointer to the points. That pointer starts as null, the empty array.
struct AutomationClip {
    Block object{OBJECT_BYTES}, holder{SMALL_BYTES}, envelope{SMALL_BYTES};
    int channel = -1;
    uint32_t target = 0;
    int32_t committed = -1;  // the count FL was last told, -1 before the first
};

// FL's dynamic array: a count before the elements, the field pointing at the first.
struct ArrayHeader {
    int64_t references;
    int64_t length;
};

struct AutomationState {
    // Guards the point arrays. Code that needs both locks takes this one first and list_mutex
    // second; the reverse order could deadlock.
    alignas(16) unsigned char song_lock[FL_CRITICAL_SECTION_BYTES];  // FL's CRITICAL_SECTION
    std::mutex list_mutex;                  // the list itself, for readers on other threads
    std::vector<std::unique_ptr<AutomationClip>> clips;
    std::vector<std::unique_ptr<AutomationClip>> freed;  // poisoned, kept mapped as freed heap stays
    bool lock_ready = false;
    // Atomic because it is read without either lock.
    std::atomic<long> torn_reads{0};
    bool fault_on_change = false;
};

// Never destroyed: the arrays FL made live as long as the process.
AutomationState& state() {
    static AutomationState* s = new AutomationState;
    return *s;
}

void put_u64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

// The header is the 16 bytes just before the first point; null stands for the empty array and has
// no header.
ArrayHeader* header_of(void* elements) {
    return elements ? reinterpret_cast<ArrayHeader*>(static_cast<uint8_t*>(elements) - sizeof(ArrayHeader)) : nullptr;
}

int64_t array_length(void* elements) { return elements ? header_of(elements)->length : 0; }

void free_array(void* elements) {
    ArrayHeader* h = header_of(elements);
    if (!h) return;
    // The byte count is worked out before memset overwrites the length it comes from. With 3
    // points of 32 bytes, 16 + 96 = 112 bytes are poisoned.
    std::memset(h, POISON, sizeof(ArrayHeader) + static_cast<size_t>(h->length) * ENGINE_POINT_BYTES);
    std::free(h);
}

[[noreturn]] void fail_assertion(const char* what) {
    std::fprintf(stderr, "plivetfl-host: FL's envelope resize %s\n", what);
    std::abort();
}

// FL's array routine: (field, element type, dimensions, length); the points kept, new ones zeroed.
FL_CALL void envelope_resize(void** field, const void* type, int64_t dimensions, int64_t length) {
    // The lock is checked first, because everything below reads or replaces an array that other
    // threads read under it.
    if (!host_lock_held_by_caller(state().song_lock)) fail_assertion("was called without FL's song lock");
    // The element type is compared by address, so a copy of the same type bytes is refused.
    if (type != reinterpret_cast<const void*>(engine_image_address("automation.point_type")) || dimensions != 1 ||
        length < 0 || length > MAX_POINTS)
        fail_assertion("was given a wrong element type or length");
    void* old = *field;
    // An empty array is a null field, never a header with length 0.
    if (length == 0) {
        *field = nullptr;
        free_array(old);
        return;
    }
    size_t bytes = static_cast<size_t>(length) * ENGINE_POINT_BYTES;
    // calloc zeroes the whole block, which is what makes added points zero.
    auto* h = static_cast<ArrayHeader*>(std::calloc(1, sizeof(ArrayHeader) + bytes));
    if (!h) fail_assertion("ran out of memory");
    h->references = 1;
    h->length = length;
    // Growing from 2 to 5 points copies 64 bytes and leaves 96 zero; shrinking from 5 to 2 copies
    // 64 and drops the rest.
    int64_t kept = std::min(length, array_length(old));
    if (kept > 0) std::memcpy(h + 1, old, static_cast<size_t>(kept) * ENGINE_POINT_BYTES);
    *field = h + 1;
    // Freed only after its points are copied and the field points at the new block. Every resize
    // moves the array, so an elements pointer kept from before is stale.
    free_array(old);
}

void* array_of(const AutomationClip& c) {
    void* elements;
    std::memcpy(&elements, c.envelope.bytes.get() + ARRAY_AT, 8);
    return elements;
}

// Copies the points out, so the result can be used after the locks are released. The caller holds
// list_mutex.
EngineAutomationClip snapshot(const AutomationClip& c) {
    EngineAutomationClip out;
    out.channel = c.channel;
    out.target = c.target;
    out.committed = c.committed;
    void* elements = array_of(c);
    auto n = static_cast<size_t>(array_length(elements));
    out.points.resize(n);
    for (size_t i = 0; i < n; ++i)
        std::memcpy(out.points[i].bytes, static_cast<uint8_t*>(elements) + i * ENGINE_POINT_BYTES, ENGINE_POINT_BYTES);
    return out;
}

// The envelope's slot 8: FL takes the new point count and shows the clip.
FL_CALL void envelope_changed(void* envelope, int32_t count) {
    AutomationState& s = state();
    // Comes before the mutex is taken, so the fault leaves no lock held; volatile keeps the
    // compiler from dropping the store.
    if (s.fault_on_change) *static_cast<volatile int*>(nullptr) = count;  // FL's access violation
    std::lock_guard<std::mutex> list(s.list_mutex);
    for (auto& c : s.clips) {
        if (c->envelope.bytes.get() != envelope) continue;
        // The resize has to come before this call: the array must already have the length being
        // reported.
        if (array_length(array_of(*c)) != count) fail_assertion("count differs from the array FL was told");
        c->committed = count;
        const EngineProjectHooks& hooks = engine_project_hooks();
        // Runs with list_mutex held, so a hook that asks for the clips again would deadlock.
        if (hooks.set_automation_points) hooks.set_automation_points(c->channel, c->target, snapshot(*c).points);
    }
}

// Makes the channel first, then a clip whose blocks are linked as FL's objects would be. Returns
// the object's address, or null when no channel could be added.
FL_CALL void* automation_create(uint32_t target, int32_t, int32_t, int32_t, int32_t) {
    int channel = engine_add_channel({TYPE_AUTOMATION, "", ""});
    if (channel < 0) return nullptr;
    auto clip = std::make_unique<AutomationClip>();
    clip->channel = channel;
    clip->target = target;
    uint8_t* o = clip->object.bytes.get();
    put_u64(o, engine_image_address("automation.channel_class"));
    // The channel index sits in the upper 16 bits: channel 3 is stored as 0x00030000.
    auto id = static_cast<int32_t>(channel << 16);
    std::memcpy(o + ID_AT, &id, 4);
    put_u64(o + ENVELOPE_FIELD_AT, clip->holder.address());
    put_u64(clip->holder.bytes.get(), engine_image_address("automation.holder_class"));
    put_u64(clip->holder.bytes.get() + HOLDER_ENVELOPE_AT, clip->envelope.address());
    put_u64(clip->envelope.bytes.get(), engine_image_address("automation.envelope_class"));
    AutomationState& s = state();
    std::lock_guard<std::mutex> list(s.list_mutex);
    s.clips.push_back(std::move(clip));
    // Still valid when the list grows, since the vector moves only the owning pointers and not the
    // blocks.
    return s.clips.back()->object.bytes.get();
}

FL_CALL void song_lock_enter(void* m) { host_lock_enter(m); }
FL_CALL void song_lock_leave(void* m) { host_lock_leave(m); }
FL_CALL void automation_noop() {}

// Runs its body once, so placing the routines again doesn't reinitialise a lock that may already
// be in use.
void init_song_lock(AutomationState& s) {
    if (s.lock_ready) return;
    host_lock_init(s.song_lock);
    s.lock_ready = true;
}

}  // namespace

void place_automation_create_routine(ImageBuilder& b, const std::string& label, int32_t envelope_field) {
    // The frame is made and undone, then C++ goes on; FL's body, never run, follows the jump.
    place(b, IMAGE_CODE, label,
          "55 53 48 81 EC 28 01 00 00 48 8B EC 48 8D A5 28 01 00 00 5B 5D E9 {rel32 automation.create.cpp}"
          "48 8D 15 {disp32 text.create_automation} E8 {rel32 automation.noop}"
          "8B 88 9C 00 00 00 8B 95 10 01 00 00 41 B8 11 00 00 00 E8 {rel32 automation.noop}"
          "48 8B 85 20 01 00 00 48 8B 80 " + hex_le32(envelope_field) + " 48 85 C0 74 05"
          "48 8D 15 {disp32 text.auto_track} E8 {rel32 automation.noop} C3");
}

void place_automation_routines(ImageBuilder& b, const EngineImageOptions& options) {
    AutomationState& s = state();
    init_song_lock(s);
    s.fault_on_change = false;
    // Drops clips left from an earlier image. It needs the lock made above and would return early
    // without it.
    engine_automation_project_loaded();
    place_wide_text(b, "text.create_automation", u"create automation clip");
    place_wide_text(b, "text.auto_track", u"AutoTrack.fst");
    place_thunk(b, "automation.noop", "", reinterpret_cast<const void*>(&automation_noop));
    place_thunk(b, "automation.create.cpp", "", reinterpret_cast<const void*>(&automation_create));
    place_thunk(b, "automation.resize.cpp", "", reinterpret_cast<const void*>(&envelope_resize));
    place_thunk(b, "automation.changed", "", reinterpret_cast<const void*>(&envelope_changed));
    place_thunk(b, "song_lock.enter", "", reinterpret_cast<const void*>(&song_lock_enter));
    place_thunk(b, "song_lock.leave", "", reinterpret_cast<const void*>(&song_lock_leave));
    // Leaving this routine out gives an image in which a search for it finds nothing.
    if (!options.omit.count("automation.create")) place_automation_create_routine(b, "automation.create", ENVELOPE_FIELD_AT);
    // The array routine's frame (the arguments kept in the caller's home slots), undone before C++ goes on.
    place(b, IMAGE_CODE, "automation.resize",
          "55 53 48 83 EC 28 48 8B EC 4C 89 4D 58 48 89 4D 40 48 89 55 48 4C 89 45 50"
          "48 8B 4D 40 48 8B 55 48 4C 8B 45 50 4C 8B 4D 58 48 8D 65 28 5B 5D E9 {rel32 automation.resize.cpp}");
    place(b, IMAGE_RDATA, "automation.point_type", "0E 09 54 45 6E 76 50 6F 69 6E 74 20 00 00 00 01 00 00 00");
    // Zero until start_automation_routines stores the lock's address in it.
    place(b, IMAGE_DATA, "automation.song_lock_var", "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "automation.element_type_var", "{abs64 automation.point_type}");
    // FL's code that resizes an envelope under the song lock and tells it; found by its bytes, never run.
    place(b, IMAGE_CODE, "automation.lock_site",
          "48 8B 0D {disp32 automation.song_lock_var} E8 {rel32 song_lock.enter} 48 8D 4B 28 48 8B 55 30"
          "4C 8B 05 {disp32 automation.element_type_var} E8 {rel32 automation.resize} 48 89 D9 48 8B 1B FF 53 40"
          "48 8B 0D {disp32 automation.song_lock_var} E8 {rel32 song_lock.leave} C3");
    place_class(b, "automation.channel_class", "TAutomationChannel", {"automation.noop"});
    place_class(b, "automation.holder_class", "TEnvelopeHolder", {"automation.noop"});
    // Nine slots, so that index 8, at byte offset 64 in the table, is the last and reaches
    // envelope_changed.
    std::vector<std::string> envelope(9, "automation.noop");
    envelope[8] = "automation.changed";
    place_class(b, "automation.envelope_class", "TEnvelope", envelope);
}

void start_automation_routines() {
    uintptr_t variable = engine_image_address("automation.song_lock_var");
    void* lock = state().song_lock;
    // The variable receives the address of the lock, not its contents, so code reading the image
    // reaches the same lock as this file.
    if (variable) std::memcpy(reinterpret_cast<void*>(variable), &lock, 8);
}

void* engine_song_lock() { return state().song_lock; }

std::vector<EngineAutomationClip> engine_automation_clips() {
    AutomationState& s = state();
    std::vector<EngineAutomationClip> out;
    // envelope_resize insists on this lock, so no array can be replaced while its points are being
    // copied.
    host_lock_enter(s.song_lock);
    {
        std::lock_guard<std::mutex> list(s.list_mutex);
        for (const auto& c : s.clips) out.push_back(snapshot(*c));
    }
    host_lock_leave(s.song_lock);
    return out;
}

void engine_automation_project_loaded() {
    AutomationState& s = state();
    // Before the lock exists there is nothing to guard and no image has been placed.
    if (!s.lock_ready) return;
    host_lock_enter(s.song_lock);
    {
        std::lock_guard<std::mutex> list(s.list_mutex);
        for (auto& c : s.clips) {
            // The array goes first, because its address is read from the envelope block that the
            // next line poisons.
            free_array(array_of(*c));
            for (Block* block : {&c->object, &c->holder, &c->envelope}) std::memset(block->bytes.get(), POISON, block->size);
            // Moved rather than destroyed, so a stale pointer to the clip reads poison and not
            // memory reused for something else.
            s.freed.push_back(std::move(c));
        }
        // Removes the null pointers that the moves left behind.
        s.clips.clear();
    }
    host_lock_leave(s.song_lock);
}

// Stands in for FL's audio-side reader: it compares each array's length with the count last
// reported.
void engine_read_automation() {
    AutomationState& s = state();
    if (!s.lock_ready) return;
    host_lock_enter(s.song_lock);
    {
        std::lock_guard<std::mutex> list(s.list_mutex);
        // A mismatch seen under the song lock means the lock was released between a resize and its
        // envelope_changed. An array of 5 points with 3 committed counts once per call; a clip
        // never reported (-1) is skipped.
        for (const auto& c : s.clips)
            if (c->committed >= 0 && array_length(array_of(*c)) != c->committed) ++s.torn_reads;
    }
    host_lock_leave(s.song_lock);
}

long engine_automation_torn_reads() { return state().torn_reads.load(); }

void engine_automation_fault_on_change(bool fault) { state().fault_on_change = fault; }
