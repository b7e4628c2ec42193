/*
 * Turns the command line into HostOptions and holds the help text. The arguments are walked once
 * from left to right, and an option that takes a value moves the index past it, so a repeated
 * option overwrites its earlier value. Most results land in the options struct, but one switch
 * sets an environment variable for the simulated FL instead. Nothing is printed or started here: a
 * mistake comes back as false with a message, and the caller prints it and exits.
 */
#include <cstdlib>
#include <cstring>

#include "devhost/host.h"

namespace {

// Shown at the top of the help and again after an unknown option. It has no line break at its end,
// since both users add their own.
const char* const USAGE =
    "usage: plivetfl-host [--plugin PATH] [--instances N] [--seconds S] [--tone] [--playing] [--gui]\n"
    "       [--snapshot PAGE FILE] [--dump PREFIX] [--script-session] [--fl-version N] [--no-send-levels]\n"
    "       [--newtone TRACK:SLOT] [--newtone-fault KIND] [--help] [PROJECT.flp]";

// The defaults and ranges named here are set elsewhere, in HostOptions and in the checks of
// parse_host_options, so a change there needs one here too.
const char* const OPTIONS =
    "Loads the plug-in the way FL Studio does and serves MCP on http://127.0.0.1:47800/mcp.\n"
    "\n"
    "  --plugin PATH         the plug-in to load (default: PlivetFL MCP Bridge.clap beside this program)\n"
    "  --instances N         create N plug-in instances, 1 to 8 (the first owns the endpoint)\n"
    "  --seconds S           stop after S seconds (default: run until Ctrl-C or SIGTERM)\n"
    "  --tone                feed a 440 Hz test tone instead of silence\n"
    "  --playing             with the transport playing\n"
    "  --gui                 show the plug-in's window in an X11 window (needs a display)\n"
    "  --snapshot PAGE FILE  write page PAGE (0-6) of the window as a PNG and stop\n"
    "  --dump PREFIX         with --gui: SIGUSR1 writes PREFIX.png (the window) and PREFIX.json (its hit regions)\n"
    "  --script-session      an FL without an MCP session: the plug-in constructs its own\n"
    "  --fl-version N        the engine's version (25 by default; 0 for none)\n"
    "  --no-send-levels      an FL whose scripting cannot read or set a route's send level\n"
    "  --newtone TRACK:SLOT  put FL's Newtone on that mixer track and slot\n"
    "  --newtone-fault KIND  Newtone's engine is missing, not-ready, or its dispatcher faults (dispatcher-fault)\n"
    "  --help                print this and exit\n"
    "  PROJECT.flp           open that project (a missing file: an empty project of that name; a .zip\n"
    "                        holding a .flp: a zipped project); when a host already runs, hand the\n"
    "                        project to it and exit\n";

}  // namespace

std::string host_help_text() { return std::string(USAGE) + "\n\n" + OPTIONS; }

// The first matching branch takes the argument. An option that lacks its value fails its has_value
// test and falls through to the last branch, so a closing "--seconds" is reported as unknown. When
// this returns false, the options read so far stay filled in.
bool parse_host_options(int argc, char** argv, HostOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        // Help does not end the parsing, so a mistake elsewhere on the line is reported instead of
        // the help.
        if (arg == "--help" || arg == "-h") options.help = true;
        else if (arg == "--plugin" && has_value) options.plugin_path = argv[++i];
        else if (arg == "--instances" && has_value) options.instances = std::atoi(argv[++i]);
        else if (arg == "--seconds" && has_value) options.run_seconds = std::atof(argv[++i]);
        else if (arg == "--tone") options.tone = true;
        else if (arg == "--playing") options.playing = true;
        else if (arg == "--gui") options.gui = true;
        else if (arg == "--dump" && has_value) options.dump_prefix = argv[++i];
        else if (arg == "--script-session") options.script_session = true;
        else if (arg == "--fl-version" && has_value) options.fl_version = std::atoi(argv[++i]);
        // The simulated FL's mixer module reads it when FL's Python starts.
        else if (arg == "--no-send-levels") setenv("PLIVETFL_FL_NO_SEND_LEVELS", "1", 1);
        else if (arg == "--newtone" && has_value) {
            std::string where = argv[++i];
            size_t colon = where.find(':');
            // atoi stops at the colon: "3:2" has its colon at index 1 and gives track 3 and slot
            // 2.
            options.newtone_track = std::atoi(where.c_str());
            // Without a colon the slot becomes -1, which the check below turns down along with
            // negative numbers and slots above 9.
            options.newtone_slot = colon == std::string::npos ? -1 : std::atoi(where.c_str() + colon + 1);
            if (colon == std::string::npos || options.newtone_track < 0 || options.newtone_slot < 0 ||
                options.newtone_slot > 9) {
                error = "--newtone takes TRACK:SLOT with slot 0..9";
                return false;
            }
        }
        else if (arg == "--newtone-fault" && has_value) {
            // Has an effect only together with --newtone: without a track, place_host_newtone
            // returns before it looks at the fault.
            options.newtone_fault = argv[++i];
            if (options.newtone_fault != "missing" && options.newtone_fault != "not-ready" &&
                options.newtone_fault != "dispatcher-fault") {
                error = "--newtone-fault takes missing, not-ready or dispatcher-fault";
                return false;
            }
        }
        else if (arg == "--snapshot" && i + 2 < argc) {
            // Takes two values, hence its own bounds test in place of has_value.
            options.snapshot_page = std::atoi(argv[++i]);
            options.snapshot_file = argv[++i];
        }
        else if (!arg.empty() && arg.compare(0, 2, "--") != 0 && options.project_path.empty())
            options.project_path = arg;
        else {
            // Reached by unknown options, options without their value, an empty argument and a
            // second project path: with "a.flp b.flp" the message names "b.flp".
            error = std::string("unknown option '") + arg + "'\n" + USAGE;
            return false;
        }
    }
    // Checked after the loop, so the last --instances counts: 9 followed by 2 passes. Text that is
    // no number reads as 0 and is turned down here.
    if (options.instances < 1 || options.instances > 8) {
        error = "--instances takes 1 to 8";
        return false;
    }
    return true;
}
