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

// Puts a plugin by name in a mixer slot (the connected project's, or the engine's own); "" empties it.
void engine_set_slot_plugin(int track, int slot, const std::string& plugin);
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

// The Channel Rack filter value FL's variable points at (-1 All, else a group).
void engine_set_channel_filter_value(int32_t value);
int32_t engine_channel_filter_value();
// What FL's filter and rack refresh routines were asked to do since the image was built.
struct EngineRackFilterCalls {
    int sets = 0, refreshes = 0;
};
EngineRackFilterCalls engine_rack_filter_calls();

// An automation create routine like FL's whose envelope field load has the given displacement (tests' variants).
void place_automation_create_routine(ImageBuilder& b, const std::string& label, int32_t envelope_field);
// FL's song lock: the CRITICAL_SECTION block its variable points at.
void* engine_song_lock();
// The automation clips FL made since the last project load, read under FL's song lock.
struct EngineAutomationClip {
    int channel = -1;
    uint32_t target = 0;
    int32_t committed = -1;  // the count FL's envelope was last told
    std::vector<EnginePoint> points;
};
std::vector<EngineAutomationClip> engine_automation_clips();
// Makes the envelope's count routine fault as a broken FL would.
void engine_automation_fault_on_change(bool fault);
// A project load: FL frees the automation clips' objects; their memory is poisoned.
void engine_automation_project_loaded();
// FL's audio thread reads every envelope under the song lock; a read that
// finds an envelope's array and its told count apart is counted.
void engine_read_automation();
long engine_automation_torn_reads();

// What FL's plugin wrappers' state routine and the holders' lock routine did since the image was built.
struct EnginePluginStateCalls {
    int saves = 0, loads = 0, locks = 0, unlocks = 0;
    int unlocked_loads = 0;   // loads while no holder was locked
    int last_mode = -1;
    std::string last_loaded;  // the bytes the last load read from its stream
};
EnginePluginStateCalls engine_plugin_state_calls();
// What the holders' lock routine and the wrappers' state routine do instead of their work.
struct EnginePluginStateScript {
    bool fail_lock = false, fail_unlock = false, fail_load = false;  // raise FL's error
    bool save_nothing = false;                                        // a save that writes no byte
};
void engine_plugin_state_script(const EnginePluginStateScript& script);
// A hosted plugin's parameter values (the connected project's, or the engine's own).
void engine_set_plugin_params(int index, int slot, const std::vector<double>& values);
std::vector<double> engine_plugin_params(int index, int slot);

// How FL's export behaves: the save dialog ("normal": the file box is control
// 1148; "sink": an Edit in a ComboBox in a FloatNotifySink; "drops": a box
// that drops the text; "none": no dialog; "other": another window instead),
// Enter presses the render window ignores, and an empty file.
struct EngineExportScript {
    std::string save_dialog = "normal";
    std::string other_title = "Audio device";
    int enters_ignored = 0;
    bool empty_file = false;
    bool raise_error = false;  // FL raises its error while rendering
};
// What FL's export reads from the host: the script, the song's length, the
// audio of the host's source, the instances' render mode, an MP3 encoder and
// the clock (steady milliseconds when unset).
struct EngineExportHooks {
    std::function<EngineExportScript()> script;
    std::function<double()> song_seconds;
    std::function<void(uint64_t first_frame, uint64_t frames, float* left, float* right)> source;
    std::function<void(bool offline)> set_offline;
    std::function<bool(const std::string& path, const std::vector<float>& left, const std::vector<float>& right, int rate)>
        write_mp3;
    uint32_t (*clock)() = nullptr;
};
void engine_set_export_hooks(const EngineExportHooks& hooks);
// FL's export entry in FL 2025's or FL 2026's shape, its address kept in FL's data or not (tests' variants).
void place_export_entry(ImageBuilder& b, const std::string& label, bool layout_2026, bool address_kept);
EngineExportHooks& engine_export_hooks();
struct EngineExportCalls {
    int runs = 0, last_format = -1, render_turns = 0;
    std::vector<uint32_t> enter_times;  // the clock at each Enter or Start the render window took
    bool main_object_ok = false;
    std::string last_path;
};
EngineExportCalls engine_export_calls();
// A 16-bit stereo WAV of the samples.
bool engine_write_wav16(const std::string& path, const std::vector<float>& left, const std::vector<float>& right, int rate);
// Milliseconds of the steady clock, wrapping as FL's tick count does.
uint32_t engine_steady_ms();
