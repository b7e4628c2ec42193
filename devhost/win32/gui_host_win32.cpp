// The plug-in's window in the Windows development host: the PNG snapshot of a
// page. Showing the window (--gui) is left to FL Studio itself here.
#include <cstdio>

#include "devhost/host.h"

const void* gui_host_extension(const char*) { return nullptr; }

bool gui_host_wanted(const HostOptions& options) { return options.gui || !options.snapshot_file.empty(); }

int run_gui_host(Host& host) {
    if (host.options.gui) {
        std::fprintf(stderr, "plivetfl-host: --gui is not offered by the Windows development host; use --snapshot\n");
        return 1;
    }
    return write_page_snapshot(host.instances.front()->plugin, host.options) ? 0 : 1;
}
