// The address space as VirtualQuery reports it: the system's own states and
// protection values, which the region constants mirror.
#include <windows.h>

#include "platform/memory.h"

bool query_memory_region(uintptr_t address, MemoryRegion& out) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return false;
    out.base = reinterpret_cast<uintptr_t>(info.BaseAddress);
    out.size = info.RegionSize;
    out.state = info.State;
    out.protect = info.State == MEM_COMMIT ? info.Protect : REGION_PROTECT_NOACCESS;
    return true;
}

// Each query asks the system; there is nothing kept to forget.
void refresh_memory_regions() {}
