// The project the development host has open, as FL's program takes one: a
// path on the command line, handed to a running host over a private socket.
#pragma once

#include <string>

struct Host;

// The path made absolute against the current folder.
std::string absolute_project_path(const std::string& path);

// True when a running host took the project; false when none is listening.
bool hand_project_to_running_host(const std::string& path, std::string& error);

// Connects FL's writer in the engine to the project model.
void connect_project_files();

// Opens the project in the model and names it in FL's variables: the file's
// project, an empty project of that name when no file is there, or an
// untitled one for "".
bool load_host_project(const std::string& path, std::string& error);

// Listens for projects handed over by later hosts; they are opened from the main loop.
bool start_project_listener(Host& host, std::string& error);
void stop_project_listener();

// Opens a handed-over project as FL does: instances destroyed, the project
// replaced, instances created again.
void open_handed_over_project(Host& host);
