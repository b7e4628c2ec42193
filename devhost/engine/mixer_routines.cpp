// FL's mixer: the track count object behind FL's count variable (replaced on
// a project load), the mixer window, the track-index check, the variables
// site, the add-track routine and the effect slot loader; and FL's two plugin
// lookups with the holder and wrapper objects they return.
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "devhost/engine/fst_file.h"
#include "devhost/engine/newtone_sim.h"
#include "engine/fl_call.h"

namespace {

constexpr int SLOTS = 10;
constexpr size_t HOLDER_BYTES = 0x200, HOLDER_PLUGIN_AT = 48, HOLDER_TRACK_AT = 0x100, HOLDER_SLOT_AT = 0x104;
constexpr int DEFAULT_TRACKS = 127;

struct Object {
    alignas(16) uint8_t bytes[HOLDER_BYTES] = {};
};

// A plugin wrapper: its plugin instance object at byte 20560.
constexpr size_t WRAPPER_BYTES = 20576, WRAPPER_INNER_AT = 20560;
struct WrapperObject {
    alignas(16) uint8_t bytes[WRAPPER_BYTES] = {};
    Object inner;
};

struct MixerState {
    std::unique_ptr<int32_t> count;  // what FL's count variable points at
    std::vector<std::unique_ptr<int32_t>> earlier_images;  // an earlier image's variable still points at its own
    std::map<std::pair<int, int>, std::string> own_slots;
    std::map<std::pair<int, int>, std::unique_ptr<Object>> holders;  // (track, slot); a channel's slot is -1
    std::map<std::string, std::unique_ptr<WrapperObject>> wrappers;  // by plugin name and target
    int tracks_changed = 0;
};

MixerState& state() {
    static MixerState s;
    return s;
}

void put_u64(Object& o, size_t at, uint64_t v) { std::memcpy(o.bytes + at, &v, 8); }
void put_i32(Object& o, size_t at, int32_t v) { std::memcpy(o.bytes + at, &v, 4); }

// Without a connected project the count object itself is the engine's whole mixer.
int project_tracks() {
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.mixer_track_count) return hooks.mixer_track_count();
    return state().count ? *state().count : DEFAULT_TRACKS;
}

// FL's count, as the object behind its variable holds it.
void write_count() {
    MixerState& s = state();
    if (!s.count) return;
    if (engine_project_hooks().mixer_track_count) *s.count = project_tracks();
    uintptr_t variable = engine_image_address("mixer.count_var");
    void* object = s.count.get();
    std::memcpy(reinterpret_cast<void*>(variable), &object, 8);
}

std::string slot_plugin(int track, int slot) {
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.slot_plugin) return hooks.slot_plugin(track, slot);
    auto it = state().own_slots.find({track, slot});
    return it == state().own_slots.end() ? "" : it->second;
}

// FL's own plugins are its classes; everything else is a hosted VST/CLAP plugin in a wrapper.
bool is_fl_plugin(const std::string& name) { return name.rfind("Fruity", 0) == 0 || name == "3x Osc"; }

uint64_t wrapper_for(const std::string& plugin, bool generator, int index, int slot) {
    if (plugin.empty()) return 0;
    // Newtone is FL's own effect with objects of its own modules.
    if (plugin == "Newtone" && slot >= 0) return engine_newtone_plugin(index, slot);
    auto& w = state().wrappers[plugin + (generator ? "/g/" : "/e/") + std::to_string(index) + "/" + std::to_string(slot)];
    if (!w) {
        w = std::make_unique<WrapperObject>();
        bool fl = is_fl_plugin(plugin);
        const char* table = fl ? "wrapper.fl_class" : generator ? "wrapper.generator_class" : "wrapper.effect_class";
        uint64_t class_table = engine_image_address(table), inner = reinterpret_cast<uintptr_t>(w->inner.bytes);
        std::memcpy(w->bytes, &class_table, 8);
        engine_set_wrapper_target(w->bytes, index, slot);
        put_u64(w->inner, 0, engine_image_address("wrapper.inner_class"));
        if (!fl) std::memcpy(w->bytes + WRAPPER_INNER_AT, &inner, 8);
    }
    return reinterpret_cast<uintptr_t>(w->bytes);
}

Object* holder_for(int track, int slot, uint64_t plugin) {
    auto& h = state().holders[{track, slot}];
    if (!h) {
        h = std::make_unique<Object>();
        put_u64(*h, 0, engine_image_address("holder.class"));
        put_i32(*h, HOLDER_TRACK_AT, track);
        put_i32(*h, HOLDER_SLOT_AT, slot);
    }
    put_u64(*h, HOLDER_PLUGIN_AT, plugin);
    return h.get();
}

FL_CALL void* channel_holder(void*, int32_t index) {
    std::vector<EngineChannel> channels = engine_channels();
    if (index < 0 || static_cast<size_t>(index) >= channels.size()) return nullptr;
    return holder_for(index, -1, wrapper_for(channels[index].plugin, true, index, -1));
}

