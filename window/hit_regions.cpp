// Regions registered during a paint and the hit test against the last paint.
#include <algorithm>

#include "window/widget_kit.h"

namespace {

// Scroll areas are kept out of hit_test; scroll_wheel looks them up itself.
bool is_scroll_action(const std::string& action) { return action.rfind("scroll:", 0) == 0; }

}  // namespace

// Clips the region to the active clip rectangle and drops it when under 2 DIPs stay visible either
// way. It lands in building, so hit tests keep using the finished paint until paint_window swaps
// the list over.
void add_hit_region(const std::string& action, CanvasRect r, bool enabled, const std::string& tooltip,
                    bool clickable) {
    UiState& s = ui_state();
    if (s.clip_active) {
        r.l = std::max(r.l, s.clip_rect.l);
        r.r = std::min(r.r, s.clip_rect.r);
        if (r.r - r.l < 2) return;
        r.t = std::max(r.t, s.clip_rect.t);
        r.b = std::min(r.b, s.clip_rect.b);
        if (r.b - r.t < 2) return;
    }
    s.building.push_back(HitRegion{action, r, enabled, clickable, tooltip});
}

// Walks backwards so the region registered last wins. The pointer is good only until the next
// paint replaces regions.
const HitRegion* hit_test(float x, float y) {
    const std::vector<HitRegion>& regions = ui_state().regions;
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        const CanvasRect& r = it->rect;
        if (x >= r.l && x < r.r && y >= r.t && y < r.b && !is_scroll_action(it->action)) return &*it;
    }
    return nullptr;
}

bool is_hovered(const std::string& action) { return ui_state().hovered_action == action; }

// Dragging off a held button shows it released.
bool is_pressed(const std::string& action) {
    const UiState& s = ui_state();
    return s.pressed_action == action && s.hovered_action == action;
}
