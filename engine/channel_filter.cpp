/*
 * Reads the Channel Rack's filter value straight from FL's memory, but changes it only by calling
 * FL's own routine. One scan yields the address of a pointer to the value and the set routine, and
 * a second scan yields the rack refresh. These addresses sit in one shared record, and the public
 * calls that read or set run the search through searched_once before using it.
 */
#include "engine/channel_filter.h"

#include "engine/engine_scan.h"
#include "engine/fl_call.h"
#include "engine/fl_guarded.h"

namespace {

using FilterSetFn = void(FL_CALL*)(int32_t value, int32_t, int32_t, int32_t);
using RackRefreshFn = void(FL_CALL*)();

// An entry of -1 matches any byte; search reads the variable's displacement and the call target
// out of such gaps.
const int16_t FILTER_SITE[] = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x05, -1,   -1,   -1,   -1,   0x83,
                               0x38, 0x00, 0x7C, -1,   0x8B, 0x89, -1,   -1,   -1,   -1,   0x33, 0xD2,
                               0x4D, 0x33, 0xC0, 0x41, 0xB1, 0x01, 0xE8, -1,   -1,   -1,   -1};
const int16_t RACK_REFRESH[] = {0x41, 0x55, 0x57, 0x56, 0x53, 0x48, 0x83, 0xEC, 0x28, 0x48,
                                0x8B, 0x05, -1,   -1,   -1,   -1,   0x48, 0x8B, 0x00, 0x48,
                                0x89, 0xC1, 0x33, 0xD2, 0x48, 0x8B, 0x18, 0xFF, 0x53, 0x08};

template <size_t N>
constexpr size_t count_of(const int16_t (&)[N]) { return N; }

struct FilterRoutines {
    bool searched = false;
    uintptr_t variable = 0, set = 0, refresh = 0;
};

FilterRoutines& routines() {
    static FilterRoutines r;
    return r;
}

void search(FilterRoutines& r) {
    uintptr_t a = scan_unique(FILTER_SITE, count_of(FILTER_SITE));
    uintptr_t b = scan_unique(RACK_REFRESH, count_of(RACK_REFRESH));
    // With either pattern missing or ambiguous, set stays 0, which is what the resolve test
    // reports as not found.
    if (!a || !b) return;
    // The displacement occupies bytes 7 to 10 and counts from the instruction's end at 11.
    r.variable = rip_target(a + 7, a + 11);
    r.set = call_target(a + 30);
    r.refresh = b;
}

bool read_filter(const FilterRoutines& r, int32_t& value, std::string& error) {
    // Two steps lead to the value: the variable holds a pointer, and the pointer leads to the
    // 32-bit filter.
    uintptr_t pointer = is_readable_range(r.variable, 8) ? read_u64(r.variable) : 0;
    if (!pointer || !is_readable_range(pointer, 4)) {
        error = "channel rack filter variable not readable";
        return false;
    }
    value = read_i32(pointer);
    return true;
}

}  // namespace

bool resolve_channel_filter_routines(std::string& error) {
    if (searched_once(routines(), search).set) return true;
    error = "FL's channel rack filter routines were not found (FL version changed?)";
    return false;
}

int32_t channel_filter_value(std::string& error) {
    int32_t value = 0;
    if (!resolve_channel_filter_routines(error) || !read_filter(routines(), value, error)) return CHANNEL_FILTER_UNKNOWN;
    return value;
}

bool set_channel_filter_all(std::string& error) {
    int32_t value = 0;
    if (!resolve_channel_filter_routines(error) || !read_filter(routines(), value, error)) return false;
    // When the filter is already All, neither FL routine is called.
    if (value == CHANNEL_FILTER_ALL) return true;
    auto set = reinterpret_cast<FilterSetFn>(routines().set);
    auto refresh = reinterpret_cast<RackRefreshFn>(routines().refresh);
    return fl_guarded("channel rack filter All", [&] {
        set(CHANNEL_FILTER_ALL, 3, 1, 1);
        refresh();
    }, error);
}

void forget_channel_filter_lookups() { routines() = FilterRoutines{}; }
