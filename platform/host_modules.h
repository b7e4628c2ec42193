// What a host program tells the plug-in about modules it has placed in memory
// itself (the simulated engine image of the development host): a C function
// the host program exports under HOST_MODULES_SYMBOL (dlsym or GetProcAddress
// on the program finds it).
#pragma once

#include <cstddef>
#include <cstdint>

#define HOST_MODULES_SYMBOL "plivetfl_host_modules"

struct HostModuleEntry {
    char name[64];
    char path[512];
    uintptr_t base;
    size_t size;
    uint32_t file_version_ms;
    int32_t has_file_version;
    int32_t main_program;  // stands for the process's own program (its version resource)
};

// Copies at most `max` entries into `out` and returns how many the host holds.
using HostModulesFn = size_t (*)(HostModuleEntry* out, size_t max);
