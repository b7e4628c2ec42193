// The paint pass and the sidebar that frames every page.
#include <algorithm>
#include <string>

#include "core/bridge_status.h"
#include "plivetfl_version.h"
#include "window/pages.h"
#include "window/ui_paint.h"
#include "window/widget_kit.h"

namespace {

struct NavItem {
    const char* icon;
    const char* label;
};

// The index is the page number: it forms the "nav:" action and is compared with current_page, so
// the order must match the PAGE_ values.
const NavItem NAV_ITEMS[7] = {
    {"home", "Home"},   {"reference", "Recreate"},    {"genres", "Genres"},   {"rules", "Rules & Profile"},
    {"components", "Components"}, {"activity", "Activity"}, {"console", "Console"},
};

struct PillLook {
    int32_t color;
    const char* text;
};

// Indexed by bridge_state(), so the order must follow the BRIDGE_ values.
const PillLook PILLS[4] = {
    {COLOR_OK, "Connected"},
    {COLOR_WARNING, "Busy: exporting"},
    {COLOR_WARNING, "Starting"},
    {COLOR_ERROR, "Not ready"},
};

void draw_logo_and_title() {
    fill_rect({20, 20, 48, 48}, palette(COLOR_ACCENT), 7);
    const float xs[3] = {28, 34, 40};
    const float heights[3] = {8, 14, 10};
    for (int i = 0; i < 3; ++i)
        draw_line(xs[i], 34 - heights[i] / 2, xs[i], 34 + heights[i] / 2, palette(COLOR_ON_ACCENT), 2.5f);
    draw_text("Plivet", rect_xywh(58, 12, 120, 28), FONT_TITLE, palette(COLOR_TEXT), ALIGN_LEADING, false, false);
    // "FL" starts where the measured "Plivet" ends, so the two colours read as one word.
    float w = measure_text("Plivet", FONT_TITLE, 0);
    draw_text("FL", rect_xywh(58 + w, 12, 60, 28), FONT_TITLE, palette(COLOR_ACCENT), ALIGN_LEADING, false, false);
    draw_text("MCP Bridge", rect_xywh(58, 38, 130, 16), FONT_SMALL, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING,
              false, false);
}

void draw_nav_item(int32_t i, float pitch, bool current) {
    // Items start below the logo at 76. The last 6 DIPs of each pitch are the gap, which belongs
    // to no item.
    float top = 76 + static_cast<float>(i) * pitch;
    CanvasRect item{12, top, 184, top + pitch - 6};
    std::string action = "nav:" + std::to_string(i);
    add_hit_region(action, item, true, "", true);
    float centre = (item.t + item.b) / 2;
    if (current) {
        fill_rect(item, palette(COLOR_ACCENT_SOFT), 6);
        fill_rect({12, centre - 10, 15, centre + 10}, palette(COLOR_ACCENT), 1.5f);
    } else if (is_hovered(action)) {
        fill_rect(item, palette(COLOR_HOVER), 6);
    }
    draw_icon(NAV_ITEMS[i].icon, 34, centre, palette(current ? COLOR_ACCENT : COLOR_TEXT_SECONDARY));
    draw_text(NAV_ITEMS[i].label, rect_xywh(54, item.t, 124, pitch - 6), current ? FONT_BODY_BOLD : FONT_BODY,
              palette(current ? COLOR_TEXT : COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
    draw_focus_ring(action, item);
}

void draw_status_pill(float H) {
    int32_t s = bridge_state();
    CanvasColor color = palette(PILLS[s].color);
    CanvasRect pill{16, H - 66, 180, H - 38};
    fill_rect(pill, with_alpha(color, 0.12f), 14);
    draw_circle(32, H - 52, 4, color, true, 0);
    draw_text(PILLS[s].text, rect_xywh(44, H - 66, 128, 28), FONT_SMALL_BOLD, color, ALIGN_LEADING, false, false);
    std::string tip = s != BRIDGE_CONNECTED ? "Open Home for details" : fl_studio_label() + " is ready for your assistant";
    // Enabled but not clickable: hovering can show the tip, while Tab skips the pill and the
    // pointer stays an arrow.
    add_hit_region("pill", pill, true, tip, false);
}

void draw_sidebar() {
    float H = view_height();
    fill_rect({0, 0, 196, H}, palette(COLOR_SIDEBAR), 0);
    draw_line(195.5f, 0, 195.5f, H, palette(COLOR_BORDER), 1);
    draw_logo_and_title();
    // Shares the height between the 76 above and the 74 kept for pill and version. A height of 400
    // gives 250 / 7, about 35.7; 600 would give 64 and is held at 44. Below 360 the pitch stays at
    // 30, and the items no longer shrink.
    float pitch = std::clamp((H - 76 - 74) / 7, 30.0f, 44.0f);
    for (int32_t i = 0; i < 7; ++i) draw_nav_item(i, pitch, ui_state().current_page == i);
    draw_status_pill(H);
    draw_text(std::string("v") + PLIVETFL_VERSION, rect_xywh(20, H - 32, 156, 18), FONT_SMALL, palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false,
              false);
}

// Any page number without a case falls to the Console.
void draw_current_page() {
    switch (ui_state().current_page) {
        case PAGE_HOME: return draw_home_page();
        case PAGE_RECREATE: return draw_recreate_page();
        case PAGE_GENRES: return draw_genres_page();
        case PAGE_RULES: return draw_rules_page();
        case PAGE_COMPONENTS: return draw_components_page();
        case PAGE_ACTIVITY: return draw_activity_page();
        default: return draw_console_page();
    }
}

}  // namespace

// Sorts the status text by its prefix. Exporting counts only once the text says ready, an empty
// text means still starting, and wording not listed here becomes BRIDGE_NOT_READY.
int32_t bridge_state() {
    std::string text = bridge_status_text();
    if (text.rfind("ready", 0) == 0) return ui_state().exporting ? BRIDGE_EXPORTING : BRIDGE_CONNECTED;
    if (text.empty() || text.rfind("starting", 0) == 0 || text.rfind("loading", 0) == 0) return BRIDGE_STARTING;
    return BRIDGE_NOT_READY;
}

// Version 24 gives "FL Studio 2024"; 0 or less means not known, so the year is left out.
std::string fl_studio_label() {
    int32_t major = ui_state().fl_major_version;
    return major > 0 ? "FL Studio " + std::to_string(2000 + major) : "FL Studio";
}

void paint_window(Canvas& canvas) {
    UiState& s = ui_state();
    // Without a canvas the old regions and the dirty flag stay as they were.
    if (canvas.kind == CanvasKind::none) return;
    s.client_width = canvas.width_px;
    s.client_height = canvas.height_px;
    canvas_set_scale(canvas, s.scale);
    // Set for the length of the paint only and cleared at the end, so the drawing helpers must not
    // be called outside it.
    s.canvas = &canvas;
    canvas_clear(canvas, palette(COLOR_BACKGROUND));
    s.building.clear();
    // Reset before drawing, so a tooltip from the previous paint does not count as shown.
    s.tooltip_shown = false;
    draw_sidebar();
    draw_current_page();
    // Published only after sidebar and page have registered everything, so a hit test never meets
    // a half-filled list. The tooltip comes afterwards and is drawn over the page.
    s.regions = s.building;
    draw_tooltip();
    s.canvas = nullptr;
    s.last_paint_end = ui_now();
    s.dirty = false;
}
