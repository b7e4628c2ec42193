#include <cstdlib>
#include <cstring>

#include "devhost/host.h"

namespace {

const char* const USAGE =
    "usage: plivetfl-host [--plugin PATH] [--instances N] [--seconds S] [--tone] [--playing] [--gui]\n"
    "       [--snapshot PAGE FILE] [--script-session] [--fl-version N] [PROJECT.flp]";

}  // namespace

bool parse_host_options(int argc, char** argv, HostOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--plugin" && has_value) options.plugin_path = argv[++i];
        else if (arg == "--instances" && has_value) options.instances = std::atoi(argv[++i]);
        else if (arg == "--seconds" && has_value) options.run_seconds = std::atof(argv[++i]);
        else if (arg == "--tone") options.tone = true;
        else if (arg == "--playing") options.playing = true;
        else if (arg == "--gui") options.gui = true;
        else if (arg == "--script-session") options.script_session = true;
        else if (arg == "--fl-version" && has_value) options.fl_version = std::atoi(argv[++i]);
        else if (arg == "--snapshot" && i + 2 < argc) {
            options.snapshot_page = std::atoi(argv[++i]);
            options.snapshot_file = argv[++i];
        }
        else if (!arg.empty() && arg.compare(0, 2, "--") != 0 && options.project_path.empty())
            options.project_path = arg;
        else {
            error = std::string("unknown option '") + arg + "'\n" + USAGE;
            return false;
        }
    }
    if (options.instances < 1 || options.instances > 8) {
        error = "--instances takes 1 to 8";
        return false;
    }
    return true;
}
