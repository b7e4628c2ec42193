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

// What the back-ends share of the host's list: reading it and finding in it.
#include <algorithm>
#include <vector>

#include "platform/modules.h"

constexpr size_t MAX_HOST_MODULES = 32;

inline std::vector<HostModuleEntry> read_host_modules(HostModulesFn fn) {
    if (!fn) return {};
    std::vector<HostModuleEntry> entries(MAX_HOST_MODULES);
    size_t n = fn(entries.data(), entries.size());
    entries.resize(std::min(n, entries.size()));
    return entries;
}

inline ModuleInfo module_info_of(const HostModuleEntry& e) {
    ModuleInfo m;
    m.name = e.name;
    m.path = e.path;
    m.base = e.base;
    m.size = e.size;
    m.has_file_version = e.has_file_version != 0;
    m.file_version_ms = e.file_version_ms;
    return m;
}

// The first entry that `matches` accepts, into `out`.
template <typename Match>
bool find_host_module(const std::vector<HostModuleEntry>& entries, Match matches, ModuleInfo& out) {
    for (const HostModuleEntry& e : entries) {
        if (!matches(e)) continue;
        out = module_info_of(e);
        return true;
    }
    return false;
}
