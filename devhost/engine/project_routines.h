// FL's project writer in the simulated engine, the variables that name the
// open project's file, and what the writer puts on disk.
#pragma once

#include <cstdint>
#include <string>

// How FL's writer ends: it writes the file; it reports failure and writes
// nothing; it leaves its temporary "<path>~" beside the file; or it writes
// a file without the "FLhd" header.
enum SaveScript { SAVE_WRITES = 0, SAVE_RETURNS_ZERO, SAVE_LEAVES_TEMP, SAVE_WITHOUT_HEADER };

// What the writer writes at `path` (`in_place` when it is the project's own
// file): the script and the file's bytes; false when nothing can be written.
using ProjectWriterSource = bool (*)(const std::string& path, bool in_place, SaveScript& script, std::string& bytes);

// The development host hands the writer its project model; without one (the
// engine tests) it writes a new project's file under the script set here.
void engine_set_project_writer_source(ProjectWriterSource source);
void engine_set_save_script(SaveScript script);

// Replaces what FL's flp-name and project-path variables lead to with new
// FL strings in new holders, and frees the old ones, as a project load does.
void engine_set_project_file(const std::u16string& flp_name, const std::u16string& path);

// The writer's calls so far and the path of the last one.
int engine_project_writer_calls();
std::u16string engine_project_writer_last_path();