FL_CALL void* mixer_holder(void*, int32_t track, int32_t slot) {
    if (track < 0 || track >= project_tracks() - 1 || slot < 0 || slot >= SLOTS) return nullptr;
    return holder_for(track, slot, wrapper_for(slot_plugin(track, slot), false, track, slot));
}

FL_CALL void slot_load(void* holder, int32_t where, const char16_t* path, int32_t, uint8_t, uint8_t) {
    int32_t track, slot;
    std::memcpy(&track, static_cast<uint8_t*>(holder) + HOLDER_TRACK_AT, 4);
    std::memcpy(&slot, static_cast<uint8_t*>(holder) + HOLDER_SLOT_AT, 4);
    std::string plugin;
    if (where != -2 || slot < 0 || !read_fst_plugin(engine_text_utf8(path), plugin)) return;  // FL loads nothing
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.set_slot) hooks.set_slot(track, slot, plugin);
    else state().own_slots[{track, slot}] = plugin;
    holder_for(track, slot, wrapper_for(plugin, false, track, slot));
}

FL_CALL void tracks_changed() { ++state().tracks_changed; }

FL_CALL void add_track(void* window, int32_t index, int32_t, uint8_t) {
    MixerState& s = state();
    if (window != reinterpret_cast<void*>(engine_image_address("mixer.window")) || !s.count || index != *s.count - 2)
        return;
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.add_insert) hooks.add_insert();
    else ++*s.count;
    write_count();
    tracks_changed();
}

FL_CALL void mixer_noop() {}

