// Queries of the process's address space, in the terms of the engine's
// platform: a region has a state and a protection value.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t REGION_STATE_COMMIT = 0x1000;
constexpr uint32_t REGION_STATE_RESERVE = 0x2000;
constexpr uint32_t REGION_STATE_FREE = 0x10000;

constexpr uint32_t REGION_PROTECT_NOACCESS = 0x01;
constexpr uint32_t REGION_PROTECT_READONLY = 0x02;
constexpr uint32_t REGION_PROTECT_READWRITE = 0x04;
constexpr uint32_t REGION_PROTECT_EXECUTE = 0x10;
constexpr uint32_t REGION_PROTECT_EXECUTE_READ = 0x20;
constexpr uint32_t REGION_PROTECT_EXECUTE_READWRITE = 0x40;
constexpr uint32_t REGION_PROTECT_GUARD = 0x100;

// The run of pages with the same state and protection that holds an address.
struct MemoryRegion {
    uintptr_t base = 0;
    size_t size = 0;
    uint32_t state = 0;
    uint32_t protect = 0;
};

// False only for an address the process can never map.
bool query_memory_region(uintptr_t address, MemoryRegion& out);

// Forgets what is known of the address space; the next query reads it anew.
// A query of an address outside every known region does this by itself.
void refresh_memory_regions();
