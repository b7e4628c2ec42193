// The Windows development host has no project model: FL's project lives in the
// simulated FL modules, which need Python. It opens no project and takes none
// over; the plug-in sees FL's engine with an empty, untitled project and a
// silent song.
#include <algorithm>

#include "devhost/project_host.h"
#include "devhost/song_render.h"

std::string absolute_project_path(const std::string& path) { return path; }

bool hand_project_to_running_host(const std::string&, std::string&) { return false; }

void connect_project_files() {}

bool load_host_project(const std::string& path, std::string& error) {
    if (path.empty()) return true;
    error = "this host has no project model (it needs FL's Python)";
    return false;
}

bool start_project_listener(Host&, std::string&) { return true; }

void stop_project_listener() {}

void open_handed_over_project(Host&) {}

// No project, so no song: the master bus carries silence and the transport
// never plays by itself.
bool song_render_block(uint64_t, double, float* left, float* right, uint32_t frames) {
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    return false;
}

void song_block_heard() {}

void fl_idle_from_python() {}

// No Python to let go of: the main loop just waits.
void fl_wait_without_python(const std::function<void()>& wait) { wait(); }
