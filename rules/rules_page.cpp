// The Rules & Profile page (page 3): the profile, rule scopes and saved sets on
// the left; the selected entry's rules or text rows, buttons and menu on the right.
#include <algorithm>

#include "core/status_store.h"
#include "window/pages.h"
#include "window/panel_reading.h"
#include "window/widget_kit.h"

namespace {

// The detail pane starts 246 from the page's left edge, 16 beyond this list, and draw_entry's
// fixed offsets (6 to 224) also assume a list 230 wide, so the three have to change together.
constexpr float LIST_WIDTH = 230;

struct Pane {
    float left = 0, top = 0, right = 0, bottom = 0;
};

// kind does two jobs: it is compared with list_kind to pick a section's rows, and it goes into the
// select action that draw_entry builds.
struct Section {
    const char* kind;
    const char* title;
};

// The order here is the order on the page, whatever order the rows arrive in. A row whose kind is
// not listed is not drawn.
const Section SECTIONS[3] = {{"profile", "Profile"}, {"scope", "Rules"}, {"set", "Saved sets"}};

// A saved genre preset is no section's entry.
std::string list_kind(const PanelRow& row) {
    // A "set" row whose id is "genre:house" answers "genre", which equals no kind in SECTIONS, so
    // draw_rules_list skips it.
    const std::string& kind = row_cell(row, 0);
    return kind == "set" && row_cell(row, 1).starts_with("genre:") ? "genre" : kind;
}

// At most one prefix is cut, so "Rule set: Genre: X" becomes "Genre: X". The "(empty)" test comes
// after the cut, which lets "Profile: (empty)" read "Your profile".
std::string list_label(const PanelRow& row) {
    std::string label = row_cell(row, 2);
    for (const char* prefix : {"Profile: ", "Rule set: ", "Genre: "})
        if (label.starts_with(prefix)) {
            label = label.substr(std::string(prefix).size());
            break;
        }
    return label == "(empty)" ? "Your profile" : label;
}

void draw_loading(float x, float y, float w) {
    draw_text("Loading…", rect_xywh(x, y, w, 22), FONT_BODY, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false,
              false);
}

// Draws one row at cursor and moves cursor on by 32, the row's 30 plus a gap of 2. The same action
// string registers the hit region and asks for hover and focus, so the three must keep using one
// value.
void draw_entry(float x, float& cursor, const std::string& kind, const PanelRow& row) {
    const UiState& s = ui_state();
    const std::string& id = row_cell(row, 1);
    std::string action = "rules:sel:" + kind + ":" + id;
    CanvasRect r{x + 6, cursor, x + 224, cursor + 30};
    add_hit_region(action, r, true, "", true);
    // Kind and id must both match, so an equal id in another section is not highlighted as well.
    bool selected = s.rules_kind == kind && s.rules_id == id;
    if (selected) fill_rect(r, palette(COLOR_ACCENT_SOFT), 6);
    else if (is_hovered(action)) fill_rect(r, palette(COLOR_HOVER), 6);
    draw_text(list_label(row), {x + 16, r.t, r.r - 8, r.b}, selected ? FONT_BODY_BOLD : FONT_BODY,
              palette(selected ? COLOR_TEXT : COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
    draw_focus_ring(action, r);
    cursor += 32;
}

void draw_rules_list(const Pane& list) {
    float x = list.left;
    fill_rect({x, list.top, list.right, list.bottom}, palette(COLOR_CARD), 6);
    CanvasRect area{x, list.top + 6, list.right, list.bottom - 6};
    // Everything below is placed from the returned top, so cursor - top at the end is the content
    // height whatever the scroll position.
    float top = begin_scroll_area("rulelist", area);
    float cursor = top + 4;
    RowTable rows = panel_rows("rules");
    bool any = false;
    // Scans all rows once per section, which groups them even when the table mixes kinds. The
    // title waits for the first matching row, so a section without rows leaves neither title nor
    // gap.
    for (const Section& section : SECTIONS) {
        bool drew = false;
        for (const PanelRow& row : rows) {
            if (list_kind(row) != section.kind) continue;
            if (!drew) {
                draw_text(section.title, rect_xywh(x + 14, cursor + 6, 202, 18), FONT_SMALL_BOLD,
                          palette(COLOR_TEXT_MUTED), ALIGN_LEADING, false, false);
                cursor += 28;
            }
            drew = any = true;
            draw_entry(x, cursor, section.kind, row);
        }
        if (drew) cursor += 6;
    }
    if (!any) draw_loading(x + 14, cursor, 202);
    // One section with one entry gives 4 + 28 + 32 + 6 = 70 for cursor - top, and 8 more as bottom
    // margin.
    end_scroll_area("rulelist", area, cursor - top + 8);
}

// The banner of a failed action; answers its height.
float draw_error_banner(const Pane& d, const std::string& message) {
    // The text is measured 8 narrower than the box it is drawn in (56 against 36 + 12 taken off),
    // so the wrap at the drawn width needs no more lines than were measured.
    float th = measure_text(message, FONT_BODY, d.right - d.left - 56);
    CanvasRect banner{d.left, d.top + 54, d.right, d.top + 54 + th + 20};
    fill_rect(banner, palette(COLOR_ERROR_SOFT), 6);
    draw_icon("alert", d.left + 18, (banner.t + banner.b) / 2, palette(COLOR_ERROR));
    draw_text(message, {d.left + 36, banner.t + 10, d.right - 12, banner.b - 10}, FONT_BODY, palette(COLOR_ERROR),
              ALIGN_LEADING, true, true);
    return banner.b - banner.t;
}

// Cell 3 is the on state, cell 4 the sentence and cell 5 tells whether the rule still has its
// default. The card grows with the sentence but stays at least 48 high: a text height of 18 gives
// 42, raised to 48.
void draw_rule_card(const Pane& d, float& cursor, float card_w, const PanelRow& row) {
    const UiState& s = ui_state();
    float right = d.left + card_w - 8;
    const std::string& sentence = row_cell(row, 4);
    float th = measure_text(sentence, FONT_BODY, card_w - 100);
    float h = std::max(th + 24, 48.0f);
    fill_rect({d.left, cursor, right, cursor + h}, palette(COLOR_CARD), 6);
    bool on = row_cell(row, 3) == "1";
    draw_text(sentence, {d.left + 16, cursor + 12, right - 84, cursor + 12 + th}, FONT_BODY,
              palette(on ? COLOR_TEXT : COLOR_TEXT_MUTED), ALIGN_LEADING, true, true);
    std::string tip = on ? "Switch off" : "Switch on";
    if (row_cell(row, 5) != "default") tip += " (you changed this rule)";
    float mid = cursor + h / 2;
    // The action carries the state to switch to, not the current one: a rule "r1" that is on in
    // scope "mix" sends "rules:toggle:mix:r1:0".
    draw_toggle("rules:toggle:" + s.rules_id + ":" + row_cell(row, 1) + ":" + (on ? "0" : "1"),
                {right - 20 - 44, mid - 12, right - 20, mid + 12}, on, true, tip);
    cursor += h + 8;
}

void draw_detail_rows(const Pane& d, float from, const RowTable& rows, const std::string& message) {
    float width = d.right - d.left;
    float card_w = width - 40;
    CanvasRect area{d.left, from, d.right, d.bottom};
    float top = begin_scroll_area("rules", area);
    float cursor = top;
    std::string topic;
    bool first_rule = true;
    // Row 0 is the head that draw_rules_detail has already checked and drawn, so the list starts
    // at 1.
    for (size_t i = 1; i < rows.size(); ++i) {
        const PanelRow& row = rows[i];
        const std::string& kind = row_cell(row, 0);
        if (kind == "rule") {
            // A heading is drawn whenever the topic differs from the rule before, so topics A, A,
            // B, A give three headings and a topic's rules must be adjacent to share one.
            // first_rule makes the first rule draw its heading even when its topic is empty, like
            // the initial value.
            if (first_rule || row_cell(row, 2) != topic) {
                topic = row_cell(row, 2);
                draw_text(topic, rect_xywh(d.left, cursor + 6, card_w, 18), FONT_SMALL_BOLD, palette(COLOR_TEXT_MUTED),
                          ALIGN_LEADING, false, false);
                cursor += 30;
            }
            first_rule = false;
            draw_rule_card(d, cursor, card_w, row);
        } else if (kind == "text") {
            // The line follows the kind and four empty fields.
            const std::string& line = row_cell(row, 5);
            float th = measure_text(line, FONT_BODY, card_w);
            fill_rect({d.left, cursor, d.left + card_w, cursor + th + 24}, palette(COLOR_CARD), 6);
            draw_text(line, {d.left + 16, cursor + 12, d.left + card_w - 16, cursor + 12 + th}, FONT_BODY,
                      palette(COLOR_TEXT), ALIGN_LEADING, true, true);
            cursor += th + 32;
        }
    }
    // Messages that start with "Could not" are left out because draw_rules_detail has already
    // shown them as the banner.
    if (!message.empty() && !message.starts_with("Could not")) {
        draw_text(message, rect_xywh(d.left, cursor + 4, width, 18), FONT_SMALL, palette(COLOR_TEXT_SECONDARY),
                  ALIGN_LEADING, false, false);
        cursor += 26;
    }
    end_scroll_area("rules", area, cursor - top);
}

void draw_rules_menu(const Pane& d) {
    struct Item {
        const char* action;
        const char* label;
        int32_t colour;
    };
    const Item items[4] = {
        {"menu:import", "Import from file…", COLOR_TEXT},
        {"menu:export", "Export to file…", COLOR_TEXT},
        {"menu:reset", "Reset to defaults", COLOR_ERROR},
        {"menu:open", "Open the file", COLOR_TEXT},
    };
    // The height of 144 is four steps of 34 plus 4 above and below, and the width of 200 is 192
    // plus the same margins. A fifth item needs a taller panel, a larger array and a higher loop
    // limit.
    CanvasRect panel{d.right - 200, d.top + 40, d.right, d.top + 184};
    // The shadow is the panel's shape shifted by 2 and 4; it has to be painted first so that the
    // panel covers all but its edge.
    fill_rect({panel.l + 2, panel.t + 4, panel.r + 2, panel.b + 4}, {0, 0, 0, 0.35f}, 6);
    fill_rect(panel, palette(COLOR_HOVER), 6);
    stroke_rect(panel, palette(COLOR_BORDER), 6, 1);
    for (int i = 0; i < 4; ++i) {
        CanvasRect r = rect_xywh(panel.l + 4, panel.t + 4 + 34 * static_cast<float>(i), 192, 32);
        add_hit_region(items[i].action, r, true, "", true);
        if (is_hovered(items[i].action)) fill_rect(r, rgb_hex(0x353B44), 6);
        draw_text(items[i].label, {r.l + 12, r.t, r.r - 8, r.b}, FONT_BODY, palette(items[i].colour), ALIGN_LEADING,
                  false, false);
        draw_focus_ring(items[i].action, r);
    }
}

void draw_rules_detail(const Pane& d) {
    const UiState& s = ui_state();
    float width = d.right - d.left;
    RowTable rows = panel_rows("rules_detail");
    // The detail rows may still belong to an earlier selection. Only a head with the selected kind
    // and id is drawn; otherwise the pane shows the loading text, so one entry's rules never
    // appear under another. The empty test must come first because the others read rows[0].
    if (rows.empty() || row_cell(rows[0], 0) != "head" || row_cell(rows[0], 1) != s.rules_kind ||
        row_cell(rows[0], 2) != s.rules_id)
        return draw_loading(d.left, d.top, width);
    const PanelRow& head = rows[0];
    bool scope = s.rules_kind == "scope";
    // Keeps the title 20 clear of the buttons: the menu button takes 36, and outside a scope the
    // primary button begins 176 from the right edge.
    float text_right = d.right - (scope ? 56 : 196);
    draw_text(row_cell(head, 3), {d.left, d.top, text_right, d.top + 26}, FONT_BODY_BOLD, palette(COLOR_TEXT),
              ALIGN_LEADING, false, false);
    draw_text(row_cell(head, 4), {d.left, d.top + 24, text_right, d.top + 44}, FONT_SMALL,
              palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
    CanvasRect menu{d.right - 36, d.top + 4, d.right, d.top + 36};
    draw_button("rules:menu", menu, "", BUTTON_SECONDARY, true, "Import, export or reset");
    draw_icon("dots", (menu.l + menu.r) / 2, (menu.t + menu.b) / 2, palette(COLOR_TEXT));
    CanvasRect primary = rect_xywh(d.right - 176, d.top + 4, 132, 32);
    if (s.rules_kind == "profile")
        draw_button("rules:edit", primary, "Edit profile", BUTTON_PRIMARY, true,
                    "Opens your profile file in your text editor");
    else if (s.rules_kind == "set")
        draw_button("rules:use", primary, "Use this", BUTTON_PRIMARY, true, "Switch the rules to this preset");
    std::string message = status_get("rules_msg");
    float from = d.top + 54;
    // With a text height of 18 the banner is 38 high, so the rows start at 54 + 38 + 12 = 104
    // below the pane's top instead of 54.
    if (message.starts_with("Could not") && message.size() > 8) from += draw_error_banner(d, message) + 12;
    draw_detail_rows(d, from, rows, message);
    // Drawn last so that the open menu lies over the rows and buttons.
    if (s.rules_menu_open) draw_rules_menu(d);
}

}  // namespace

void draw_rules_page() {
    ContentBox box =
        draw_page_header("Rules & Profile", "How PlivetFL builds and mixes for you. Switch off what doesn't fit.", 0);
    draw_rules_list({box.x, box.y, box.x + LIST_WIDTH, box.y + box.h});
    // The offset of 246 is also taken off the width, which keeps the pane's right edge at box.x +
    // box.w.
    float left = box.x + 246;
    draw_rules_detail({left, box.y, left + box.w - 246, box.y + box.h});
}
