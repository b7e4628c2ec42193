// The parts of the simulated engine image, one function per group of FL's
// routines. A new routine goes into its group's file, or a new file with one
// more line in place_engine_content.
#pragma once

#include <string>

#include "devhost/engine/engine_image.h"

// FL's embedded Python: the "channels" module record and Python's start.
void place_python_routines(ImageBuilder& b);

// FL's MCP session getter and the script session class and constructor.
void place_session_routines(ImageBuilder& b, const EngineImageOptions& options);

// FL's project save routine, its writer and the variables naming the project's file.
void place_project_routines(ImageBuilder& b);

// FL's string routines: assign, make from 8-bit text, clear.
void place_string_routines(ImageBuilder& b);
// An FL text (UTF-16, NUL-terminated) as UTF-8.
std::string engine_text_utf8(const char16_t* text);

// The placeholder thread state of the MCP session (in the image's data).
PlaceholderThreadState* mcp_placeholder_thread_state();

// FL's song, playlist object, clip routines and repaint site.
void place_playlist_routines(ImageBuilder& b, const EngineImageOptions& options);
void start_playlist_routines(const EngineImageOptions& options);

// FL's channel objects, the add-channel and Sampler sites, channel delete.
void place_channel_routines(ImageBuilder& b, const EngineImageOptions& options);
void start_channel_routines();
// The type of a channel, -1 when there is none.
int engine_channel_type(int index);

// FL's mixer count, window, add-track and slot loader; the plugin lookups and their objects.
void place_mixer_routines(ImageBuilder& b, const EngineImageOptions& options);
void start_mixer_routines();

// FL's application object, the piano-roll editor chain and FL's script runner.
void place_piano_roll_routines(ImageBuilder& b, const EngineImageOptions& options);
void start_piano_roll_routines();

// FL's Channel Rack filter variable, filter routine and rack refresh.
void place_rack_filter_routines(ImageBuilder& b, const EngineImageOptions& options);
void start_rack_filter_routines();
// A new channel of the project (the model's, or the engine's own): its global index, -1 when FL refuses.
int engine_add_channel(const EngineChannel& channel);

// FL's automation create routine, envelope objects, array resize routine and song lock site.
void place_automation_routines(ImageBuilder& b, const EngineImageOptions& options);
void start_automation_routines();

// FL's tagged sections after a u32 head (u32 tag, u64 length, data); false
// when the bytes are not the head followed by whole sections.
using FlSections = std::vector<std::pair<uint32_t, std::string>>;
bool unpack_fl_sections(const std::string& bytes, uint32_t head, FlSections& out);

// FL's plugin wrappers' state routine and the plugin holder's lock routine.
void place_plugin_state_routines(ImageBuilder& b);
// Which channel (slot -1) or mixer slot a wrapper object serves.
void engine_set_wrapper_target(void* wrapper, int index, int slot);

// FL's export entry, its export routine and the save dialog and render window it runs.
void place_export_routines(ImageBuilder& b, const EngineImageOptions& options);
