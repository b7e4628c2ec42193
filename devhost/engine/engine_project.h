// The project that the simulated engine's routines act on. The development
// host connects it to the FL modules' project model (devhost/fl/_project.py),
// so what a routine changes is what FL's Python shows; without a connection
// (the engine tests) the engine's own objects are the whole project.
#pragma once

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

struct EngineProjectHooks {
    std::function<std::vector<EngineClip>()> clips;
    std::function<int(const EngineClip&)> add_clip;
    std::function<void(const std::vector<int>&)> remove_clips;  // indexes in ascending order

    std::function<std::vector<EngineChannel>()> channels;
    std::function<int(const EngineChannel&)> add_channel;  // the new global index
    std::function<void(int, const EngineChannel&)> set_channel;
    std::function<void(int)> delete_channel;

    std::function<int()> mixer_track_count;  // master, inserts and "Current"
    std::function<void()> add_insert;        // before "Current"
    std::function<std::string(int, int)> slot_plugin;  // "" for an empty slot
    std::function<void(int, int, const std::string&)> set_slot;

    // Runs a piano-roll script file as FL does; the caller holds Python's lock.
    std::function<void(const std::string&)> run_piano_roll_script;
};

// Kept across image builds.
void engine_set_project_hooks(const EngineProjectHooks& hooks);
const EngineProjectHooks& engine_project_hooks();
