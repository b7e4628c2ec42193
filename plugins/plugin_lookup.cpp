/*
 * Finds the objects behind a channel or mixer slot by calling FL's own lookup functions, which are
 * located by byte patterns and kept in one cache. A target is range-checked when it is a mixer
 * slot, then looked up under fl_guarded, and the returned pointers are tested for readable memory
 * before use. A negative slot means a channel throughout. The resolve functions must succeed
 * before a cached address is called.
 */
#include "plugins/plugin_lookup.h"

#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"
#include "platform/modules.h"

namespace {

using ChannelLookupFn = void(FL_CALL*)(uint32_t index, uint8_t flag, void** holder);
using MixerLookupFn = void*(FL_CALL*)(uint32_t id);

// The 64 bytes tested on a holder include the plugin pointer, which takes bytes 48 to 55.
constexpr size_t HOLDER_BYTES = 64, HOLDER_PLUGIN_AT = 48, WRAPPER_BYTES = 16;
constexpr int UNKNOWN_LIMIT_TRACKS = 128, MAX_SLOT = 9;

// The elements are wider than a byte so that -1 can mark a position without equalling a real byte
// value.
const int16_t CHANNEL_LOOKUP[] = {0x53, 0x48, 0x83, 0xEC, 0x20, 0x4C, 0x89, 0xC3, 0x33, 0xC0, 0x84, 0xD2, 0x74, -1,
                                  0x48, 0x8B, 0x15, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x12, 0x8B, 0x52, 0x10, 0x83,
                                  0xEA, 0x01, 0x48, 0x63, 0xD2, 0x4C, 0x63, 0xC1, 0x4D, 0x85, 0xC0, 0x7C, -1,   0x4C,
                                  0x3B, 0xC2, 0x7F, -1,   0x48, 0x8B, 0x05, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x00,
                                  0x89, 0xCA, 0x48, 0x89, 0xC1, 0xE8};
const int16_t MIXER_LOOKUP[] = {
    0x55, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x8B, 0xEC, 0x33, 0xC0, 0x8B, 0xD1, 0xC1, 0xEA, 0x10, 0x4C, 0x8B, 0x05, -1, -1,
    -1,   -1,   0x4D, 0x8B, 0x00, 0x41, 0x3B, 0x50, 0x10, 0x7D, -1,   0x48, 0x8B, 0x05, -1,   -1,   -1,   -1,   0x48, 0x8B,
    0x08, 0xE8, -1,   -1,   -1,   -1,   0xEB, -1,   0x8B, 0xD1, 0x48, 0x81, 0xFA, 0x00, 0x00, 0x00, 0x70, 0x7C, -1,   0x41,
    0xB8, 0xFF, 0xFF, 0xFF, 0xEF, 0x49, 0x3B, 0xD0, 0x7F, -1,   0x8B, 0xC1, 0x2D, 0x00, 0x00, 0x00, 0x70, 0xC1, 0xE8, 0x10,
    0x8B, 0xC8, 0xC1, 0xE9, 0x06, 0x89, 0x4D, 0x2C, 0x83, 0xE0, 0x3F, 0x89, 0x45, 0x28, 0x48, 0x8B, 0x05};
const int16_t TRACK_COUNT[] = {0x81, 0xF9, 0xF5, 0x01, 0x00, 0x00, 0x74, -1,   0x85, 0xC9, 0x7C, -1,
                               0x48, 0x8B, 0x05, -1,   -1,   -1,   -1,   0x8B, 0x00, 0x83, 0xE8, 0x02,
                               0x3B, 0xC8, 0x7E, -1,   0x33, 0xC0, 0xEB, -1,   0xB0, 0x01, 0xC3};

template <size_t N>
constexpr size_t count_of(const int16_t (&)[N]) { return N; }

// The flag is separate because an address of 0 is also the outcome of a search that found nothing.
struct Cached {
    bool searched = false;
    uintptr_t address = 0;
};

struct LookupCache {
    Cached channel, mixer, count_variable;
};

LookupCache& cache() {
    static LookupCache c;
    return c;
}

// The pattern's length comes from the array type, so editing a pattern cannot leave a wrong count
// behind. The result is 0 when the scan gave no address.
template <size_t N>
uintptr_t unique_once(Cached& c, const int16_t (&pattern)[N]) {
    searched_once(c, [&](Cached& s) { s.address = scan_unique(pattern, N); });
    return c.address;
}

uintptr_t count_variable() {
    Cached& c = cache().count_variable;
    searched_once(c, [](Cached& s) {
        uintptr_t m = scan_unique(TRACK_COUNT, count_of(TRACK_COUNT));
        // The match contains a 4-byte relative offset at m + 15, counted from m + 19. Without a
        // match the address stays 0, and the track count is then unknown.
        s.address = m ? rip_target(m + 15, m + 19) : 0;
    });
    return c.address;
}

std::string out_of_range(int track, int slot) {
    return "mixer track " + std::to_string(track) + " / slot " + std::to_string(slot) + " is out of range";
}

// Tracks 0..limit-1 when FL's count is known, else 0..127; slots 0..9.
bool mixer_target_in_range(int track, int slot) {
    int limit = mixer_track_limit();
    if (limit <= 0) limit = UNKNOWN_LIMIT_TRACKS;
    // The cast turns a negative slot into a huge number, so one comparison refuses both -1 and 10.
    return track >= 0 && track < limit && static_cast<unsigned>(slot) <= MAX_SLOT;
}

// The caller checks the range first. True means only that the call came back; holder can still be
// 0 and must be tested.
bool call_mixer_lookup(int track, int slot, uintptr_t& holder, std::string& error) {
    if (!resolve_mixer_plugin_lookup(error)) return false;
    // This address is valid only after the resolve step above, which fills the cache.
    auto lookup = reinterpret_cast<MixerLookupFn>(cache().mixer.address);
    uint32_t id = mixer_plugin_id(track, slot);
    void* found = nullptr;
    if (!fl_guarded("mixer plugin lookup", [&] { found = lookup(id); }, error)) return false;
    holder = reinterpret_cast<uintptr_t>(found);
    return true;
}

// An address that belongs to no module makes the result false, even when both are the same.
bool same_module(uintptr_t a, uintptr_t b) {
    ModuleInfo ma, mb;
    return module_at_address(a, ma) && module_at_address(b, mb) && ma.base == mb.base;
}

bool in_engine_module(uintptr_t address) {
    ModuleInfo m, engine;
    return module_at_address(address, m) && find_module(ENGINE_MODULE_NAME, engine) && m.base == engine.base;
}

}  // namespace

