// FL's project writer as found in FL's engine: saving the open project in
// place or as a copy (deferred to a thread timer and verified on disk), the
// project's path, and opening another project.
#pragma once

#include <cstdint>
#include <string>

enum SaveState : int32_t { SAVE_IDLE = 0, SAVE_PENDING = 1, SAVE_SAVED = 2, SAVE_FAILED = 3 };

// Located once per process; a failed search is not repeated.
bool resolve_project_writer(std::string& error);

// The project's .flp path from FL's project-path variable, "" with `error` when it has none.
std::string project_flp_path(std::string& error);

// The .flp text FL's project-path variable leads to, or null.
const char16_t* saved_project_flp_path();

std::string project_writer_text();

bool save_project_in_place(std::string& error);
bool save_project_copy(const std::string& path, std::string& error);

// "" saves in place; the save runs on FL's main thread from a 30 ms timer.
bool schedule_project_save(const std::string& copy_path, std::string& error);
SaveState project_save_state(std::string& text);

// Starts FL's program again with the project, as FL opens one from outside.
bool open_project(const std::string& path, std::string& error);

// Forgets the writer's location and the last save, as a new load of the plug-in does.
void forget_project_writer();
