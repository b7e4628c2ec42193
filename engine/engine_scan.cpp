/*
 * Finds byte patterns in the loaded FL engine module and turns the instructions found into
 * addresses. The module gives the image's bounds, which are cut into readable regions so that a
 * walk skips pages that would fault. The scans over the whole image share one matcher and differ
 * in when they stop, while the two local scans probe their range once and then compare directly.
 * Address 0 stands for no result.
 */
#include "engine/engine_scan.h"

#include "engine/engine_scan_walk.h"
#include "platform/memory.h"
#include "platform/modules.h"

bool engine_image(EngineImage& out) {
    ModuleInfo module;
    if (!find_module(ENGINE_MODULE_NAME, module) || module.base == 0) return false;
    out.base = module.base;
    out.size = module.size;
    return true;
}

bool in_engine_image(const EngineImage& image, uintptr_t address, size_t length) {
    // Comparing differences instead of sums avoids overflow; testing length first keeps the last
    // subtraction from wrapping.
    return address >= image.base && length <= image.size && address - image.base <= image.size - length;
}

std::vector<UsableRegion> usable_regions(const EngineImage& image) {
    refresh_memory_regions();
    std::vector<UsableRegion> regions;
    const uintptr_t end = image.base + image.size;
    uintptr_t p = image.base;
    while (p < end) {
        MemoryRegion r;
        if (!query_memory_region(p, r)) break;
        // A region may reach past the image, so its end is cut to the image's.
        uintptr_t region_end = r.base + r.size < end ? r.base + r.size : end;
        // Without progress the loop would never end.
        if (region_end <= p) break;
        if (r.state == REGION_STATE_COMMIT && (r.protect & (REGION_PROTECT_NOACCESS | REGION_PROTECT_GUARD)) == 0)
            regions.push_back({p, region_end});
        p = region_end;
    }
    return regions;
}

bool pattern_matches_at(uintptr_t p, BytePattern pattern, size_t n) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(p);
    // Negative entries match any byte.
    for (size_t j = 0; j < n; ++j)
        if (pattern[j] >= 0 && bytes[j] != pattern[j]) return false;
    return true;
}

std::vector<int16_t> exact_pattern(const uint8_t* bytes, size_t n) {
    // Bytes widen to 0 to 255, so none turns into a wildcard.
    return std::vector<int16_t>(bytes, bytes + n);
}

// A limit of 0 counts every match, and first is left untouched when there is none.
size_t scan_count(BytePattern pattern, size_t n, uintptr_t& first, size_t limit) {
    size_t count = 0;
    for_each_engine_match(pattern, n, [&](uintptr_t p) {
        if (count == 0) first = p;
        ++count;
        return limit == 0 || count < limit;
    });
    return count;
}

uintptr_t scan_first(BytePattern pattern, size_t n) {
    uintptr_t first = 0;
    return scan_count(pattern, n, first, 1) > 0 ? first : 0;
}

uintptr_t scan_unique(BytePattern pattern, size_t n) {
    uintptr_t first = 0;
    // Stopping at the second match is enough to tell a unique pattern from an ambiguous one.
    return scan_count(pattern, n, first, 2) == 1 ? first : 0;
}

std::vector<uintptr_t> scan_all(BytePattern pattern, size_t n, size_t max) {
    std::vector<uintptr_t> out;
    if (max == 0) return out;
    for_each_engine_match(pattern, n, [&](uintptr_t p) {
        out.push_back(p);
        return out.size() < max;
    });
    return out;
}

uintptr_t scan_in_range(uintptr_t start, size_t size, BytePattern pattern, size_t n) {
    // size counts starting positions, so a match at the last one may need up to n bytes more.
    if (start == 0 || n == 0 || !is_readable_range(start, size + n)) return 0;
    for (size_t i = 0; i < size; ++i)
        if (pattern_matches_at(start + i, pattern, n)) return start + i;
    return 0;
}

uintptr_t scan_backward(uintptr_t address, BytePattern pattern, size_t n, size_t distance) {
    if (address == 0 || address < distance || !is_readable_range(address - distance, distance + n)) return 0;
    for (uintptr_t p = address;; --p) {
        if (pattern_matches_at(p, pattern, n)) return p;
        // Tested before the decrement, so p never goes below the probed range; with a distance of
        // 0 only address itself is tried.
        if (p == address - distance) return 0;
    }
}

uint64_t read_u64(uintptr_t address) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

int32_t read_i32(uintptr_t address) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

// The displacement is signed and counts from the end of the five-byte call: at 0x1000, 0x20 gives
// 0x1025 and -5 gives 0x1000.
uintptr_t call_target(uintptr_t call) { return call + 5 + static_cast<intptr_t>(read_i32(call + 1)); }

// The end is passed separately because an instruction may have more bytes after its displacement.
uintptr_t rip_target(uintptr_t disp, uintptr_t end) { return end + static_cast<intptr_t>(read_i32(disp)); }
