// Mixer operations FL's Python API lacks: an effect .fst into a slot, and
// one more insert.
#pragma once

#include <string>

bool load_mixer_slot_preset(int track, int slot, const std::string& preset_path, std::string& error);
bool resolve_mixer_track_routine(std::string& error);
// The new insert's number, or -1 with the error.
int add_mixer_insert(std::string& error);

void forget_mixer_lookups();
