// The CLAP gui extension: the plug-in's own window inside FL.
#pragma once

#include <cstdint>

#include "clap/clap_abi.h"

using GuiCommandHook = void (*)(const char* line);
using GuiPollHook = void (*)(int32_t* fl_major_version, bool* offline);

// Stores the two hooks (a later call replaces them) and returns the gui table,
// or null when this build has no window.
const clap_plugin_gui_t* install_gui_hooks(GuiCommandHook command_hook, GuiPollHook poll_hook);

// An instance destroyed while its window is still open (a host should destroy
// the window first): the window closes with it, so neither its timer nor its
// watch is left with the host record of an instance that is gone.
void close_window_of_host(const clap_host_t* host);

// The other extensions the window answers ("clap.timer-support",
// "clap.posix-fd-support" and the snapshot below); null for any other id.
const void* window_extension(const char* id);

// The development host's look at a page: shows the page and writes what the
// window shows as a PNG; without a window, an offscreen image at the size the
// window would open with.
#define PLIVETFL_EXT_WINDOW_SNAPSHOT "com.plivetfl.window-snapshot"
// dump: the window's current pixels as a PNG and the last paint's hit regions
// (action, pixel rectangle, enabled, clickable) as JSON, on the page shown.
// page_ready: whether the page already shows what the bridge publishes for it
// (asked on the main thread while the host waits to take a snapshot).
struct plivetfl_window_snapshot_t {
    bool (*write_png)(const clap_plugin_t* plugin, int32_t page, const char* path);
    bool (*dump)(const clap_plugin_t* plugin, const char* png_path, const char* regions_path);
    bool (*page_ready)(const clap_plugin_t* plugin, int32_t page);
};

// Recomputes and answers the window's scale (physical pixels per DIP).
float update_dpi_scale();

// Tests stand in for the screen's DPI (0: ask the screen).
void set_screen_dpi_for_tests(int32_t dpi);
