// Anchors in FL's image: instructions that take the address of FL's own
// UTF-16 texts, and the module records of FL's embedded Python.
#include <algorithm>

#include "engine/engine_scan.h"
#include "engine/engine_scan_walk.h"

namespace {

// 48 begins a 64-bit LEA into one of the first eight registers, 4C one into r8 to r15.
constexpr uint8_t ADDRESS_PREFIXES[] = {0x48, 0x4C};
constexpr size_t LEA_LENGTH = 7;
constexpr size_t MODULE_DEF_NAME_AT = 40;
constexpr size_t MODULE_DEF_METHODS_AT = 64;

// Low byte first, as UTF-16 lies in memory: 'P' becomes 0x50, 0x00. No terminator is added, so the
// text also matches as the beginning of a longer one.
std::vector<int16_t> wide_text_pattern(const std::u16string& text) {
    std::vector<int16_t> pattern;
    for (char16_t c : text) {
        pattern.push_back(static_cast<int16_t>(c & 0xFF));
        pattern.push_back(static_cast<int16_t>(c >> 8));
    }
    return pattern;
}

std::vector<uintptr_t> occurrences(const std::vector<UsableRegion>& regions, const std::vector<int16_t>& pattern,
                                   size_t max) {
    std::vector<uintptr_t> out;
    for_each_match(regions, pattern.data(), pattern.size(), [&](uintptr_t p) {
        out.push_back(p);
        // Returning false ends the walk, so a max of 1 stops at the first hit.
        return out.size() < max;
    });
    return out;
}

// The target of an address computation (prefix, 8D, a rip-relative ModRM) at r, or 0.
uintptr_t lea_target_at(uintptr_t r, uint8_t prefix) {
    // The mask drops the destination register from the third byte: 0x05, 0x0D and 0x15 all reduce
    // to 0x05, the rip-relative form.
    const auto* b = reinterpret_cast<const uint8_t*>(r);
    if (b[0] != prefix || b[1] != 0x8D || (b[2] & 0xC7) != 0x05) return 0;
    return rip_target(r + 3, r + LEA_LENGTH);
}

// Calls visit(r, target) for every whole address computation inside a region,
// one prefix after the other, while visit returns true.
template <class Visit>
void for_each_lea(const std::vector<UsableRegion>& regions, Visit visit) {
    // Matches with 48 from all regions come before any with 4C, so the first reference reported is
    // not necessarily the one at the lowest address.
    for (uint8_t prefix : ADDRESS_PREFIXES) {
        for (const UsableRegion& reg : regions) {
            // Instructions have no alignment, so every byte is tried, and the bound keeps all
            // seven bytes inside the region.
            for (uintptr_t r = reg.start; r + LEA_LENGTH <= reg.end; ++r) {
                uintptr_t target = lea_target_at(r, prefix);
                if (target && !visit(r, target)) return;
            }
        }
    }
}

uintptr_t first_ref_to(const std::vector<UsableRegion>& regions, uintptr_t datum) {
    uintptr_t found = 0;
    for_each_lea(regions, [&](uintptr_t r, uintptr_t target) {
        if (target == datum) found = r;
        return found == 0;
    });
    return found;
}

// The accepted records that hold a pointer to `key_at` as their name.
void collect_module_def_candidates(const EngineImage& image, const std::vector<UsableRegion>& regions,
                                   uintptr_t key_at, std::vector<uintptr_t>& records) {
    for (const UsableRegion& reg : regions) {
        // Pointers are sought at multiples of eight only, so the start is rounded up: 0x1001
        // becomes 0x1008, while 0x1000 stays.
        for (uintptr_t q = (reg.start + 7) & ~uintptr_t(7); q + 8 <= reg.end; q += 8) {
            // The second test keeps the subtraction below from wrapping.
            if (read_u64(q) != key_at || q < MODULE_DEF_NAME_AT) continue;
            uintptr_t record = q - MODULE_DEF_NAME_AT;
            // These 80 bytes include the methods pointer at 64 to 71.
            if (!is_readable_range(record, 2 * MODULE_DEF_NAME_AT)) continue;
            uintptr_t methods = read_u64(record + MODULE_DEF_METHODS_AT);
            // The methods table and its first name must both lie in FL's image, which weeds out
            // chance pointers to the same text.
            if (!in_engine_image(image, methods, 32) || !is_readable_range(methods, 32)) continue;
            uintptr_t first_name = read_u64(methods);
            if (!in_engine_image(image, first_name, 4) || !is_readable_range(first_name, 4)) continue;
            records.push_back(record);
            // Two records already make the name ambiguous, so searching on cannot change the
            // answer.
            if (records.size() >= 2) return;
        }
    }
}

}  // namespace

uintptr_t scan_wide_ref(const std::u16string& text) {
    EngineImage image;
    if (text.empty() || !engine_image(image)) return 0;
    std::vector<UsableRegion> regions = usable_regions(image);
    // Only the first copy of the text is followed; scan_wide_refs considers every copy.
    std::vector<uintptr_t> first = occurrences(regions, wide_text_pattern(text), 1);
    return first.empty() ? 0 : first_ref_to(regions, first[0]);
}

std::vector<uintptr_t> scan_wide_refs(const std::u16string& text) {
    std::vector<uintptr_t> refs;
    EngineImage image;
    if (text.empty() || !engine_image(image)) return refs;
    std::vector<UsableRegion> regions = usable_regions(image);
    std::vector<uintptr_t> texts = occurrences(regions, wide_text_pattern(text), SIZE_MAX);
    if (texts.empty()) return refs;
    for_each_lea(regions, [&](uintptr_t r, uintptr_t target) {
        // Binary search needs ascending addresses, so this relies on the order in which
        // occurrences collected them.
        if (std::binary_search(texts.begin(), texts.end(), target)) refs.push_back(r);
        return true;
    });
    return refs;
}

uintptr_t find_module_def(const std::string& name) {
    EngineImage image;
    if (name.empty() || !engine_image(image)) return 0;
    std::vector<UsableRegion> regions = usable_regions(image);
    std::vector<int16_t> key(name.begin(), name.end());
    // A char above 0x7F may be negative, and a negative entry would match any byte; masking turns
    // -23 into 0xE9.
    for (int16_t& k : key) k = static_cast<int16_t>(k & 0xFF);
    // The closing zero keeps a name from matching the start of a longer one.
    key.push_back(0);
    std::vector<uintptr_t> records;
    for (uintptr_t key_at : occurrences(regions, key, SIZE_MAX)) {
        collect_module_def_candidates(image, regions, key_at, records);
        if (records.size() >= 2) break;
    }
    return records.size() == 1 ? records[0] : 0;
}

uintptr_t find_python_init_site(uintptr_t* routine) {
    static const int16_t CALL_THEN_TEST_AL[] = {0xE8, -1, -1, -1, -1, 0x84, 0xC0};
    uintptr_t site = scan_wide_ref(u"Could not initialize Python.");
    if (routine) {
        *routine = 0;
        // Starting seven bytes back makes the seven-byte pattern end at or before the site. The
        // routine can stay 0 while the site is found, so the two results need separate checks.
        uintptr_t call = site > 7 ? scan_backward(site - 7, CALL_THEN_TEST_AL, 7, 88) : 0;
        if (call) *routine = call_target(call);
    }
    return site;
}
