// The Home page (page 0) and the Activity page (page 5), both over the
// "activity" panel.
#include <ctime>
#include <string>

#include "core/bridge_status.h"
#include "core/http_server.h"
#include "window/home_activity.h"
#include "window/pages.h"
#include "window/panel_reading.h"
#include "window/ui_paint.h"
#include "window/widget_kit.h"

namespace {

// Only title goes through the "%F" replacement in state_title; message is drawn as written.
struct StateText {
    const char* title;  // "%F" stands for FL Studio's label
    const char* message;
};

// Indexed directly by bridge_state(), so the order must follow the BRIDGE_ values, as PILLS in the
// sidebar does.
const StateText STATE_TEXTS[4] = {
    {"Connected to %F", "Ready. Ask your assistant to build, mix or recreate a track."},
    {"%F is exporting", "PlivetFL waits and changes nothing until the export is done."},
    {"Starting up", "PlivetFL connects as soon as FL Studio has loaded your project."},
    {"PlivetFL can't reach FL Studio yet", "Open or reload your project in FL Studio, then press Reconnect."},
};

// The action string is the key for the hit region, the hover test and the focus ring alike, so it
// must be unique on the page.
struct Shortcut {
    const char* action;
    const char* icon;
    const char* title;
    const char* subtitle;
    bool primary;
};

const Shortcut SHORTCUTS[3] = {
    {"home:reference", "reference", "Load reference track", "Recreate a song with your own sounds", true},
    {"home:rules", "rules", "Rules & profile", "How PlivetFL builds and mixes for you", false},
    {"home:components", "components", "Components", "Optional downloads: stems and MIDI", false},
};

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

// Column 0 of an activity row holds Unix seconds. A missing or non-numeric cell reads as 0, which
// time_ago then shows as a great many days.
int64_t field_time(const PanelRow& row) { return std::atoll(row_cell(row, 0).c_str()); }

// Replaces the first "%F" only; a title without one passes through unchanged. With major version
// 24, "Connected to %F" becomes "Connected to FL Studio 2024".
std::string state_title(int32_t s) {
    std::string t = STATE_TEXTS[s].title;
    size_t at = t.find("%F");
    if (at != std::string::npos) t.replace(at, 2, fl_studio_label());
    return t;
}

// The s used here must be a valid index into STATE_TEXTS; bridge_state() returns one of the four
// BRIDGE_ values. Reading it once keeps colour, texts and button in agreement within a paint.
void draw_connection_card(float x, float y, float R) {
    fill_rect({x, y, R, y + 104}, palette(COLOR_CARD), 6);
    int32_t s = bridge_state();
    CanvasColor colour = palette(s == BRIDGE_CONNECTED ? COLOR_OK : s == BRIDGE_NOT_READY ? COLOR_ERROR : COLOR_WARNING);
    draw_circle(x + 44, y + 52, 20, with_alpha(colour, 0.15f), true, 0);
    draw_circle(x + 44, y + 52, 8, colour, true, 0);
    // Outside the connected state the text stops at R - 150, which leaves 18 DIPs before the
    // Reconnect button that starts at R - 132.
    float E = s == BRIDGE_CONNECTED ? R - 20 : R - 150;
    draw_text(state_title(s), {x + 84, y + 24, E, y + 52}, FONT_TITLE, palette(COLOR_TEXT), ALIGN_LEADING, false,
              false);
    draw_text(STATE_TEXTS[s].message, {x + 84, y + 56, E, y + 78}, FONT_BODY, palette(COLOR_TEXT_SECONDARY),
              ALIGN_LEADING, false, false);
    if (s != BRIDGE_CONNECTED)
        draw_button("home:reconnect", {R - 132, y + 34, R - 20, y + 70}, "Reconnect", BUTTON_SECONDARY, true,
                    "Ask the bridge to connect again");
}

void draw_last_action(float x, float T, float R) {
    draw_text("Last action", {x, T, x + 100, T + 20}, FONT_SMALL_BOLD, palette(COLOR_TEXT_MUTED), ALIGN_LEADING,
              false, false);
    // The last row is taken as the newest action. The empty check must come first, since back() on
    // an empty table is undefined.
    RowTable rows = panel_rows("activity");
    std::string text = rows.empty() ? "Nothing yet. Ask your assistant to do something in FL Studio."
                                    : row_cell(rows.back(), 2) + "  ·  " + time_ago(field_time(rows.back()), unix_now());
    draw_text(text, {x + 92, T, R, T + 20}, FONT_BODY, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
}

// Draws back to front: card fill, outline, icon tile, texts, then the focus ring on top. The hover
// look comes from the hovered action that input stored earlier, not from the region registered
// here.
void draw_shortcut(const Shortcut& c, CanvasRect r) {
    add_hit_region(c.action, r, true, "", true);
    bool hovered = is_hovered(c.action);
    CanvasColor fill = c.primary ? (hovered ? with_alpha(palette(COLOR_ACCENT), 0.24f) : palette(COLOR_ACCENT_SOFT))
                                 : palette(hovered ? COLOR_HOVER : COLOR_CARD);
    fill_rect(r, fill, 6);
    if (c.primary) stroke_rect(r, with_alpha(palette(COLOR_ACCENT), 0.5f), 6, 1);
    fill_rect({r.l + 16, r.t + 16, r.l + 52, r.t + 52}, palette(c.primary ? COLOR_ACCENT : COLOR_HOVER), 8);
    draw_icon(c.icon, r.l + 34, r.t + 34, palette(c.primary ? COLOR_ON_ACCENT : COLOR_ACCENT));
    draw_text(c.title, {r.l + 16, r.t + 66, r.r - 16, r.t + 88}, FONT_BODY_BOLD, palette(COLOR_TEXT), ALIGN_LEADING,
              false, false);
    draw_text(c.subtitle, {r.l + 16, r.t + 90, r.r - 16, r.t + 126}, FONT_SMALL, palette(COLOR_TEXT_SECONDARY),
              ALIGN_LEADING, true, true);
    draw_focus_ring(c.action, r);
}

// The toggle starts 24 DIPs below the shortcut cards, which end at T + 172. Its region covers the
// whole 200 by 24 strip, so the label is as clickable as the arrow.
void draw_details_toggle(float x, float T, bool open) {
    CanvasRect r{x, T + 196, x + 200, T + 220};
    add_hit_region("home:details", r, true, "", true);
    CanvasColor colour = palette(is_hovered("home:details") ? COLOR_TEXT : COLOR_TEXT_SECONDARY);
    float K = T + 196;
    // The arrow points down while the details are open and right while they are closed.
    if (open) {
        draw_line(x + 3, K + 9, x + 7, K + 13, colour, 1.5f);
        draw_line(x + 7, K + 13, x + 11, K + 9, colour, 1.5f);
    } else {
        draw_line(x + 5, K + 7, x + 9, K + 11, colour, 1.5f);
        draw_line(x + 9, K + 11, x + 5, K + 15, colour, 1.5f);
    }
    draw_text("Connection details", rect_xywh(x + 20, r.t, 180, r.b - r.t), FONT_SMALL_BOLD, colour, ALIGN_LEADING,
              false, false);
    draw_focus_ring("home:details", r);
}

// Fills T + 226 to T + 310, starting 6 DIPs under the toggle. A change of this height must also
// change the open content height in draw_home_page.
void draw_details_card(float x, float T, float R) {
    float Q = T + 226;
    fill_rect({x, Q, R, T + 310}, palette(COLOR_CARD), 6);
    draw_text("Assistant address", {x + 16, Q + 12, x + 166, Q + 32}, FONT_SMALL, palette(COLOR_TEXT_MUTED),
              ALIGN_LEADING, false, false);
    draw_text(mcp_address(), rect_xywh(x + 170, Q + 12, 260, 20), FONT_MONO, palette(COLOR_TEXT), ALIGN_LEADING, false,
              false);
    draw_button("home:copyurl", {x + 440, Q + 8, x + 516, Q + 36}, "Copy", BUTTON_SECONDARY, true,
                "Copy the MCP address for your assistant's settings");
    draw_text("Python", {x + 16, Q + 48, x + 166, Q + 68}, FONT_SMALL, palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false,
              false);
    // This is the same text bridge_state() classifies, shown here in full. It is empty until a
    // status exists, hence the fallback wording.
    std::string status = bridge_status_text();
    draw_text(status.empty() ? "not started yet" : status, {x + 170, Q + 48, R - 16, Q + 68}, FONT_SMALL,
              palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
}

void draw_activity_row(const PanelRow& row, float x, float u, float C) {
    fill_rect({x, u, C, u + 40}, palette(COLOR_CARD), 6);
    // Only the exact text "1" counts as success; any other value, or a row without column 1, is
    // drawn as an error.
    bool ok = row_cell(row, 1) == "1";
    CanvasColor colour = palette(ok ? COLOR_OK : COLOR_ERROR);
    draw_circle(x + 22, u + 20, 11, with_alpha(colour, 0.14f), true, 0);
    draw_icon(ok ? "check" : "alert", x + 22, u + 20, colour);
    // The text ends 6 DIPs before the time column, which runs from C - 104 to C - 14 and is
    // right-aligned.
    draw_text(row_cell(row, 2), {x + 44, u, C - 110, u + 40}, FONT_BODY, palette(ok ? COLOR_TEXT : COLOR_ERROR),
              ALIGN_LEADING, false, false);
    draw_text(time_ago(field_time(row), unix_now()), {C - 104, u, C - 14, u + 40}, FONT_SMALL,
              palette(COLOR_TEXT_MUTED), ALIGN_TRAILING, false, false);
}

}  // namespace

// Built from the server's own port constant, so the address shown follows the port.
std::string mcp_address() { return "http://127.0.0.1:" + std::to_string(MCP_PORT) + "/mcp"; }

// A time in the future gives a negative difference and reads "just now". Minutes round to the
// nearest, so 45 s gives 1 and 90 s gives 2, while hours and days round down: 7199 s is still "1 h
// ago".
std::string time_ago(int64_t when, int64_t now) {
    int64_t d = now - when;
    if (d <= 44) return "just now";
    if (d < 3600) return std::to_string((d + 30) / 60) + " min ago";
    if (d <= 86399) return std::to_string(d / 3600) + " h ago";
    return std::to_string(d / 86400) + " d ago";
}

// The connection card stays fixed at the top; everything below it scrolls. All scrolled parts take
// their position from T, so they move together.
void draw_home_page() {
    UiState& s = ui_state();
    ContentBox box = draw_page_header("Home", "", 0);
    float x = box.x, y = box.y, w = box.w, R = box.x + box.w;
    draw_connection_card(x, y, R);
    // The card's 104 DIPs plus a gap of 16 give the 120.
    CanvasRect area{x, y + 120, R, y + box.h};
    float T = begin_scroll_area("home", area);
    draw_last_action(x, T, R);
    // Three columns share the width left after two gaps of 16. A width of 632 gives cards of 200,
    // starting at x, x + 216 and x + 432.
    float cw = (w - 32) / 3;
    for (int i = 0; i < 3; ++i) {
        float left = x + static_cast<float>(i) * (cw + 16);
        draw_shortcut(SHORTCUTS[i], {left, T + 40, left + cw, T + 172});
    }
    draw_details_toggle(x, T, s.home_details_open);
    if (s.home_details_open) draw_details_card(x, T, R);
    // The key and area must match begin_scroll_area. The content heights are the lowest edge plus
    // 8: the toggle ends at 220, giving 228, and the open card ends at 310, giving 318.
    end_scroll_area("home", area, s.home_details_open ? 318 : 228);
}

void draw_activity_page() {
    UiState& s = ui_state();
    ContentBox box = draw_page_header("Activity", "What PlivetFL did in FL Studio for you.", 150);
    float x = box.x, y = box.y, w = box.w, h = box.h, R = box.x + box.w;
    draw_button("act:console", {R - 140, 22, R, 52}, "Open console", BUTTON_GHOST, true,
                "The technical log, for troubleshooting");
    RowTable rows = panel_rows("activity");
    // Returns before begin_scroll_area, so no scroll area is opened that would stay without its
    // end.
    if (rows.empty()) {
        draw_text("Nothing yet. When your assistant changes something in FL Studio, it shows up here.",
                  {x, y, R, y + 22}, FONT_BODY, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
        return;
    }
    CanvasRect area{x, y, R, y + h};
    float top = begin_scroll_area("friendly", area);
    // Rows are 40 high on a pitch of 46, so three rows start at 0, 46 and 92 and make a content
    // height of 138, with the gap after the last row included. The pitch here and in
    // end_scroll_area must stay equal.
    for (size_t i = 0; i < rows.size(); ++i) draw_activity_row(rows[i], x, top + 46 * static_cast<float>(i), R - 8);
    end_scroll_area("friendly", area, 46 * static_cast<float>(rows.size()));
    // Offered only when the list is more than 2 DIPs from its end. It comes after end_scroll_area,
    // so it is placed against the area and does not scroll with the rows. Keys not seen before
    // read as 0, which shows no button.
    if (s.scroll_offset["friendly"] < s.scroll_max["friendly"] - 2)
        draw_button("act:jump:friendly", {x + w / 2 - 70, y + h - 44, x + w / 2 + 70, y + h - 12}, "Jump to latest",
                    BUTTON_PRIMARY, true, "");
}
