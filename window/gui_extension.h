// The CLAP gui extension: the plug-in's own window inside FL.
#pragma once

#include <cstdint>

#include "clap/clap_abi.h"

using GuiCommandHook = void (*)(const char* line);
using GuiPollHook = void (*)(int32_t* fl_major_version, bool* offline);

// Stores the two hooks (a later call replaces them) and returns the gui table,
// or null when this build has no window.
const clap_plugin_gui_t* install_gui_hooks(GuiCommandHook command_hook, GuiPollHook poll_hook);
