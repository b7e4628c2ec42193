// libFuzzer harness for the FL project event rewriter that project copies go
// through. Whatever the bytes: a file that does not parse comes back empty; a
// rewrite is itself a project file that parses, whose events are the input's
// in order (the emptied ones with no payload), whose bytes after the event
// stream are the input's; and a copy without markers drops only the events a
// marker group is made of, at least two for each group it counts.
// fuzz-sources: engine/project_copy.cpp platform/posix/files_posix.cpp platform/posix/folders_posix.cpp
// fuzz-options: -max_len=8192
#include <cstdint>
#include <string>
#include <vector>

#include "engine/project_copy.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool events_of(const std::string& data, FlpLayout& layout, std::vector<FlpEvent>& events) {
    return flp_layout(data, layout) && split_flp_events(data, layout.events_start, layout.events_end, events);
}

std::string bytes_of(const std::string& data, const FlpEvent& e) { return data.substr(e.start, e.end - e.start); }

// The ids a marker group is made of: its 148, the events inside, its 205.
bool marker_group_id(uint8_t id) {
    return id == 148 || id == 205 || id == 33 || id == 34 || id == 45 || id == 46 || id == 101 || id == 168;
}

void check_rewrite(const std::string& input, bool clean) {
    FlpLayout in_layout;
    std::vector<FlpEvent> in_events;
    const bool parses = events_of(input, in_layout, in_events);
    int count = -1;
    const std::string out = rewrite_flp_events(input, count, clean);
    FUZZ_CHECK(out.empty() == !parses);
    if (!parses) return;
    FUZZ_CHECK(count >= 0);

    FlpLayout out_layout;
    std::vector<FlpEvent> out_events;
    FUZZ_CHECK(events_of(out, out_layout, out_events));
    FUZZ_CHECK(out.compare(0, in_layout.events_start - 4, input, 0, in_layout.events_start - 4) == 0);
    FUZZ_CHECK(out.substr(out_layout.events_end) == input.substr(in_layout.events_end));
    size_t next = 0;
    std::vector<uint8_t> dropped;
    for (const FlpEvent& e : out_events) {
        const std::string kept = bytes_of(out, e);
        while (next < in_events.size() && bytes_of(input, in_events[next]) != kept &&
               !(in_events[next].id == e.id && kept.size() == 2 && kept[1] == '\0'))
            dropped.push_back(in_events[next++].id);
        FUZZ_CHECK(next < in_events.size());
        ++next;
    }
    for (; next < in_events.size(); ++next) dropped.push_back(in_events[next].id);
    if (clean) return;
    FUZZ_CHECK(dropped.size() >= 2 * size_t(count));
    FUZZ_CHECK(count > 0 || out == input);
    for (uint8_t id : dropped) FUZZ_CHECK(marker_group_id(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_rewrite(input, false);
    check_rewrite(input, true);
    return 0;
}
