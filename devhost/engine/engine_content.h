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
