// Loaded modules of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One loaded module: its file name, full path, image range and the most
// significant half of its file version ((major << 16) | minor).
struct ModuleInfo {
    std::string name;
    std::string path;
    uintptr_t base = 0;
    size_t size = 0;
    bool has_file_version = false;
    uint32_t file_version_ms = 0;
};

// Keeps the module holding this code loaded until the process ends.
bool pin_own_module();

// The loaded module of that file name (compared without regard to case).
bool find_module(const std::string& name, ModuleInfo& out);

// The loaded module whose image holds `address`.
bool module_at_address(uintptr_t address, ModuleInfo& out);

// The full file names of the loaded modules, in the process's order, then the
// modules a host placed in memory itself.
std::vector<std::string> list_module_paths();

// The process's own program.
bool main_program_module(ModuleInfo& out);
