// What the hosts' windows share: the PNG snapshot of one page, written by the
// plug-in's own extension, and the choice between a snapshot and a window.
#include <cstdio>

#include "devhost/host.h"
#include "window/gui_extension.h"

namespace {

const plivetfl_window_snapshot_t* snapshot_extension(const clap_plugin_t* plugin) {
    return static_cast<const plivetfl_window_snapshot_t*>(plugin->get_extension(plugin, PLIVETFL_EXT_WINDOW_SNAPSHOT));
}

}  // namespace

bool snapshot_page_ready(const clap_plugin_t* plugin, const HostOptions& o) {
    auto* ext = snapshot_extension(plugin);
    return !ext || !ext->page_ready || ext->page_ready(plugin, o.snapshot_page);
}

bool window_wait_over(const clap_plugin_t* plugin, const HostOptions& o, std::chrono::steady_clock::time_point end) {
    auto now = std::chrono::steady_clock::now();
    if (now < end) return false;
    return o.snapshot_file.empty() || now >= end + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(SNAPSHOT_PAGE_WAIT_SECONDS)) ||
           snapshot_page_ready(plugin, o);
}

bool write_page_snapshot(const clap_plugin_t* plugin, const HostOptions& o) {
    auto* ext = snapshot_extension(plugin);
    if (!ext || !ext->write_png(plugin, o.snapshot_page, o.snapshot_file.c_str())) {
        std::fprintf(stderr, "plivetfl-host: the plug-in wrote no snapshot (see its log)\n");
        return false;
    }
    std::fprintf(stderr, "plivetfl-host: page %d written to %s\n", o.snapshot_page, o.snapshot_file.c_str());
    return true;
}

bool gui_host_wanted(const HostOptions& options) { return options.gui || !options.snapshot_file.empty(); }

int run_gui_host(Host& host) {
    const clap_plugin_t* plugin = live_plugin(host);
    // Asked first, as FL does: the window's commands reach the bridge through it, drawn or not.
    auto* gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    if (!host.options.gui) {
        // The bridge answers a while after the start: the main loop runs until the page shows its panels
        // (on the instance alive then: a project opened meanwhile makes FL create it again).
        auto ready = [&] { return live_plugin(host) && snapshot_page_ready(live_plugin(host), host.options); };
        if (!run_main_loop_until(host, ready, SNAPSHOT_PAGE_WAIT_SECONDS))
            std::fprintf(stderr, "plivetfl-host: page %d has no answer from the bridge after %.0f s; written as it is\n",
                         host.options.snapshot_page, SNAPSHOT_PAGE_WAIT_SECONDS);
        return live_plugin(host) && write_page_snapshot(live_plugin(host), host.options) ? 0 : 1;
    }
    if (!gui) {
        std::fprintf(stderr, "plivetfl-host: the plug-in offers no window\n");
        return 1;
    }
    return run_host_window(host);
}
