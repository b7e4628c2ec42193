// The simulated FLEngine_x64.dll: an image in executable memory with the
// routines, texts and records FL's engine holds where the plug-in looks for
// them, registered in the module list under FL's module name. Its routines
// continue in C++ functions declared FL_CALL.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "devhost/engine/image_builder.h"

struct EngineImageOptions {
    int version = 25;         // the version resource's major version (2026 as FL writes it, or 26); 0: none
    bool mcp_session = true;  // FL's MCP session and its getter
    std::function<void(ImageBuilder&)> extra;  // more content, placed after the standard routines
};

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

// Gives each script session FL's constructor makes its thread state; null
// puts back the placeholder records.
using ScriptThreadStateMaker = void* (*)();
void engine_image_set_script_session_maker(ScriptThreadStateMaker maker);
