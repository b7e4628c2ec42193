// The simulated FLEngine_x64.dll: an image in executable memory with the
// routines, texts and records FL's engine holds where the plug-in looks for
// them, registered in the module list under FL's module name. Its routines
// continue in C++ functions declared FL_CALL.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "devhost/engine/engine_project.h"
#include "devhost/engine/image_builder.h"

struct EngineImageOptions {
    int version = 25;         // the version resource's major version (2026 as FL writes it, or 26); 0: none
    bool mcp_session = true;  // FL's MCP session and its getter
    std::function<void(ImageBuilder&)> extra;  // more content, placed after the standard routines
    std::set<std::string> omit;                 // standard pieces left out, by name (tests' variants)
    int clip_stride = 0;                        // 0: FL's for the version (80 for 25, 88 from 26)
    size_t padding = 0;                         // more code after the routines, for an engine of FL's size
};

// FL 2026's layouts (clip records of 88 bytes, the second loader and Sampler shapes).
bool engine_layout_2026(const EngineImageOptions& options);

// Stands for a Python thread state until the host embeds Python.
constexpr const char* PLACEHOLDER_THREAD_STATE_TAG = "placeholder thread state";
struct PlaceholderThreadState {
    char tag[32];
    uint64_t serial;  // 0 for the MCP session's, then 1, 2, ... for each script session
};

// Builds a new image and registers it as FL's engine (replacing an earlier
// one, which stays mapped). Call before the plug-in looks for FL's engine.
bool build_engine_image(const EngineImageOptions& options, std::string& error);

// The current image's label address, base and size (0 before the first build).
uintptr_t engine_image_address(const std::string& label);
uintptr_t engine_image_base();
size_t engine_image_size();

// The version resource stand-in.
void engine_image_set_version(int major);

// What FL's MCP session points at as its Python thread state (null: none).
void engine_image_set_mcp_session(void* thread_state);
void* engine_image_mcp_thread_state();

// FL strings made by the engine's string routines and not released yet.
long engine_fl_strings_alive();

// What FL's playlist routines were asked to do since the image was built.
struct EnginePlaylistCalls {
    int refreshes = 0, redraws = 0, last_redraw = 0, window_updates = 0;
    int offsets = 0;
    double offsets_start = 0, offsets_end = 0;  // what the offsets routine received in xmm1 and xmm2
};
EnginePlaylistCalls& engine_playlist_calls();

// The channels as the engine holds them (the connected project's, or its own).
std::vector<EngineChannel> engine_channels();
// One more of FL's Sampler create sites (a build with both layouts).
void place_engine_sampler_site(ImageBuilder& b, bool layout_2026, const std::string& label);
// The flags word the last Sampler load was given.
uint16_t engine_sampler_load_flags();

// Writes the counts FL keeps beside its objects (mixer tracks, channels) from the project.
void engine_sync_counts();
// A project load: FL frees its mixer count object and its variable points at a new one.
void engine_replace_mixer_count_object();
// How often FL's mixer updated its tracks since the image was built.
int engine_mixer_tracks_changed();

// The piano roll is shown for the first time: FL's editor chain completes.
void engine_show_piano_roll();
// What FL's piano-roll script runner was given.
struct EnginePianoRollCalls {
    int runs = 0;
    bool record_valid = false;
    std::string last_record;  // the string record's bytes, header first
    std::string last_path;
};
EnginePianoRollCalls& engine_piano_roll_calls();

// Gives each script session FL's constructor makes its thread state; null
// puts back the placeholder records.
using ScriptThreadStateMaker = void* (*)();
void engine_image_set_script_session_maker(ScriptThreadStateMaker maker);