std::string describe_plugin_target(int index, int slot) {
    if (slot < 0) return "channel " + std::to_string(index);
    return "mixer track " + std::to_string(index) + " slot " + std::to_string(slot);
}

int mixer_track_limit() {
    uintptr_t variable = count_variable();
    // The located variable holds a pointer to the count, not the count itself, so two reads are
    // needed, each behind its own range check.
    uintptr_t count = variable && is_readable_range(variable, 8) ? read_u64(variable) : 0;
    if (!count || !is_readable_range(count, 4)) return -1;
    int32_t v = read_i32(count);
    // Values outside 2..1000 are treated as a misread and give -1, for which the range check falls
    // back to 128 tracks. A stored 127 gives a limit of 126, so tracks 0 to 125 are accepted.
    return v >= 2 && v <= 1000 ? v - 1 : -1;
}

bool resolve_channel_plugin_lookup(std::string& error) {
    if (unique_once(cache().channel, CHANNEL_LOOKUP)) return true;
    error = "FL's channel plugin lookup was not found (FL version changed?)";
    return false;
}

bool resolve_mixer_plugin_lookup(std::string& error) {
    if (unique_once(cache().mixer, MIXER_LOOKUP)) return true;
    error = "FL's mixer plugin lookup was not found (FL 2025 or newer needed for mixer slots)";
    return false;
}

// Each track spans 64 steps of 0x10000, so slots 0 to 9 never run into the next track. Track 3
// slot 2 gives 3 * 64 + 2 = 0xC2 and the id 0x70C20000.
uint32_t mixer_plugin_id(int track, int slot) {
    return 0x70000000u + static_cast<uint32_t>(track * 64 + slot) * 0x10000u;
}

