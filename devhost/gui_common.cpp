// What the hosts' windows share: the PNG snapshot of one page, written by the
// plug-in's own extension, and the choice between a snapshot and a window.
#include <cstdio>

#include "devhost/host.h"
#include "window/gui_extension.h"

bool write_page_snapshot(const clap_plugin_t* plugin, const HostOptions& o) {
    auto* ext = static_cast<const plivetfl_window_snapshot_t*>(plugin->get_extension(plugin, PLIVETFL_EXT_WINDOW_SNAPSHOT));
    if (!ext || !ext->write_png(plugin, o.snapshot_page, o.snapshot_file.c_str())) {
        std::fprintf(stderr, "plivetfl-host: the plug-in wrote no snapshot (see its log)\n");
        return false;
    }
    std::fprintf(stderr, "plivetfl-host: page %d written to %s\n", o.snapshot_page, o.snapshot_file.c_str());
    return true;
}

bool gui_host_wanted(const HostOptions& options) { return options.gui || !options.snapshot_file.empty(); }

int run_gui_host(Host& host) {
    const clap_plugin_t* plugin = host.instances.front()->plugin;
    if (!host.options.gui) return write_page_snapshot(plugin, host.options) ? 0 : 1;
    auto* gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    if (!gui) {
        std::fprintf(stderr, "plivetfl-host: the plug-in offers no window\n");
        return 1;
    }
    return run_host_window(host, plugin, gui);
}
