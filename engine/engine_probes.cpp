// Every pointer of FL's is probed before it is read: these say whether a
// range can be read now without a fault.
#include "engine/engine_scan.h"
#include "engine/engine_scan_walk.h"
#include "platform/memory.h"

namespace {

constexpr uintptr_t LOWEST_USER_ADDRESS = 0x10000;
constexpr uintptr_t HIGHEST_USER_ADDRESS = 0x7FFFFFFFFFFFULL;
// The pointer to an object's class name lies this far before its function table.
constexpr size_t CLASS_NAME_BEFORE_TABLE = 136;

}  // namespace

namespace {

// The whole range must fit in the region that holds its first byte; one that crosses into a
// neighbouring region is refused even if both are readable.
bool readable_in_known_regions(uintptr_t address, size_t length) {
    MemoryRegion r;
    if (!query_memory_region(address, r) || r.state != REGION_STATE_COMMIT) return false;
    if (r.protect & (REGION_PROTECT_NOACCESS | REGION_PROTECT_GUARD)) return false;
    return address + length <= r.base + r.size;
}

}  // namespace

bool engine_readable(uintptr_t address, size_t length) {
    // A sum that wraps would look small and pass the region's end test.
    if (address + length < address) return false;
    if (readable_in_known_regions(address, length)) return true;
    // What is known of the address space may be older than the memory asked about.
    refresh_memory_regions();
    return readable_in_known_regions(address, length);
}

bool is_readable_range(uintptr_t address, size_t length) { return address != 0 && engine_readable(address, length); }

bool guard_readable(uintptr_t address, size_t length) {
    return address >= LOWEST_USER_ADDRESS && is_readable_range(address, length);
}

bool is_user_readable(uintptr_t address, size_t length) {
    return address >= LOWEST_USER_ADDRESS && address <= HIGHEST_USER_ADDRESS && is_readable_range(address, length);
}

bool is_executable_address(uintptr_t address) {
    MemoryRegion r;
    if (address == 0 || !query_memory_region(address, r) || r.state != REGION_STATE_COMMIT) return false;
    // The low byte holds the basic protection, where Windows gives the executable kinds the higher
    // values; the mask removes modifier bits above it.
    return (r.protect & 0xFF) >= REGION_PROTECT_EXECUTE;
}

// Follows object, table and name pointer, probing each with the given function before reading it.
// Any failure gives an empty string.
std::string fl_object_class_name_probed(uintptr_t object, bool (*readable)(uintptr_t, size_t)) {
    if (!readable(object, 8)) return "";
    uintptr_t table = read_u64(object);
    // A table address below 136 would wrap in the subtraction.
    if (table < CLASS_NAME_BEFORE_TABLE || !readable(table - CLASS_NAME_BEFORE_TABLE, 8)) return "";
    uintptr_t name = read_u64(table - CLASS_NAME_BEFORE_TABLE);
    if (name == 0 || !readable(name, 1)) return "";
    // The name starts with its length: the bytes 3, 'F', 'o', 'o' give "Foo", and the probe covers
    // length + 1 = 4 bytes.
    size_t length = *reinterpret_cast<const uint8_t*>(name);
    if (!readable(name, length + 1)) return "";
    return std::string(reinterpret_cast<const char*>(name + 1), length);
}

std::string fl_object_class_name(uintptr_t object) { return fl_object_class_name_probed(object, is_readable_range); }

bool code_calls_into(uintptr_t code, size_t length, uintptr_t target, size_t span) {
    // A call at the last position still reads its displacement, hence the extra five bytes.
    if (!is_readable_range(code, length + 5)) return false;
    for (size_t i = 0; i < length; ++i) {
        if (*reinterpret_cast<const uint8_t*>(code + i) != 0xE8) continue;
        uintptr_t t = call_target(code + i);
        // Accepts a call that lands on target or less than span bytes before it. With a span of 16
        // and a target of 0x1010, 0x1001 counts and 0x1000 does not.
        if (t <= target && target - t < span) return true;
    }
    return false;
}

bool pointer_stored_in_engine(uintptr_t value) {
    uint8_t bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);
    std::vector<int16_t> pattern = exact_pattern(bytes, sizeof bytes);
    // One hit is enough for the answer, so the scan ends after two at most.
    return !scan_all(pattern.data(), pattern.size(), 2).empty();
}
