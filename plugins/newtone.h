// Newtone, FL's pitch-correction effect, in a mixer slot: its plugin object
// (code in Newtone_x64.dll) and the engine object it drives (code in
// Newtone_Engine_x64.dll, a VST 2 effect that speaks JUCE "VC2!" XML chunks),
// each identified without trusting a pointer; its own state, FPD_LoadFile and
// the engine's XML commands.
#pragma once

#include <cstdint>
#include <string>

constexpr const char* NEWTONE_MODULE_NAME = "Newtone_x64.dll";
constexpr const char* NEWTONE_ENGINE_MODULE_NAME = "Newtone_Engine_x64.dll";
constexpr size_t NEWTONE_STATE_MAX = 0x10000000;

bool find_newtone(int track, int slot, uintptr_t& holder, uintptr_t& plugin, std::string& error);
bool find_newtone_engine(uintptr_t plugin, uintptr_t& effect, uintptr_t& dispatcher, std::string& error);

// u32 version 0, then sections of u32 tag, u64 length and the bytes, to the end.
bool check_newtone_state(const std::string& bytes, std::string& error);

bool save_newtone_state(int track, int slot, std::string& bytes, std::string& error);
bool load_newtone_state(int track, int slot, const std::string& bytes, std::string& error);
bool load_newtone_file(int track, int slot, const std::string& path, int64_t& result, std::string& error);
// An empty command sends nothing and answers the engine's current document.
bool newtone_engine_command(int track, int slot, const std::string& xml, std::string& reply, std::string& error);
