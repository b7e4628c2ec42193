// FL's Channel Rack filter: the variable that points at the filter value, the
// site that calls FL's filter routine, and the rack refresh routine whose
// virtual call reaches the rack window's class table.
#include <cstring>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_project.h"
#include "engine/fl_call.h"

namespace {

struct RackFilterState {
    int32_t value = -1;  // what FL's variable points at
    int refreshes = 0;
    int sets = 0;
};

RackFilterState& state() {
    static RackFilterState s;
    return s;
}

void point_variable_at_value() {
    uintptr_t variable = engine_image_address("rack.filter_var");
    if (!variable) return;
    int32_t* value = &state().value;
    std::memcpy(reinterpret_cast<void*>(variable), &value, 8);
}

// FL's filter routine: (group, 3, 1, 1) shows that group; the model follows.
FL_CALL void filter_set(int32_t group, int32_t what, int32_t redraw, int32_t remember) {
    RackFilterState& s = state();
    ++s.sets;
    if (what != 3 || redraw != 1 || remember != 1) return;
    s.value = group;
    const EngineProjectHooks& hooks = engine_project_hooks();
    if (hooks.set_channel_filter) hooks.set_channel_filter(group);
}

FL_CALL void rack_refresh(void* window, int32_t) {
    if (window == reinterpret_cast<void*>(engine_image_address("rack.window"))) ++state().refreshes;
}

FL_CALL void rack_noop() {}

}  // namespace

void place_rack_filter_routines(ImageBuilder& b, const EngineImageOptions& options) {
    RackFilterState& s = state();
    s.value = -1;
    s.refreshes = s.sets = 0;
    place(b, IMAGE_DATA, "rack.filter_var", "00 00 00 00 00 00 00 00");
    place_thunk(b, "rack.filter_set", "", reinterpret_cast<const void*>(&filter_set));
    place_thunk(b, "rack.refresh.cpp", "", reinterpret_cast<const void*>(&rack_refresh));
    place_thunk(b, "rack.noop", "", reinterpret_cast<const void*>(&rack_noop));
    place_class(b, "rack.window.class", "TChannelRackForm", {"rack.noop", "rack.refresh.cpp"});
    place(b, IMAGE_DATA, "rack.window", "{abs64 rack.window.class} 00 00 00 00 00 00 00 00");
    place(b, IMAGE_DATA, "rack.window_cell", "{abs64 rack.window}");
    place(b, IMAGE_DATA, "rack.window_var", "{abs64 rack.window_cell}");
    // A group menu's handler: not below 0 it shows the group the menu item holds.
    place(b, IMAGE_CODE, "rack.filter_site",
          "48 83 EC 28 48 8B 05 {disp32 rack.filter_var} 83 38 00 7C 13 8B 89 10 01 00 00 33 D2 4D 33 C0 41 B1 01"
          "E8 {rel32 rack.filter_set} 48 83 C4 28 C3");
    if (options.omit.count("rack.refresh")) return;
    // The rack's refresh: the window's class table entry 1 with (window, 0).
    place(b, IMAGE_CODE, "rack.refresh",
          "41 55 57 56 53 48 83 EC 28 48 8B 05 {disp32 rack.window_var} 48 8B 00 48 89 C1 33 D2 48 8B 18 FF 53 08"
          "48 83 C4 28 5B 5E 5F 41 5D C3");
}

void start_rack_filter_routines() { point_variable_at_value(); }

void engine_set_channel_filter_value(int32_t value) { state().value = value; }

int32_t engine_channel_filter_value() { return state().value; }

EngineRackFilterCalls engine_rack_filter_calls() { return {state().sets, state().refreshes}; }
