// FL's preset files (.fst) as the simulated engine reads them: the project
// container ("FLhd" header chunk, "FLdt" event chunk) holding one plugin.
//
// Events: a byte id, then a byte value (ids 0-63), a 16-bit value (64-127), a
// 32-bit value (128-191) or a length (7 bits a byte, low first) and that many
// bytes (192-255). A preset names its plugin in event 201, UTF-16LE with a NUL.
#pragma once

#include <string>

constexpr int FST_PLUGIN_NAME_EVENT = 201;

// The plugin a preset file names; false for anything else.
bool read_fst_plugin(const std::string& path, std::string& plugin);

// The bytes of a preset naming `plugin` (for tests and fixtures).
std::string fst_file_bytes(const std::string& plugin);
