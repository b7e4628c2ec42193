// The Genres page (page 2): the genre list by family with Auto first, and the
// selected genre's detail with its buttons and menu.
#include <algorithm>

#include "core/status_store.h"
#include "window/pages.h"
#include "window/panel_reading.h"
#include "window/widget_kit.h"

namespace {

// Draws a genre list on the left and the selected genre on the right, both from panel rows and
// tied together by the genre_id in the UI state, where an empty id stands for Auto. The right side
// draws its content only when the "genre_detail" panel's head row carries that same id, and shows
// a loading text until then. Heights are measured as things are drawn and passed down through
// running cursors. The menu is drawn after everything else, both to lie on top and because it
// looks up the rectangle of the button registered earlier.
struct Pane {
    float left = 0, top = 0, right = 0, bottom = 0;
};

void draw_loading(float x, float y, float w) {
    draw_text("Loading…", rect_xywh(x, y, w, 22), FONT_BODY, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false,
              false);
}

// Advances the caller's cursor by 32: a 30-high row and 2 of gap. The highlight follows the
// selection in the UI state, while `dot` marks the genre in use, so the two can sit on different
// rows.
void draw_genre_row(const Pane& list, float& cursor, const std::string& id, const std::string& label,
                    const std::string& note, bool dot) {
    const UiState& s = ui_state();
    std::string action = "gen:sel:" + id;
    CanvasRect r{list.left + 6, cursor, list.right - 6, cursor + 30};
    // The tip repeats the label with the note, and stays empty when there is no note to add.
    add_hit_region(action, r, true, note.empty() ? "" : label + ", " + note, true);
    bool selected = id == s.genre_id;
    if (selected) fill_rect(r, palette(COLOR_ACCENT_SOFT), 6);
    else if (is_hovered(action)) fill_rect(r, palette(COLOR_HOVER), 6);
    if (dot) draw_circle(r.l + 12, r.t + 15, 3.5f, palette(COLOR_OK), true, 0);
    draw_text(label, {r.l + 22, r.t, r.r - 8, r.b}, selected ? FONT_BODY_BOLD : FONT_BODY,
              palette(selected ? COLOR_TEXT : COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
    draw_focus_ring(action, r);
    cursor += 32;
}

void draw_genre_list(const Pane& list, const RowTable& rows) {
    fill_rect({list.left, list.top, list.right, list.bottom}, palette(COLOR_CARD), 6);
    CanvasRect area{list.left, list.top + 6, list.right, list.bottom - 6};
    float top = begin_scroll_area("genrelist", area);
    float cursor = top + 4;
    if (rows.empty()) {
        draw_loading(list.left + 14, cursor, list.right - list.left - 28);
    } else {
        std::string active;
        std::vector<std::string> errors;
        // A separate first pass, because the Auto row on top needs to know whether a genre is
        // active, and the errors are held back until after the genres.
        for (const PanelRow& row : rows) {
            if (row_cell(row, 0) == "active") active = row_cell(row, 1);
            if (row_cell(row, 0) == "error") errors.push_back(row_cell(row, 2));
        }
        draw_genre_row(list, cursor, "", "Auto (per song)", "", active.empty());
        std::string family;
        bool first = true;
        for (const PanelRow& row : rows) {
            if (row_cell(row, 0) != "genre") continue;
            // Rows have to arrive grouped by family: a family that comes back later gets a second
            // heading. `first` is needed because `family` starts empty, and a first genre with an
            // empty family would otherwise start no group.
            if (first || row_cell(row, 3) != family) {
                family = row_cell(row, 3);
                cursor += 6;
                draw_text(family, rect_xywh(list.left + 14, cursor, list.right - list.left - 28, 18), FONT_SMALL_BOLD,
                          palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false, false);
                cursor += 26;
            }
            first = false;
            draw_genre_row(list, cursor, row_cell(row, 1), row_cell(row, 2), row_cell(row, 4), row_cell(row, 6) == "1");
        }
        float width = list.right - list.left - 28;
        for (const std::string& e : errors) {
            // Errors wrap, so the height is measured at the same width they are drawn with; a
            // different width would let them overlap.
            float h = measure_text(e, FONT_SMALL, width);
            draw_text(e, rect_xywh(list.left + 14, cursor + 4, width, h), FONT_SMALL, palette(COLOR_ERROR),
                      ALIGN_LEADING, true, true);
            cursor += h + 6;
        }
    }
    end_scroll_area("genrelist", area, cursor - top + 8);
}

void draw_genre_buttons(const Pane& d, float row_top, const PanelRow& head) {
    const UiState& s = ui_state();
    bool narrow = d.right - d.left < 330;
    // The wide set takes 136 + 8 + 104 + 8 + 36 = 292, which fits from 330 up; the narrow one
    // takes 208.
    float first = narrow ? 92 : 136;
    bool automatic = s.genre_id.empty();
    // A genre already in use shows a badge of the same width in place of the button, so Edit and
    // the menu button keep their position and there is nothing to press.
    if (row_cell(head, 5) == "1") {
        draw_badge({d.left, row_top + 2, d.left + first, row_top + 32}, "✓ In use", palette(COLOR_OK));
    } else {
        std::string label = narrow ? "Use" : automatic ? "Use Auto" : "Use this genre";
        draw_button("gen:use", {d.left, row_top, d.left + first, row_top + 34}, label, BUTTON_PRIMARY, true,
                    automatic ? "Recreate uses the genre recognised in each song"
                              : "Recreate builds in this genre and its rules (loudness, bass, key fit) are used");
    }
    // Auto has no JSON of its own, so it gets neither Edit nor the menu.
    if (automatic) return;
    float edit_left = d.left + first + 8, edit_right = edit_left + (narrow ? 64 : 104);
    bool built_in = row_cell(head, 4) == "built-in";
    draw_button("gen:edit", {edit_left, row_top, edit_right, row_top + 34}, narrow ? "Edit" : "Edit JSON",
                BUTTON_SECONDARY, true,
                built_in ? "Opens a copy of this genre's JSON in your text editor (your copy wins)"
                         : "Opens this genre's JSON in your text editor");
    CanvasRect menu{edit_right + 8, row_top, edit_right + 44, row_top + 34};
    draw_button("gen:menu", menu, "", BUTTON_SECONDARY, true, "Genres folder, reset or remove");
    // The button has an empty label; the icon is drawn after it, at its centre, to lie on top.
    draw_icon("dots", (menu.l + menu.r) / 2, (menu.t + menu.b) / 2, palette(COLOR_TEXT));
}

void draw_detail_rows(const Pane& d, float from, const RowTable& rows) {
    float width = d.right - d.left;
    CanvasRect area{d.left, from, d.right, d.bottom};
    float top = begin_scroll_area("genre", area);
    float cursor = top;
    // Labels take 30% of the pane up to 96: 90 at a width of 300, 96 from 320 on.
    float label_w = std::min(width * 0.3f, 96.0f);
    float usable = width - 8;
    float value_left = d.left + label_w, value_w = usable - label_w;
    // Starts at 1 because row 0 is the head, already drawn above. A row of an unknown kind is
    // skipped without taking up height.
    for (size_t i = 1; i < rows.size(); ++i) {
        const PanelRow& row = rows[i];
        const std::string& kind = row_cell(row, 0);
        if (kind == "sec") {
            draw_text(row_cell(row, 1), rect_xywh(d.left, cursor + 6, usable, 18), FONT_SMALL_BOLD,
                      palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false, false);
            cursor += 30;
        } else if (kind == "kv") {
            draw_text(row_cell(row, 1), rect_xywh(d.left, cursor, label_w, 20), FONT_SMALL, palette(COLOR_TEXT_MUTED),
                      ALIGN_LEADING, false, false);
            float th = measure_text(row_cell(row, 2), FONT_BODY, value_w);
            // At least as high as the 20 of the label beside it, so a short or empty value does
            // not pull the next row up into the label.
            float rh = std::max(th + 2, 20.0f);
            draw_text(row_cell(row, 2), rect_xywh(value_left, cursor, value_w, rh), FONT_BODY, palette(COLOR_TEXT),
                      ALIGN_LEADING, true, true);
            cursor += rh + 4;
        } else if (kind == "pat") {
            std::string steps = row_cell(row, 2).substr(0, 32);
            // Steps share the value column but grow no larger than 18: in 200 of width, 16 steps
            // get 12.5 each and 32 get 6.25. The empty check avoids dividing by zero and still
            // leaves a row's height for the label.
            float cell = steps.empty() ? 18 : std::min(value_w / static_cast<float>(steps.size()), 18.0f);
            draw_text(row_cell(row, 1), rect_xywh(d.left, cursor, label_w, cell), FONT_SMALL,
                      palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false, false);
            for (size_t j = 0; j < steps.size(); ++j) {
                char c = steps[j];
                // x, X and o count as hits. Among the rest, the first step of each group of four
                // gets its own shade, so the beat can be read in an empty pattern.
                CanvasColor colour = c == 'x' || c == 'X' || c == 'o' ? palette(COLOR_ACCENT)
                                     : j % 4 == 0                      ? rgb_hex(0x353B44)
                                                                       : palette(COLOR_HOVER);
                fill_rect(rect_xywh(value_left + static_cast<float>(j) * cell, cursor, cell - 2, cell - 2), colour, 2);
            }
            cursor += cell + 4;
        } else if (kind == "text") {
            float th = measure_text(row_cell(row, 1), FONT_BODY, usable);
            draw_text(row_cell(row, 1), rect_xywh(d.left, cursor, usable, th), FONT_BODY,
                      palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, true, true);
            cursor += th + 2 + 6;
        }
    }
    end_scroll_area("genre", area, cursor - top + 8);
}

void draw_genre_menu(const Pane& d, float row_top, const std::string& origin) {
    struct Item {
        const char* action;
        const char* label;
    };
    std::vector<Item> items{{"gmenu:folder", "Open the genres folder"}};
    if (origin == "edited") items.push_back({"gmenu:reset", "Reset to built-in"});
    // Sends the same action as the reset above; only the label differs by origin. The two
    // conditions exclude each other, so a menu has at most two items, and other origins get the
    // folder item alone.
    if (origin == "learned" || origin == "yours") items.push_back({"gmenu:reset", "Remove this genre"});
    const HitRegion* button = nullptr;
    // Finds where the button was placed in this pass, so draw_genre_buttons has to run first.
    // Without a match the menu lines up with the pane's right edge.
    for (const HitRegion& r : ui_state().building)
        if (r.action == "gen:menu") button = &r;
    // Aligns with the button's right edge, held inside the pane, then pushed right if the 210-wide
    // menu would start before the pane's left. In the narrow layout the button ends at 208, so the
    // edge becomes 210; in the wide one it stays at 292.
    float right = std::max(std::min(button ? button->rect.r : d.right, d.right), d.left + 210);
    // Opens 4 below the 34-high button. Each item takes 34, with 4 of padding at top and bottom:
    // 42 for one item, 76 for two.
    float top = row_top + 38, h = static_cast<float>(items.size()) * 34 + 8;
    CanvasRect panel{right - 210, top, right, top + h};
    fill_rect({panel.l + 2, panel.t + 4, panel.r + 2, panel.b + 4}, {0, 0, 0, 0.35f}, 6);
    fill_rect(panel, palette(COLOR_HOVER), 6);
    stroke_rect(panel, palette(COLOR_BORDER), 6, 1);
    for (size_t i = 0; i < items.size(); ++i) {
        CanvasRect r = rect_xywh(panel.l + 4, panel.t + 4 + 34 * static_cast<float>(i), 202, 32);
        add_hit_region(items[i].action, r, true, "", true);
        if (is_hovered(items[i].action)) fill_rect(r, rgb_hex(0x353B44), 6);
        draw_text(items[i].label, {r.l + 12, r.t, r.r - 8, r.b}, FONT_BODY, palette(i == 0 ? COLOR_TEXT : COLOR_ERROR),
                  ALIGN_LEADING, false, false);
        draw_focus_ring(items[i].action, r);
    }
}

void draw_genre_detail(const Pane& d) {
    const UiState& s = ui_state();
    float width = d.right - d.left;
    RowTable rows = panel_rows("genre_detail");
    // The panel can still hold another genre's rows after the selection changes. Comparing the id
    // keeps those details, and buttons acting on the new selection, from being shown together.
    if (rows.empty() || row_cell(rows[0], 0) != "head" || row_cell(rows[0], 1) != s.genre_id)
        return draw_loading(d.left, d.top, width);
    const PanelRow& head = rows[0];
    const std::string& origin = row_cell(head, 4);
    std::string title = row_cell(head, 2) + (origin == "learned" ? "  ·  learned" : origin == "edited" ? "  ·  edited" : "");
    draw_text(title, rect_xywh(d.left, d.top, width, 26), FONT_BODY_BOLD, palette(COLOR_TEXT), ALIGN_LEADING, false,
              false);
    // The description is cut at 36 high so a long one cannot push the buttons down; the minimum of
    // 1 below keeps its rectangle from being empty.
    float sub_h = std::min(measure_text(row_cell(head, 3), FONT_SMALL, width), 36.0f);
    draw_text(row_cell(head, 3), rect_xywh(d.left, d.top + 26, width, std::max(sub_h, 1.0f)), FONT_SMALL,
              palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, true, true);
    float row_top = d.top + 26 + sub_h + 4;
    draw_genre_buttons(d, row_top, head);
    float below = row_top + 42;
    std::string message = status_get("genres_msg");
    if (!message.empty()) {
        float mh = measure_text(message, FONT_SMALL, width);
        // The wording decides the colour: a message has to begin with "Could not", in this exact
        // case, to be shown as an error.
        draw_text(message, rect_xywh(d.left, below, width, mh), FONT_SMALL,
                  palette(message.starts_with("Could not") ? COLOR_ERROR : COLOR_TEXT_SECONDARY), ALIGN_LEADING, true,
                  true);
        below += mh + 8;
    }
    draw_detail_rows(d, below, rows);
    // Last, so it covers the detail rows. The id is checked as well because Auto has no menu
    // button, even if the open flag is still set.
    if (s.genre_menu_open && !s.genre_id.empty()) draw_genre_menu(d, row_top, origin);
}

}  // namespace

void draw_genres_page() {
    ContentBox box = draw_page_header("Genres", "Presets per style. The one in use drives Recreate and the rules.", 0);
    // 36% of the page within limits: 400 wide gives 144, raised to 168; 500 gives 180; 900 gives
    // 324, cut to 240. The detail pane takes the rest after a gap of 16.
    float list_w = std::clamp(box.w * 0.36f, 168.0f, 240.0f);
    RowTable rows = panel_rows("genres");
    draw_genre_list({box.x, box.y, box.x + list_w, box.y + box.h}, rows);
    float left = box.x + list_w + 16;
    draw_genre_detail({left, box.y, left + box.w - list_w - 16, box.y + box.h});
}
