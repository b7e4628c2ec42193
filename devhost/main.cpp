// plivetfl-host: the development stand-in for FL Studio.
#include <cstdio>
#include <cstdlib>

#include "devhost/engine/engine_image.h"
#include "devhost/engine/host_timers.h"
#include "devhost/engine/newtone_sim.h"
#include "devhost/host.h"
#include "devhost/host_os.h"
#include "devhost/project_host.h"
#include "devhost/python_host.h"

namespace {

// The stop and dump handlers take no argument, so they reach the host through this pointer. It
// stays null until main has read the options and found no running host to hand its project to.
Host* running_host = nullptr;

// Sets a flag and wakes nobody. The main loop waits about 10 ms per turn and reads quit before the
// next, so it notices soon enough.
void on_stop() {
    if (running_host) running_host->quit.store(true);
}

std::string default_plugin_path() { return host_program_folder() + "PlivetFL MCP Bridge.clap"; }

void on_dump() {
    if (running_host) running_host->dump_requested.store(true);
}

// FL's Newtone on the slot the options name, its engine as they describe it.
void place_host_newtone(const HostOptions& options) {
    if (options.newtone_track < 0) return;
    NewtoneScript script;
    // "dispatcher-fault" is a flag of its own in the script; "missing" and "not-ready" are passed
    // on as the state of the engine.
    if (options.newtone_fault == "dispatcher-fault") script.dispatcher_faults = true;
    else script.engine = options.newtone_fault;
    engine_newtone_script(script);
    engine_set_slot_plugin(options.newtone_track, options.newtone_slot, "Newtone");
}

}  // namespace

int main(int argc, char** argv) {
    Host host;
    // Set before parsing, so that --plugin can replace it.
    host.options.plugin_path = default_plugin_path();
    std::string error;
    if (!parse_host_options(argc, argv, host.options, error)) {
        std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
        return 2;
    }
    if (host.options.help) {
        std::fputs(host_help_text().c_str(), stdout);
        return 0;
    }
    // A project for a host that already runs goes to it, as FL's program hands it to the open FL.
    std::string project = absolute_project_path(host.options.project_path);
    // Done before the handlers, Python and the engine are set up, so a process that hands its
    // project over exits with 0 having started none of them. Without a project on the command line
    // this host starts as usual.
    if (!project.empty() && hand_project_to_running_host(project, error)) {
        std::fprintf(stderr, "plivetfl-host: %s handed to the running host\n", project.c_str());
        return 0;
    }
    running_host = &host;
    install_stop_handler(on_stop);
    install_dump_handler(on_dump);
    take_fl_exceptions_in_host_frames();
    // A failure here or in the system folder is reported and the host goes on; without Python or
    // the engine image it stops with status 1.
    if (!write_registry_file(host.options, error)) std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
    if (!prepare_system_folder(error)) std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
    // Must come before the project and window set-up below, which imports Python modules, and
    // after parsing, since --no-send-levels sets an environment variable that FL's Python reads
    // when it starts.
    if (!start_python(error)) {
        std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
        return 1;
    }
    connect_engine_to_project();
    if (!python_use_fl_release(host.options.fl_version, error)) std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
    // FL's engine is in memory before FL loads any plug-in; its MCP session runs in Python's main thread state.
    EngineImageOptions engine;
    engine.version = host.options.fl_version;
    engine.mcp_session = !host.options.script_session;
    if (!build_engine_image(engine, error)) {
        std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
        return 1;
    }
    engine_image_set_mcp_session(python_mcp_session()->thread_state);
    engine_image_set_script_session_maker(python_new_session_thread_state);
    connect_project_files();
    connect_modal_windows(host);
    connect_export(host);
    // A project that cannot be opened does not stop the host: it reports the error and loads with
    // an empty path instead.
    if (!load_host_project(project, error)) {
        std::fprintf(stderr, "plivetfl-host: cannot open %s: %s\n", project.c_str(), error.c_str());
        load_host_project("", error);
    }
    // Placed before the plug-in is loaded, so the slot is already filled when the plug-in first
    // runs.
    place_host_newtone(host.options);
    std::fprintf(stderr, "plivetfl-host: simulated FLEngine_x64.dll at %p, version %d, %s\n",
                 reinterpret_cast<void*>(engine_image_base()), engine.version,
                 engine.mcp_session ? "with FL's MCP session" : "without FL's MCP session (script session only)");
    if (!load_plugin_library(host, error) || !create_instances(host, error)) {
        std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "plivetfl-host: %zu instance(s) loaded; MCP on http://127.0.0.1:47800/mcp\n",
                 host.instances.size());
    if (!start_project_listener(host, error)) std::fprintf(stderr, "plivetfl-host: %s\n", error.c_str());
    // Started once every instance is active and processing, because the thread calls process on
    // them straight away.
    start_audio_thread(host);
    int status = 0;
    if (gui_host_wanted(host.options)) status = run_gui_host(host);
    else run_main_loop(host);
    // The order matters: first stop what brings in projects and what calls process, then destroy
    // the instances, then release the library that holds their code. Python goes last, after the
    // plug-in that works with it.
    stop_project_listener();
    stop_audio_thread();
    destroy_instances(host);
    unload_plugin_library(host);
    stop_python();
    std::fprintf(stderr, "plivetfl-host: stopped\n");
    return status;
}
