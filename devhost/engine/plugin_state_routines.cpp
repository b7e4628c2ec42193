// FL's plugin wrappers' state routine (class table entry 3) and the plugin
// holder's lock routine (entry 0). The wrapper writes and reads its state as
// FL keeps it: u32 12, then tagged sections (u32 tag, u64 length, data); the
// plugin's own state is section 0x35 in the VST3 form (u32 1, then sections:
// 1 flags, 3 the processor state holding the parameter values as f64, 2 the
// controller state, 4 FL's parameter slot map). FL's other sections are kept
// per plugin and written back as they were loaded.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "devhost/engine/fl_exceptions.h"
#include "engine/fl_call.h"
#include "platform/memory_stream.h"

namespace {

// STATE_HEADER and VST3_FORM are the leading u32 that unpack_fl_sections demands of the outer and
// the inner block, so saving and loading must use the same pair. The tags below apply only inside
// the inner block.
constexpr uint32_t STATE_HEADER = 12, PLUGIN_STATE_TAG = 0x35, VST3_FORM = 1;
constexpr uint32_t FLAGS_TAG = 1, PROCESSOR_TAG = 3, CONTROLLER_TAG = 2, SLOT_MAP_TAG = 4;
constexpr int32_t MODE_FULL = 0, MODE_SAVE = 1, MODE_PLUGIN_ONLY = 2;
// Byte offsets into the wrapper object. engine_set_wrapper_target writes the pair there and
// target_of reads it back, so a wrapper needs at least 0x108 bytes.
constexpr size_t TARGET_INDEX_AT = 0x100, TARGET_SLOT_AT = 0x104, READ_PIECE = 4096;

using Sections = FlSections;

// Shared by the routines called through the image and the engine_ functions at the end. Sections
// and values are keyed by (index, slot), so two wrappers with the same target share one state.
struct PluginStateState {
    std::map<std::pair<int, int>, Sections> fl_sections;         // FL's own outer sections, by target
    std::map<std::pair<int, int>, std::vector<double>> own_params;  // without a connected project
    EnginePluginStateCalls calls;
    int lock_depth = 0;
    EnginePluginStateScript script;
    FlExceptionObject error{};
    // Keyed by the literal's address, not its characters. The map is allocated and not freed, so a
    // text handed out in an error stays valid even while statics are destroyed.
    std::map<const char16_t*, const char16_t*>* texts = new std::map<const char16_t*, const char16_t*>;  // for the process
};

PluginStateState& state() {
    static PluginStateState s;
    return s;
}

std::pair<int, int> target_of(const void* object) {
    int32_t index, slot;
    std::memcpy(&index, static_cast<const uint8_t*>(object) + TARGET_INDEX_AT, 4);
    std::memcpy(&slot, static_cast<const uint8_t*>(object) + TARGET_SLOT_AT, 4);
    return {index, slot};
}

// FL's texts of its errors, made once each.
[[noreturn]] void raise(const char16_t* message) {
    // The error object lives in the static state because this frame is abandoned by the raise. For
    // the same reason only trivially destructible locals may stand here.
    PluginStateState& s = state();
    const char16_t*& text = (*s.texts)[message];
    if (!text) text = make_fl_text(message);
    s.error.class_table = engine_image_address("plugin.error_class");
    s.error.message = text;
    uintptr_t at = engine_image_address("wrapper.save_restore");
    raise_fl_exception(at, &s.error);
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// Inverse of unpack_fl_sections: each section costs 12 bytes of tag and length plus its data. A
// head with one 4-byte section gives 4 + 12 + 4 = 20 bytes.
std::string pack(uint32_t head, const Sections& sections) {
    std::string out;
    put_u32(out, head);
    for (const auto& [tag, data] : sections) {
        put_u32(out, tag);
        put_u64(out, data.size());
        out += data;
    }
    return out;
}

// The project's hook wins whenever it is set. Otherwise an unknown target gets an empty entry in
// own_params and so reads as no parameters.
std::vector<double> params_of(std::pair<int, int> t) {
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.plugin_params) return hooks.plugin_params(t.first, t.second);
    return state().own_params[t];
}

void set_params(std::pair<int, int> t, const std::vector<double>& values) {
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.set_plugin_params) hooks.set_plugin_params(t.first, t.second, values);
    else state().own_params[t] = values;
}

std::string component_of(std::pair<int, int> t) {
    const EngineProjectHooks& hooks = engine_project_hooks();
    return hooks.plugin_component ? hooks.plugin_component(t.first, t.second) : std::string();
}

