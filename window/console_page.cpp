// The Console page (page 6): toolbar, filter row, the virtualised line list,
// the paused pill and "Jump to latest".
#include <algorithm>
#include <cmath>

#include "window/console.h"
#include "window/pages.h"
#include "window/widget_kit.h"

namespace {

// Paints the Console page anew on each call from the shared UiState, keeping no state of its own.
// The page function works out the layout, then draws the toolbar, the filter row, the list and,
// over the list, the paused pill and the jump button. Rows come from console_visible_lines, so the
// filter, clear mark and pause mark are already applied, and only rows near the viewport are
// drawn. Controls are known by their "con:" action strings, and clicks are handled elsewhere
// through those names.
constexpr float ROW = 18;

// The level wins over the origin, so a failed job line is red rather than teal. Otherwise the word
// after the first space decides: "12:00:05 job 7: done" leaves "job 7: done" and gets the job
// colour. A line without a space is tested whole.
CanvasColor message_colour(const ConsoleLine& line) {
    if (line.level == 2) return palette(COLOR_ERROR);
    if (line.level == 1) return palette(COLOR_WARNING);
    size_t blank = line.text.find(' ');
    std::string rest = blank == std::string::npos ? line.text : line.text.substr(blank + 1);
    if (rest.starts_with("mcp ") || rest.starts_with("cmd ")) return rgb_hex(0xC9CED4);
    if (rest.starts_with("sep ") || rest.starts_with("job ")) return rgb_hex(0x8FD8CC);
    return palette(COLOR_TEXT_SECONDARY);
}

void draw_toolbar(float R, float k, bool paused) {
    struct Item {
        const char* action;
        const char* label;
        float width;
        int32_t style;
        const char* tooltip;
    };
    const Item items[4] = {
        {"con:open", "Open log", 84 * k, BUTTON_SECONDARY, "Open the bridge log file"},
        {"con:clear", "Clear", 64 * k, BUTTON_SECONDARY, "Hide the lines so far"},
        {"con:copy", "Copy", 64 * k, BUTTON_SECONDARY, "Copy the selected lines, or all shown lines (Ctrl+C)"},
        {"con:pause", paused ? "Resume" : "Pause", 84 * k, paused ? BUTTON_PRIMARY : BUTTON_SECONDARY,
         paused ? "Show the new lines again" : "Freeze the view; new lines keep arriving"},
    };
    // Buttons are laid out from the right edge inwards, so the first item ends up rightmost. With
    // R = 800 and k = 1, "Open log" spans 716 to 800 and "Clear" spans 646 to 710.
    float right = R;
    for (const Item& item : items) {
        draw_button(item.action, {right - item.width, 20, right, 50}, item.label, item.style, true, item.tooltip);
        right -= item.width + 6;
    }
}

void draw_filter_row(float x, float y, float R) {
    UiState& s = ui_state();
    // Counts errors after the clear mark only; the text filter and the pause do not change this
    // number.
    uint64_t n = console_error_count(s.console, s.console_clear_mark);
    std::string errors = "Errors";
    if (n > 0) errors += " (" + (n >= 1000 ? std::string("999+") : std::to_string(n)) + ")";
    float wa = measure_text("All", FONT_SMALL_BOLD, 0) + 40;
    // Measured with the longest possible label, so the chips and the filter box keep their places
    // while the count grows. The count itself is capped to "999+" for the same width.
    float we = measure_text("Errors (999+)", FONT_SMALL_BOLD, 0) + 40;
    CanvasRect box{x, y, R - we - wa - 16, y + 32};
    float FR = box.r;
    bool focused = s.focused_action == "con:filter";
    add_hit_region("con:filter", box, true, "Show only lines containing this text", true);
    fill_rect(box, palette(COLOR_CARD), 6);
    stroke_rect(box, palette(focused ? COLOR_ACCENT : COLOR_BORDER), 6, 1);
    CanvasRect text_box{x + 12, y, FR - 8, y + 32};
    if (!s.console_filter.empty() || focused)
        draw_text(s.console_filter + (focused ? "|" : ""), text_box, FONT_BODY, palette(COLOR_TEXT), ALIGN_LEADING,
                  false, false);
    else
        draw_text("Filter…", text_box, FONT_BODY, palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false, false);
    draw_focus_ring("con:filter", box);
    draw_chip("con:lvl:all", {FR + 8, y + 2, FR + 8 + wa, y + 30}, "All", !s.console_errors_only, true,
              "Show every line");
    draw_chip("con:lvl:err", {FR + 16 + wa, y + 2, FR + 16 + wa + we, y + 30}, errors, s.console_errors_only, true,
              "Show only errors");
}

// The time in its own muted column when the line starts with one.
void draw_line_text(const ConsoleLine& line, CanvasRect row) {
    const std::string& t = line.text;
    // The size test comes first, so short lines are never indexed past their end. Only the two
    // colons and the space are checked, not the digits; "12:00:05 ok" splits into "12:00:05" and
    // "ok".
    bool timed = t.size() > 9 && t[2] == ':' && t[5] == ':' && t[8] == ' ';
    CanvasColor colour = message_colour(line);
    if (!timed) {
        draw_text(t, row, FONT_MONO, colour, ALIGN_LEADING, false, false);
        return;
    }
    draw_text(t.substr(0, 8), {row.l, row.t, row.l + 66, row.b}, FONT_MONO, palette(COLOR_TEXT_MUTED), ALIGN_LEADING,
              false, false);
    draw_text(t.substr(9), {row.l + 66, row.t, row.r, row.b}, FONT_MONO, colour, ALIGN_LEADING, false, false);
}

void draw_list(float x, float y, float R, float B) {
    UiState& s = ui_state();
    fill_rect({x, y + 44, R, B}, rgb_hex(0x0E1012), 6);
    CanvasRect area{x + 8, y + 50, R - 8, B - 6};
    float V = area.b - area.t;
    std::vector<const ConsoleLine*> lines = console_visible_lines();
    float N = static_cast<float>(lines.size());
    // While following, the offset is set to the end on every paint, before the scroll area reads
    // it, so new lines stay in view. A list shorter than the viewport gives 0 instead of a
    // negative offset.
    if (s.follow_bottom["console"]) s.scroll_offset["console"] = std::max(N * ROW - V, 0.0f);
    float top = begin_scroll_area("console", area);
    // The selection holds sequence numbers, not row indexes, so it stays on the same lines when
    // the filter changes or old lines drop out. The ends may come in either order, and 0 means no
    // selection because numbering starts at 1.
    uint64_t lo = std::min(s.console_sel_anchor, s.console_sel_end);
    uint64_t hi = std::max(s.console_sel_anchor, s.console_sel_end);
    size_t first = static_cast<size_t>(std::floor(std::max(s.scroll_offset["console"] / ROW, 0.0f)));
    // Two extra rows cover the partly visible ones at both ends. With V = 180 and an offset of 45,
    // first is 2 and last is 14, so rows 2 to 13 are drawn. If the offset lies past a list that
    // has just shrunk, last is below first and the loop draws nothing.
    size_t last = std::min(first + static_cast<size_t>(std::floor(V / ROW)) + 2, lines.size());
    for (size_t i = first; i < last; ++i) {
        const ConsoleLine& line = *lines[i];
        float t = top + ROW * static_cast<float>(i);
        CanvasRect row{area.l, t, area.r - 8, t + ROW};
        if (lo != 0 && line.seq >= lo && line.seq <= hi) fill_rect(row, palette(COLOR_ACCENT_SOFT), 2);
        add_hit_region("con:line:" + std::to_string(line.seq), row, true, "", false);
        draw_line_text(line, row);
    }
    // An empty store and a store whose lines are all hidden give different messages.
    if (lines.empty())
        draw_text(s.console.lines.empty() ? "Waiting for the bridge…" : "No lines match.",
                  rect_xywh(area.l, area.t, 300, ROW), FONT_MONO, palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false,
                  false);
    // The full height of all rows is passed, not that of the drawn ones, so scrolling covers the
    // whole list.
    end_scroll_area("console", area, N * ROW);
}

void draw_paused_pill(float x, float B) {
    const UiState& s = ui_state();
    // Counts every stored line newer than the pause mark, including those the filter or the
    // errors-only switch would hide.
    uint64_t j = static_cast<uint64_t>(std::count_if(s.console.lines.begin(), s.console.lines.end(),
                                                     [&](const ConsoleLine& l) { return l.seq > s.console_pause_mark; }));
    std::string label = "Paused · " + std::to_string(j) + " new line" + (j == 1 ? "" : "s");
    float lw = measure_text(label, FONT_SMALL_BOLD, 0);
    CanvasRect pill{x + 12, B - 40, x + 12 + lw + 28, B - 12};
    fill_rect(pill, rgb_hex(0x2A2418), 14);
    stroke_rect(pill, palette(COLOR_WARNING), 14, 1);
    draw_text(label, pill, FONT_SMALL_BOLD, palette(COLOR_WARNING), ALIGN_CENTRE, false, false);
}

}  // namespace

void draw_console_page() {
    UiState& s = ui_state();
    float W = static_cast<float>(s.client_width) / s.scale - 196 - 48;
    // Narrow windows shrink the buttons and drop the subtitle. The header reserves k * 296 + 30 on
    // the right, where 296 is the sum of the four button widths, so a changed width in
    // draw_toolbar needs a change here too.
    float k = W >= 620 ? 1 : 0.86f;
    ContentBox box = draw_page_header("Console", W >= 620 ? "Everything the bridge does, live." : "", k * 296 + 30);
    float x = box.x, y = box.y, w = box.w, R = box.x + box.w, B = box.y + box.h;
    bool paused = s.console_pause_mark != 0;
    draw_toolbar(R, k, paused);
    draw_filter_row(x, y, R);
    draw_list(x, y, R, B);
    if (paused) draw_paused_pill(x, B);
    // A slack of 2 hides the button when the view is practically at the end: with a maximum of
    // 500, an offset of 498 shows no button and 497 does.
    if (s.scroll_offset["console"] < s.scroll_max["console"] - 2)
        draw_button("con:jump", {x + w / 2 - 70, B - 44, x + w / 2 + 70, B - 12}, "Jump to latest", BUTTON_PRIMARY,
                    true, "");
}
