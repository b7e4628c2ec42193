// The modules the host places in memory itself, as the plug-in's module list
// sees them (through the exported HOST_MODULES_SYMBOL).
#pragma once

#include <cstdint>
#include <string>

#include "platform/host_modules.h"

struct HostModule {
    std::string name;
    std::string path;
    uintptr_t base = 0;
    size_t size = 0;
    bool has_file_version = false;
    uint32_t file_version_ms = 0;  // (major << 16) | minor
    bool main_program = false;     // stands for the host program's version resource
};

// Replaces an entry of the same name (or the main-program entry).
void register_host_module(const HostModule& module);
void unregister_host_module(const std::string& name);