// Builds the inner block. The project's component bytes are used when there are any; otherwise the
// processor state is a u32 count and the values as f64. Two parameters then give 4 + 16 = 20
// bytes, and a slot map of 4 + 8 = 12 bytes.
std::string plugin_section(std::pair<int, int> t) {
    std::vector<double> values = params_of(t);
    std::string processor = component_of(t), slot_map, flags, controller;
    if (processor.empty()) {
        put_u32(processor, static_cast<uint32_t>(values.size()));
        for (double v : values) processor.append(reinterpret_cast<const char*>(&v), 8);
    }
    put_u32(slot_map, static_cast<uint32_t>(values.size()));
    // Slot i maps to parameter i, also when the processor bytes came from the project.
    for (uint32_t i = 0; i < values.size(); ++i) put_u32(slot_map, i);
    put_u32(flags, 0);
    put_u32(controller, 0);
    return pack(VST3_FORM, {{FLAGS_TAG, flags}, {PROCESSOR_TAG, processor}, {CONTROLLER_TAG, controller},
                            {SLOT_MAP_TAG, slot_map}});
}

// FL's errors. Each routine does its work where C++ cleans up after itself
// and raises only afterwards: FL's exceptions leave frames without unwinding them.
constexpr const char16_t* UNREADABLE = u"The plugin state could not be read";
constexpr const char16_t* REJECTED = u"The plugin rejected its state";
constexpr const char16_t* UNWRITABLE = u"The plugin state could not be written";
constexpr const char16_t* LOAD_FAULT = u"Access violation in the plugin while loading its state";

// The parameter values of a plugin state section, applied; FL's error for a broken one.
const char16_t* apply_plugin_section(std::pair<int, int> t, const std::string& data) {
    Sections inner;
    if (!unpack_fl_sections(data, VST3_FORM, inner)) return UNREADABLE;
    const EngineProjectHooks& hooks = engine_project_hooks();
    for (const auto& [tag, bytes] : inner) {
        if (tag != PROCESSOR_TAG) continue;
        // The hook answers in three ways: below 0 refuses the state, above 0 means it has taken
        // the bytes, and 0 leaves them to be read here as a count and values.
        int taken = hooks.set_plugin_component ? hooks.set_plugin_component(t.first, t.second, bytes) : 0;
        if (taken < 0) return REJECTED;
        if (taken > 0) continue;
        uint32_t n;
        // The size is tested before the count is copied out, and must then match exactly: a count
        // of 2 needs 20 bytes. The count is widened to size_t before multiplying so that the
        // product does not wrap at 32 bits.
        if (bytes.size() < 4 || (std::memcpy(&n, bytes.data(), 4), bytes.size() != 4 + size_t(n) * 8)) return REJECTED;
        std::vector<double> values(n);
        std::memcpy(values.data(), bytes.data() + 4, size_t(n) * 8);
        set_params(t, values);
    }
    return nullptr;
}

// Reads until a call returns something other than COM_S_OK or gives no bytes. A failed read
// therefore looks like the end of the stream, and the caller parses what came before it.
std::string read_stream(ComStream* s) {
    std::string out;
    char piece[READ_PIECE];
    for (;;) {
        uint32_t n = 0;
        if (s->table->Read(s, piece, sizeof piece, &n) != COM_S_OK || n == 0) return out;
        out.append(piece, n);
    }
}

// Piece by piece, as FL writes its sections.
const char16_t* write_stream(ComStream* s, const std::string& bytes) {
    // 10000 bytes go out as 4096, 4096 and 1808. A short write counts as a failure even when the
    // stream reports success; empty input makes no call and succeeds.
    for (size_t at = 0; at < bytes.size(); at += READ_PIECE) {
        auto n = static_cast<uint32_t>(std::min(READ_PIECE, bytes.size() - at));
        uint32_t written = 0;
        if (s->table->Write(s, bytes.data() + at, n, &written) != COM_S_OK || written != n) return UNWRITABLE;
    }
    return nullptr;
}

// Rebuilds the outer block from the sections kept by the last full load of this target, or from a
// single section 0x00 if there was none, with the plugin's state made afresh from its current
// values.
const char16_t* save_state(PluginStateState& s, std::pair<int, int> t, ComStream* stream) {
    ++s.calls.saves;
    // Reports success with nothing written, after the save has been counted.
    if (s.script.save_nothing) return nullptr;
    Sections outer = s.fl_sections.count(t) ? s.fl_sections[t] : Sections{{0x00, std::string(4, '\0')}};
    Sections all;
    for (auto& section : outer)
        if (section.first != PLUGIN_STATE_TAG) all.push_back(section);
    // The plugin's section goes second, wherever it stood when loaded: kept tags 0x00 and 0x10 are
    // written as 0x00, 0x35, 0x10. With nothing kept it goes first, hence the min.
    all.insert(all.begin() + std::min<size_t>(1, all.size()), {PLUGIN_STATE_TAG, plugin_section(t)});
    return write_stream(stream, pack(STATE_HEADER, all));
}

