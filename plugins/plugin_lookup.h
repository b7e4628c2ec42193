// Finding the objects that carry the plugin of a channel or of a mixer
// track's effect slot inside FL's engine, each checked before it is used.
#pragma once

#include <cstdint>
#include <string>

// "channel N" for a negative slot, else "mixer track N slot S".
std::string describe_plugin_target(int index, int slot);

// The usable mixer track indexes (FL's count - 1), -1 when unknown; read
// through FL's count variable every time.
int mixer_track_limit();

bool resolve_channel_plugin_lookup(std::string& error);
bool resolve_mixer_plugin_lookup(std::string& error);

// FL's id of a mixer slot: 0x7000 + track * 64 + slot over 16 zero bits.
uint32_t mixer_plugin_id(int track, int slot);

bool find_plugin_holder(int index, int slot, uintptr_t& holder, uintptr_t& wrapper, std::string& error);
uintptr_t find_mixer_slot_holder(int track, int slot, std::string& error);
bool find_wrapped_plugin(int index, int slot, uintptr_t& holder, uintptr_t& wrapper, std::string& error);

void forget_plugin_lookups();