void place_lookups(ImageBuilder& b) {
    place_thunk(b, "lookup.channel.cpp", "", reinterpret_cast<const void*>(&channel_holder));
    place_thunk(b, "lookup.mixer.cpp", "", reinterpret_cast<const void*>(&mixer_holder));
    place(b, IMAGE_DATA, "channels.rack", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "channels.rack_holder", "{abs64 channels.rack}");
    place(b, IMAGE_DATA, "channels.rack_var", "{abs64 channels.rack_holder}");
    place(b, IMAGE_DATA, "mixer.object", "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "mixer.object_var", "{abs64 mixer.object}");
    // Index in range of the rack's count: call the rack's lookup; store the holder through r8.
    place(b, IMAGE_CODE, "lookup.channel",
          "53 48 83 EC 20 4C 89 C3 33 C0 84 D2 74 3D 48 8B 15 {disp32 channels.rack_var} 48 8B 12 8B 52 10 83 EA 01"
          "48 63 D2 4C 63 C1 4D 85 C0 7C 22 4C 3B C2 7F 1D 48 8B 05 {disp32 channels.rack_var} 48 8B 00 89 CA 48 89 C1"
          "E8 {rel32 lookup.channel.cpp} 48 89 03 48 83 C4 20 5B C3 48 C7 03 00 00 00 00 48 83 C4 20 5B C3");
    // Below the rack's count a channel; from 0x70000000 a mixer slot: track = id bits 22.., slot = bits 16..21.
    place(b, IMAGE_CODE, "lookup.mixer",
          "55 48 83 EC 30 48 8B EC 33 C0 8B D1 C1 EA 10 4C 8B 05 {disp32 channels.rack_var} 4D 8B 00 41 3B 50 10 7D 11"
          "48 8B 05 {disp32 channels.rack_var} 48 8B 08 E8 {rel32 lookup.channel.cpp} EB 44 8B D1 48 81 FA 00 00 00 70"
          "7C 39 41 B8 FF FF FF EF 49 3B D0 7F 2E 8B C1 2D 00 00 00 70 C1 E8 10 8B C8 C1 E9 06 89 4D 2C 83 E0 3F"
          "89 45 28 48 8B 05 {disp32 mixer.object_var} 48 8B 08 8B 55 2C 44 8B 45 28 E8 {rel32 lookup.mixer.cpp}"
          "48 8D 65 30 5D C3");
    place(b, IMAGE_CODE, "holder.lock", "C3");
    std::vector<std::string> holder(31, "holder.lock");
    holder[0] = "holder.lock_routine";
    holder[30] = "mixer.slot_load";
    place_class(b, "holder.class", "TPluginHolder", holder);
    const std::vector<std::string> wrapper = {"holder.lock", "holder.lock", "holder.lock", "wrapper.save_restore"};
    place_class(b, "wrapper.effect_class", "TEffectWrapper", wrapper);
    place_class(b, "wrapper.generator_class", "TGeneratorWrapper", wrapper);
    place_class(b, "wrapper.fl_class", "TFruityPlugin", wrapper);
}

void place_mixer_tracks(ImageBuilder& b, const EngineImageOptions& options) {
    place(b, IMAGE_DATA, "mixer.count_var", "00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "mixer.window", "{abs64 mixer.window.class} 00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "mixer.window_var", "{abs64 mixer.window}");
    place_class(b, "mixer.window.class", options.omit.count("mixer.window.name") ? "TFXFormX" : "TFXForm",
                {"mixer.noop"});
    place_wide_text(b, "text.increase_tracks", u"increase nr of mixer tracks");
    place(b, IMAGE_DATA, "mixer.flag", "00 00 00 00 00 00 00 00");
    place_thunk(b, "mixer.noop", "", reinterpret_cast<const void*>(&mixer_noop));
    place_thunk(b, "mixer.tracks_changed", "", reinterpret_cast<const void*>(&tracks_changed));
    place_thunk(b, "mixer.add_track.cpp", "", reinterpret_cast<const void*>(&add_track));
    // Is ecx a usable track index (not 501, not negative, at most count - 2)?
    place(b, IMAGE_CODE, "mixer.track_check",
          "81 F9 F5 01 00 00 74 14 85 C9 7C 10 48 8B 05 {disp32 mixer.count_var} 8B 00 83 E8 02 3B C8 7E 04"
          "33 C0 EB 02 B0 01 C3");
    // FL's "+" in the mixer: below 502 tracks add one after the last insert.
    place(b, IMAGE_CODE, "mixer.variables",
          "48 83 EC 28 83 C8 FF 48 8B 0D {disp32 mixer.count_var} 81 39 F6 01 00 00 7D 24"
          "48 8B 05 {disp32 mixer.count_var} 8B 08 83 C1 01 E8 {rel32 mixer.tracks_changed}"
          "48 8B 0D {disp32 mixer.window_var} E8 {rel32 mixer.noop} 48 8B 05 {disp32 mixer.count_var} 8B 00 83 E8 02"
          "48 83 C4 28 C3");
    // The add-track routine: its frame and checks run, then C++ goes on with the arguments as on entry.
    std::string fill_to_130, fill_to_144;
    for (int i = 113; i < 130; ++i) fill_to_130 += " CC";
    for (int i = 135; i < 144; ++i) fill_to_144 += " CC";
    place(b, IMAGE_CODE, "mixer.add_track",
          "55 53 48 83 EC 48 48 8B EC 48 89 4D 20 89 55 2C 44 89 45 30 44 88 4D 37 48 C7 45 38 00 00 00 00 90"
          "8B 45 30 85 C0 0F 8E 2A 00 00 00 48 0F B6 05 {disp32 mixer.flag} 48 0F B6 4D 37 84 C9 74 02 0C 04"
          "8B 4D 2C 81 F9 F5 01 00 00 75 0C 48 8B 0D {disp32 mixer.count_var} 8B 09 83 E9 02"
          "48 8B 4D 20 8B 55 2C 44 8B 45 30 44 0F B6 4D 37 48 8D 65 48 5B 5D E9 {rel32 mixer.add_track.cpp}" +
              fill_to_130 + " E8 {rel32 mixer.noop}" + fill_to_144 +
              " 48 8D 15 {disp32 text.increase_tracks} E8 {rel32 mixer.tracks_changed} C3");
    // The effect slot loader: FL's load with the holder's arguments, then the mixer's update for its track and slot.
    place_thunk(b, "mixer.slot_load.cpp", "", reinterpret_cast<const void*>(&slot_load));
    place(b, IMAGE_CODE, "mixer.slot_load",
          "53 48 83 EC 30 48 89 CB 48 89 D9 48 0F B6 44 24 60 88 44 24 20 48 0F B6 44 24 68 88 44 24 28"
          "E8 {rel32 mixer.slot_load.cpp} 8B 8B 00 01 00 00 8B 93 04 01 00 00 E8 {rel32 mixer.noop} 48 83 C4 30 5B C3");
}

}  // namespace

void place_mixer_routines(ImageBuilder& b, const EngineImageOptions& options) {
    MixerState& s = state();
    s.holders.clear();
    s.wrappers.clear();
    s.own_slots.clear();
    s.tracks_changed = 0;
    place_lookups(b);
    place_mixer_tracks(b, options);
}

void start_mixer_routines() {
    MixerState& s = state();
    if (s.count) s.earlier_images.push_back(std::move(s.count));
    s.count = std::make_unique<int32_t>(DEFAULT_TRACKS);
    engine_sync_counts();
}

void engine_sync_counts() {
    write_count();
    engine_channels();  // lays the channels out again, the rack's count with them
}

void engine_replace_mixer_count_object() {
    MixerState& s = state();
    auto replacement = std::make_unique<int32_t>(s.count ? *s.count : DEFAULT_TRACKS);
    s.count = std::move(replacement);  // the old one is freed, as FL frees it
    write_count();
}

int engine_mixer_tracks_changed() { return state().tracks_changed; }

void engine_set_slot_plugin(int track, int slot, const std::string& plugin) {
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.set_slot) hooks.set_slot(track, slot, plugin);
    else state().own_slots[{track, slot}] = plugin;
}
