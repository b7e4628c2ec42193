// FL's piano-roll scripts run on demand through FL's own runner, and whether
// FL's piano-roll editor exists yet.
#pragma once

#include <cstdint>
#include <string>

struct PianoRollRunnerInfo {
    uintptr_t base = 0;  // FL's variable that leads to its application object
    uint32_t offsets[5] = {};
    uint32_t block_size = 88;
    uintptr_t runner = 0;
};

constexpr const char* PIANO_ROLL_SCRIPT_NAME = "plivetfl_pr.pyscript";

// Searched once per process, safe from any thread.
PianoRollRunnerInfo locate_pr_script_runner();
// 1 when the editor chain is complete, 0 when not, -1 when its base is unknown.
int piano_roll_ready();

// What the caller does around FL's runner: let go of Python's lock, take it back.
struct PythonLockRelease {
    void* (*release)();
    void (*restore)(void*);
};

// Writes the script (up to its first NUL), runs it through FL's runner and
// answers what it wrote to the result file, which must lie directly in the
// temporary "PlivetFL" folder; false with the error otherwise.
bool pr_run_script(const std::string& source, const std::string& result_path, const PythonLockRelease& lock,
                   std::string& result, std::string& error);

void forget_piano_roll_lookup();
