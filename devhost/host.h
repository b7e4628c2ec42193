// The development host: loads the plug-in like FL Studio does and drives it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clap/clap_abi.h"

struct HostOptions {
    std::string plugin_path;
    int instances = 1;
    double run_seconds = 0;    // 0: until SIGINT or SIGTERM
    bool tone = false;         // a 440 Hz test tone instead of silence
    bool playing = false;      // the transport's playing flag
    double sample_rate = 44100;
    uint32_t block_frames = 512;
    bool script_session = false;  // an FL without an MCP session: the plug-in makes its own
    int fl_version = 25;          // the engine's version resource (2026 or 26 as FL writes it; 0: none)
    bool gui = false;             // show the plug-in's window (needs an X display)
    int snapshot_page = -1;       // with snapshot_file: write that page as a PNG and stop
    std::string snapshot_file;
    // Under --gui, SIGUSR1 writes <prefix>.png and <prefix>.json (the hit
    // regions) of the page shown; "" is "plivetfl-window" in the temporary folder.
    std::string dump_prefix;
    bool help = false;            // print the options and stop
    int newtone_track = -1, newtone_slot = 0;  // the mixer slot that holds the simulated Newtone (-1: none)
    std::string newtone_fault;                 // its engine "missing", "not-ready" or "dispatcher-fault"
    std::string project_path;     // the project to open, as FL's program takes one
};

// One plug-in instance with the host record FL gives it.
struct HostedInstance {
    clap_host_t host{};
    const clap_plugin_t* plugin = nullptr;
    std::atomic<bool> callback_requested{false};
};

struct Host {
    HostOptions options;
    void* library = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    std::vector<std::unique_ptr<HostedInstance>> instances;

    std::mutex wake_mutex;
    std::condition_variable wake;
    std::atomic<bool> wake_pending{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> dump_requested{false};
    // Called before the instances are destroyed (a project opens, the host
    // stops): a window shown for one of them is closed first.
    std::function<void()> closing_instances;
};

bool parse_host_options(int argc, char** argv, HostOptions& options, std::string& error);
std::string host_help_text();

// FL's modal windows: the main window, the modal loop's pump, Python's host_show_window.
void connect_modal_windows(Host& host);
// What FL's modal loops run besides the main-thread callbacks: the plug-in window's events and timer.
void pump_modal_loops_with(Host& host, std::function<void()> window_work);
// Runs the windows Python asked for, one after another (from the main loop).
void show_requested_windows();
// FL's question before a project with unsaved changes is replaced: false when the user cancels.
bool may_replace_project();

// What FL's export reads from the host: the model, the audio source, the instances, LAME.
void connect_export(Host& host);

// FL's registry keys in the registry file the plug-in reads, when the file is missing.
bool write_registry_file(const HostOptions& options, std::string& error);
// The user's data folder ($XDG_DATA_HOME, else ~/.local/share).
std::string user_data_home();
// Sets PLIVETFL_SYSTEM_FOLDER (when unset) and puts the PowerShell stand-in in it.
bool prepare_system_folder(std::string& error);

bool load_plugin_library(Host& host, std::string& error);
bool create_instances(Host& host, std::string& error);
void destroy_instances(Host& host);
void unload_plugin_library(Host& host);

// What a shown window adds to each turn of the main loop: its queued events
// (before FL's idle), a wait that also ends on its own input (instead of the
// host's wake), and what came due in that wait (its descriptors and timers).
// The wait runs while Python's other threads may run: it calls no plug-in.
struct LoopWindow {
    std::function<void()> events;
    std::function<void(int timeout_ms)> wait;
    std::function<void()> woken;
};

// Runs the main thread's loop until quit: FL's idle, main-thread callbacks,
// timers, handed-over projects and requested windows.
void run_main_loop(Host& host);
// The same loop until done() (asked before each turn), quit or seconds (0: no
// bound), with a window's work when one is shown; answers whether done() said so.
bool run_main_loop_until(Host& host, const std::function<bool()>& done, double seconds,
                         const LoopWindow* window = nullptr);
// FL's idle cycles: one per turn of the main loop.
void count_idle_cycle();
long idle_cycles();
void run_main_thread_callbacks(Host& host);
// The instance FL shows the window of (the first one); null while a project
// opens and none is created again yet.
const clap_plugin_t* live_plugin(const Host& host);

// The plug-in's window: --gui and --snapshot. Answers the exit status.
bool gui_host_wanted(const HostOptions& options);
int run_gui_host(Host& host);
// Writes page options.snapshot_page of the plug-in's window to options.snapshot_file.
bool write_page_snapshot(const clap_plugin_t* plugin, const HostOptions& options);
// Whether that page shows what the bridge publishes for it; a snapshot waits
// for it at most SNAPSHOT_PAGE_WAIT_SECONDS.
bool snapshot_page_ready(const clap_plugin_t* plugin, const HostOptions& options);
constexpr double SNAPSHOT_PAGE_WAIT_SECONDS = 30.0;
// The host window's timed run is over: past end, and for a snapshot once the
// page is ready (or SNAPSHOT_PAGE_WAIT_SECONDS after end).
bool window_wait_over(const clap_plugin_t* plugin, const HostOptions& options,
                      std::chrono::steady_clock::time_point end);
// Shows the plug-in's window in a top-level window of the host's own until
// quit (or the snapshot's wait), closed before its instance is destroyed and
// opened again on the instance that follows it; answers the exit status.
int run_host_window(Host& host);
// What the host offers the plug-in beside the basics (the window's timer and fd watch).
const void* gui_host_extension(const char* id);

// The audio thread calls process on every active instance, block after block.
void start_audio_thread(Host& host);
void stop_audio_thread();