const char16_t* load_state(PluginStateState& s, std::pair<int, int> t, ComStream* stream, int32_t mode) {
    ++s.calls.loads;
    // The load goes on without the lock; it is only counted, so that a caller can see that
    // holder_lock was not held.
    if (s.lock_depth <= 0) ++s.calls.unlocked_loads;
    if (s.script.fail_load) return LOAD_FAULT;
    s.calls.last_loaded = read_stream(stream);
    const std::string& bytes = s.calls.last_loaded;
    // In this mode the stream holds the bare inner block, and the kept outer sections stay as they
    // were.
    if (mode == MODE_PLUGIN_ONLY) return apply_plugin_section(t, bytes);
    Sections outer;
    // The whole outer block is unpacked before any of it is applied, so broken framing there
    // changes no parameter. A mode that is neither full nor plugin-only also ends here.
    if (mode != MODE_FULL || !unpack_fl_sections(bytes, STATE_HEADER, outer)) return UNREADABLE;
    Sections kept;
    for (const auto& [tag, data] : outer) {
        if (tag != PLUGIN_STATE_TAG) kept.emplace_back(tag, data);
        else if (const char16_t* error = apply_plugin_section(t, data)) return error;
    }
    // Reached only when each plugin section was accepted; after an error the sections of the
    // earlier load remain.
    s.fl_sections[t] = kept;
    return nullptr;
}

FL_CALL void save_restore(void* wrapper, ComStream* stream, int32_t mode) {
    PluginStateState& s = state();
    std::pair<int, int> t = target_of(wrapper);
    s.calls.last_mode = mode;
    // Any mode other than MODE_SAVE takes the loading path. The work hands back an error text
    // instead of raising, so its strings and vectors are destroyed before raise runs.
    const char16_t* error = mode == MODE_SAVE ? save_state(s, t, stream) : load_state(s, t, stream, mode);
    if (error) raise(error);
}

FL_CALL void holder_lock(void*, int32_t lock) {
    PluginStateState& s = state();
    // Checked before the counters move, so a scripted failure leaves the lock depth as it was.
    if (lock ? s.script.fail_lock : s.script.fail_unlock) raise(lock ? u"The channel is busy" : u"The channel lock was lost");
    if (lock) {
        ++s.calls.locks;
        ++s.lock_depth;
    } else {
        ++s.calls.unlocks;
        --s.lock_depth;
    }
}

}  // namespace

// Appends to out without clearing it, and on false out may already hold the sections read before
// the break. A head with no sections after it is valid.
bool unpack_fl_sections(const std::string& bytes, uint32_t head, FlSections& out) {
    uint32_t h;
    if (bytes.size() < 4 || (std::memcpy(&h, bytes.data(), 4), h != head)) return false;
    size_t at = 4;
    while (at < bytes.size()) {
        uint32_t tag;
        uint64_t n;
        if (bytes.size() - at < 12) return false;
        std::memcpy(&tag, bytes.data() + at, 4);
        std::memcpy(&n, bytes.data() + at + 4, 8);
        at += 12;
        // Compared with the bytes left rather than as at + n, which could wrap for a huge u64
        // length. Since at never passes the size, the subtraction cannot go below zero.
        if (n > bytes.size() - at) return false;
        out.emplace_back(tag, bytes.substr(at, n));
        at += n;
    }
    return true;
}

void place_plugin_state_routines(ImageBuilder& b) {
    // Each new image starts with fresh state, but the error texts are kept for reuse.
    PluginStateState& s = state();
    s.fl_sections.clear();
    s.own_params.clear();
    s.calls = {};
    s.lock_depth = 0;
    s.script = {};
    place_thunk(b, "wrapper.save_restore", "", reinterpret_cast<const void*>(&save_restore));
    place_thunk(b, "holder.lock_routine", "", reinterpret_cast<const void*>(&holder_lock));
    place_class(b, "plugin.error_class", "EFLError", {});
    place_class(b, "wrapper.inner_class", "TPluginInstance", {"holder.lock"});
}

void engine_set_wrapper_target(void* wrapper, int index, int slot) {
    auto* bytes = static_cast<uint8_t*>(wrapper);
    std::memcpy(bytes + TARGET_INDEX_AT, &index, 4);
    std::memcpy(bytes + TARGET_SLOT_AT, &slot, 4);
}

// A copy, including the bytes of the last load, so later calls do not change what the caller
// holds.
EnginePluginStateCalls engine_plugin_state_calls() { return state().calls; }

void engine_plugin_state_script(const EnginePluginStateScript& script) { state().script = script; }

void engine_set_plugin_params(int index, int slot, const std::vector<double>& values) { set_params({index, slot}, values); }

std::vector<double> engine_plugin_params(int index, int slot) { return params_of({index, slot}); }
