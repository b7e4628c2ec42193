// The project that the simulated engine's routines act on. The development
// host connects it to the FL modules' project model (devhost/fl/_project.py),
// so what a routine changes is what FL's Python shows; without a connection
// (the engine tests) the engine's own objects are the whole project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct EngineClip {
    int item = 0;  // a channel, or 0x5000 + a pattern number
    int position = 0;
    int length = 0;
    int track = 1;
    double start = -1.0, end = -1.0;
};

struct EngineChannel {
    int type = 0;        // FL's channel types: 0 Sampler, 2 generator, 4 audio clip
    std::string sample;  // the loaded sample's path
    std::string plugin;  // a generator's plugin name
};

// One point of an automation clip's envelope as FL's array holds it.
constexpr size_t ENGINE_POINT_BYTES = 32;
struct EnginePoint {
    uint8_t bytes[ENGINE_POINT_BYTES];
};

struct EngineProjectHooks {
    std::function<std::vector<EngineClip>()> clips;
    std::function<int(const EngineClip&)> add_clip;
    std::function<void(const std::vector<int>&)> remove_clips;  // indexes in ascending order
    // Changes whenever the model's clip list does, so it is read again only then.
    std::function<std::string()> clips_signature;

    std::function<std::vector<EngineChannel>()> channels;
    std::function<int(const EngineChannel&)> add_channel;  // the new global index
    std::function<void(int, const EngineChannel&)> set_channel;
    std::function<void(int)> delete_channel;

    std::function<int()> mixer_track_count;  // master, inserts and "Current"
    std::function<void()> add_insert;        // before "Current"
    std::function<std::string(int, int)> slot_plugin;  // "" for an empty slot
    std::function<void(int, int, const std::string&)> set_slot;

    // FL told an automation clip's envelope its new points (the channel's global index and
    // the REC event id the clip drives).
    std::function<void(int, uint32_t, const std::vector<EnginePoint>&)> set_automation_points;

    // A hosted plugin's parameter values, normalised (a channel's with slot -1).
    std::function<std::vector<double>(int, int)> plugin_params;
    std::function<void(int, int, const std::vector<double>&)> set_plugin_params;
    // The plugin's own component state where the model writes one (Serum 2's patch), else "";
    // and bytes given back: 1 taken, 0 not the model's form, -1 refused by the plugin.
    std::function<std::string(int, int)> plugin_component;
    std::function<int(int, int, const std::string&)> set_plugin_component;

    // FL's filter routine showed a group (-1 All).
    std::function<void(int)> set_channel_filter;

    // Runs a piano-roll script file as FL does; the caller holds Python's lock.
    std::function<void(const std::string&)> run_piano_roll_script;
};

// Kept across image builds.
void engine_set_project_hooks(const EngineProjectHooks& hooks);
const EngineProjectHooks& engine_project_hooks();
