// The address space as /proc/self/maps describes it, kept between queries:
// probes run often and the maps of a process change rarely.
#include "platform/memory.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// An exclusive end: queries from here on fail, mappings that start here or above are left out, and
// the last free region stops here.
constexpr uintptr_t USER_SPACE_END = 0x800000000000ULL;
constexpr uintptr_t PAGE = 4096;

struct Mapping {
    uintptr_t start;
    uintptr_t end;
    uint32_t protect;
};

// The mutex guards both other fields; load_mappings and mapping_at_or_above expect the caller to
// hold it.
struct AddressSpace {
    std::mutex mutex;
    std::vector<Mapping> mappings;  // in address order
    bool loaded = false;
};

AddressSpace& address_space() {
    static AddressSpace space;
    return space;
}

// Takes the first three letters of a field such as "r-xp", which gives EXECUTE_READ. Write without
// read is reported as READWRITE.
uint32_t protect_of(const char* perms) {
    bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x) return w ? REGION_PROTECT_EXECUTE_READWRITE : r ? REGION_PROTECT_EXECUTE_READ : REGION_PROTECT_EXECUTE;
    if (w) return REGION_PROTECT_READWRITE;
    return r ? REGION_PROTECT_READONLY : REGION_PROTECT_NOACCESS;
}

void load_mappings(AddressSpace& space) {
    space.mappings.clear();
    // Set even if the file cannot be opened: the list is then empty, and the next query misses and
    // tries again.
    space.loaded = true;
    std::FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s", &start, &end, perms) != 3) continue;
        if (start >= USER_SPACE_END) continue;
        space.mappings.push_back({static_cast<uintptr_t>(start), static_cast<uintptr_t>(end), protect_of(perms)});
    }
    std::fclose(f);
    std::sort(space.mappings.begin(), space.mappings.end(),
              [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
}

// The mapping that holds the address, or else the first one above it.
std::vector<Mapping>::const_iterator mapping_at_or_above(const AddressSpace& space, uintptr_t address) {
    // Ends are exclusive. With mappings 0x1000-0x3000 and 0x5000-0x6000, address 0x2fff finds the
    // first and 0x3000 the second.
    return std::upper_bound(space.mappings.begin(), space.mappings.end(), address,
                            [](uintptr_t a, const Mapping& m) { return a < m.end; });
}

}  // namespace

bool query_memory_region(uintptr_t address, MemoryRegion& out) {
    if (address >= USER_SPACE_END) return false;
    AddressSpace& space = address_space();
    std::lock_guard<std::mutex> lock(space.mutex);
    if (!space.loaded) load_mappings(space);
    auto it = mapping_at_or_above(space, address);
    // A miss may mean the address was mapped after the last load, so the file is read once more
    // before it is called free. A hit is answered from the kept list, which is why changed
    // protection or an unmapping shows only after refresh_memory_regions or a later miss.
    if (it == space.mappings.end() || it->start > address) {
        load_mappings(space);
        it = mapping_at_or_above(space, address);
    }
    if (it != space.mappings.end() && it->start <= address) {
        out = {it->start, it->end - it->start, REGION_STATE_COMMIT, it->protect};
        return true;
    }
    // Unmapped: a free region from this page up to the next mapping.
    uintptr_t base = address & ~(PAGE - 1);
    // For address 0x3abc with the next mapping at 0x5000, the base is 0x3000 and the size 0x2000.
    uintptr_t end = it == space.mappings.end() ? USER_SPACE_END : it->start;
    out = {base, end - base, REGION_STATE_FREE, REGION_PROTECT_NOACCESS};
    return true;
}

// Only marks the list as stale; the next query pays for the reading.
void refresh_memory_regions() {
    AddressSpace& space = address_space();
    std::lock_guard<std::mutex> lock(space.mutex);
    space.loaded = false;
}
