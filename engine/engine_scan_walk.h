// The region walk shared by the whole-image scans.
#pragma once

#include <cstring>
#include <vector>

#include "engine/engine_scan.h"

struct UsableRegion {
    uintptr_t start;
    uintptr_t end;
};

// The committed regions of the image that are neither no-access nor guard,
// clipped to the image, read anew for each scan.
std::vector<UsableRegion> usable_regions(const EngineImage& image);

bool pattern_matches_at(uintptr_t p, BytePattern pattern, size_t n);

// Calls visit(address) for every match inside one usable region, in address
// order, while visit returns true.
template <class Visit>
void for_each_match(const std::vector<UsableRegion>& regions, BytePattern pattern, size_t n, Visit visit) {
    if (n == 0 || pattern[0] < 0) return;
    const int first = pattern[0];
    for (const UsableRegion& r : regions) {
        if (r.end - r.start < n) continue;
        const uintptr_t last = r.end - n;  // the highest start that still fits
        for (uintptr_t p = r.start; p <= last; ++p) {
            const void* hit = std::memchr(reinterpret_cast<const void*>(p), first, last - p + 1);
            if (!hit) break;
            p = reinterpret_cast<uintptr_t>(hit);
            if (pattern_matches_at(p, pattern, n) && !visit(p)) return;
        }
    }
}

// for_each_match over the engine's image as it is now; false when it is not loaded.
template <class Visit>
bool for_each_engine_match(BytePattern pattern, size_t n, Visit visit) {
    EngineImage image;
    if (!engine_image(image)) return false;
    for_each_match(usable_regions(image), pattern, n, visit);
    return true;
}

// A pattern of exact bytes.
std::vector<int16_t> exact_pattern(const uint8_t* bytes, size_t n);