bool find_plugin_holder(int index, int slot, uintptr_t& holder, uintptr_t& wrapper, std::string& error) {
    holder = wrapper = 0;
    if (slot >= 0) {
        if (!mixer_target_in_range(index, slot)) {
            error = out_of_range(index, slot);
            return false;
        }
        if (!call_mixer_lookup(index, slot, holder, error)) return false;
    } else {
        if (!resolve_channel_plugin_lookup(error)) return false;
        auto lookup = reinterpret_cast<ChannelLookupFn>(cache().channel.address);
        // The channel lookup delivers its holder through this pointer, whereas the mixer lookup
        // returns it. A lookup that stores nothing leaves null, reported below as no plugin.
        void* found = nullptr;
        uint32_t channel = static_cast<uint32_t>(index);
        if (!fl_guarded("channel plugin lookup", [&] { lookup(channel, 1, &found); }, error)) return false;
        holder = reinterpret_cast<uintptr_t>(found);
    }
    const std::string no_plugin = describe_plugin_target(index, slot) + " has no plugin";
    if (!holder || !is_readable_range(holder, HOLDER_BYTES)) {
        holder = 0;
        error = no_plugin;
        return false;
    }
    wrapper = read_u64(holder + HOLDER_PLUGIN_AT);
    // The holder stays set on this failure: the slot itself was found, only its plugin pointer is
    // missing or unreadable.
    if (!wrapper || !is_readable_range(wrapper, WRAPPER_BYTES)) {
        wrapper = 0;
        error = no_plugin;
        return false;
    }
    return true;
}

// Unlike find_plugin_holder, this accepts a slot without a plugin, because the plugin pointer is
// not examined. A result of 0 comes with an error text.
uintptr_t find_mixer_slot_holder(int track, int slot, std::string& error) {
    if (!mixer_target_in_range(track, slot)) {
        error = out_of_range(track, slot);
        return 0;
    }
    uintptr_t holder = 0;
    if (!call_mixer_lookup(track, slot, holder, error)) return 0;
    if (!holder || !is_readable_range(holder, HOLDER_BYTES)) {
        error = "mixer track " + std::to_string(track) + " slot " + std::to_string(slot) + " was not found";
        return 0;
    }
    return holder;
}

// Narrows find_plugin_holder to the two wrapper classes and then checks the method tables. The
// outputs can be set even when it fails, so the return value decides.
bool find_wrapped_plugin(int index, int slot, uintptr_t& holder, uintptr_t& wrapper, std::string& error) {
    if (!find_plugin_holder(index, slot, holder, wrapper, error)) return false;
    std::string name = fl_object_class_name(wrapper);
    if (name != "TGeneratorWrapper" && name != "TEffectWrapper") {
        error = describe_plugin_target(index, slot) + " does not host a wrapped VST/CLAP plugin (" +
                (name.empty() ? std::string("no plugin") : name) + ")";
        return false;
    }
    uintptr_t table = read_u64(wrapper);
    uintptr_t holder_table = read_u64(holder);
    // The 32 bytes reach to the end of the entry at 24, and each test comes before the read that
    // depends on it.
    bool layout = table && is_readable_range(table, 32) && is_executable_address(read_u64(table + 24)) &&
                  is_readable_range(holder_table, 8) && is_executable_address(read_u64(holder_table));
    if (!layout) {
        error = "unexpected plugin object layout";
        return false;
    }
    // The wrapper's first and fourth methods must share a module, and the holder's first must
    // belong to the engine. Executable memory alone would also accept code from elsewhere.
    if (!same_module(read_u64(table), read_u64(table + 24)) || !in_engine_module(read_u64(holder_table))) {
        error = "unexpected plugin object layout (code outside the wrapper/FL modules)";
        return false;
    }
    return true;
}

// Clears failed searches as well as found addresses, so the next lookup scans again.
void forget_plugin_lookups() { cache() = LookupCache{}; }
