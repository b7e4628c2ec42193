// Scroll areas (offset, maximum, follow-bottom per key) and the tooltip.
#include <algorithm>

#include "window/widget_kit.h"

namespace {

// Has the same value as the constant in window/ui_timer.cpp, whose tick asks for the repaint that
// lets the tooltip appear. With a larger value here, that repaint would come too early to draw it.
constexpr uint32_t TOOLTIP_DELAY_MS = 600;

}  // namespace

// Returns the content's first y with the scroll offset taken off: an area at 88 scrolled by 40
// starts its content at 48, and the clip hides what lies above. The clip state is a single flag
// and rectangle, so areas follow one another and don't nest.
float begin_scroll_area(const std::string& key, CanvasRect r) {
    UiState& s = ui_state();
    add_hit_region("scroll:" + key, r, true, "", false);
    if (s.canvas) canvas_push_clip(*s.canvas, r);
    s.clip_active = true;
    s.clip_rect = r;
    return r.t - s.scroll_offset[key];
}

// Needs the unscrolled content height, known only once the content is drawn, so an offset clamped
// here takes effect at the next paint. With a view of 400 and content of 1000, the maximum is 600
// and the thumb is 160 long; offset 300 puts it 120 below the top.
void end_scroll_area(const std::string& key, CanvasRect r, float content_height) {
    UiState& s = ui_state();
    if (s.canvas) canvas_pop_clip(*s.canvas);
    s.clip_active = false;
    float view = r.b - r.t;
    float maximum = std::max(content_height - view, 0.0f);
    s.scroll_max[key] = maximum;
    float& offset = s.scroll_offset[key];
    if (s.follow_bottom[key]) offset = maximum;
    offset = std::min(std::max(offset, 0.0f), maximum);
    // Content that fits needs no thumb, and the division by maximum below would be by zero.
    if (maximum <= 0) return;
    float length = std::max(view * view / content_height, 24.0f);
    float top = r.t + offset / maximum * (view - length);
    fill_rect({r.r - 5, top, r.r - 2, top + length}, {1, 1, 1, 0.18f}, 1.5f);
}

void draw_tooltip() {
    UiState& s = ui_state();
    if (s.hovered_action.empty() || ui_now() - s.hover_time < TOOLTIP_DELAY_MS) return;
    auto it = std::find_if(s.regions.begin(), s.regions.end(), [&](const HitRegion& r) {
        return r.action == s.hovered_action && !r.tooltip.empty();
    });
    if (it == s.regions.end()) return;
    const std::string& tip = it->tooltip;
    // The mouse is kept in client pixels while drawing uses DIPs: pixel 300 at scale 1.5 is 200.
    float mx = static_cast<float>(s.mouse_x) / s.scale, my = static_cast<float>(s.mouse_y) / s.scale;
    float W = view_width(), H = view_height();
    float bw = std::min(measure_text(tip, FONT_SMALL, 0) + 20, 320.0f);
    float th = measure_text(tip, FONT_SMALL, bw - 20);
    float bh = th + 12;
    float x = std::min(W - bw - 8, mx + 12);
    float y = my + 20;
    // Goes above the pointer when the box would come closer than 8 to the bottom edge.
    if (y + bh > H - 8) y = my - bh - 8;
    fill_rect({x + 1, y + 2, x + bw + 1, y + bh + 2}, {0, 0, 0, 0.40f}, 6);
    fill_rect({x, y, x + bw, y + bh}, rgb_hex(0x2C323A), 6);
    stroke_rect({x, y, x + bw, y + bh}, palette(COLOR_BORDER), 6, 1);
    draw_text(tip, rect_xywh(x + 10, y + 6, std::max(bw - 20, 1.0f), std::max(bh - 12, 1.0f)), FONT_SMALL,
              palette(COLOR_TEXT), ALIGN_LEADING, true, true);
    // Stops the timer from asking for more repaints on account of this hover.
    s.tooltip_shown = true;
}
