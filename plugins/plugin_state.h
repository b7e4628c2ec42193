// The state of a VST or CLAP plugin that FL hosts on a channel or in a mixer
// slot, saved and loaded through the wrapper's own state routine over an
// in-memory stream; and a description of a channel's plugin objects.
#pragma once

#include <string>

constexpr int PLUGIN_STATE_FULL = 0;         // a whole wrapper state
constexpr int PLUGIN_STATE_PLUGIN_ONLY = 2;  // the plugin state section alone

bool save_plugin_state(int index, int slot, std::string& bytes, std::string& error);
bool load_plugin_state(int index, int slot, const std::string& bytes, int mode, std::string& error);
// Always a text: the classes found, or why there are none.
std::string describe_plugin_objects(int channel);
