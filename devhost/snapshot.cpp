// The PNG snapshot of one page, written by the plug-in's own extension.
#include <cstdio>

#include "devhost/host.h"
#include "window/gui_extension.h"

// Asks the plug-in for its snapshot extension and has it write the chosen page to the chosen file;
// a missing extension and a failed write both end in false and one message.
bool write_page_snapshot(const clap_plugin_t* plugin, const HostOptions& o) {
    auto* ext = static_cast<const plivetfl_window_snapshot_t*>(plugin->get_extension(plugin, PLIVETFL_EXT_WINDOW_SNAPSHOT));
    if (!ext || !ext->write_png(plugin, o.snapshot_page, o.snapshot_file.c_str())) {
        std::fprintf(stderr, "plivetfl-host: the plug-in wrote no snapshot (see its log)\n");
        return false;
    }
    std::fprintf(stderr, "plivetfl-host: page %d written to %s\n", o.snapshot_page, o.snapshot_file.c_str());
    return true;
}
