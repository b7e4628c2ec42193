// The Components page (page 4): a card per optional component from the
// "separators" panel's component rows, with its install, cancel and remove
// buttons, then where the downloads go, "Open folder" and the last message.
#include <cmath>
#include <cstdlib>

#include "core/status_store.h"
#include "window/pages.h"
#include "window/panel_reading.h"
#include "window/widget_kit.h"

namespace {

// Ties a component id, as used for the keys of component_rows, to the icon on its card.
struct ComponentIcon {
    const char* id;
    const char* icon;
};

// The order here is the order of the cards. A component needs an entry to be drawn: the page walks
// this table, not the panel's rows.
const ComponentIcon ICONS[] = {
    {"demucs", "reference"}, {"drumsep", "activity"}, {"transcriber", "rules"}, {"vocalgen", "genres"}};

constexpr float CARD_HEIGHT = 104;
// The card's height plus a gap of 12; change it together with CARD_HEIGHT.
constexpr float CARD_STEP = 116;

// Text that isn't a number reads as 0, and infinities and NaN are turned into 0 before the value
// reaches lround. The result lies between 0 and 1, so the label stays within 0 % and 100 %.
float progress_of(const PanelRow& row) {
    float p = std::strtof(row_cell(row, 5).c_str(), nullptr);
    return std::isfinite(p) ? std::fmax(0.0f, std::fmin(1.0f, p)) : 0.0f;
}

// The right column: progress and Cancel, the installed badge and Remove, or Install.
void draw_card_actions(const PanelRow& row, float x, float y) {
    const std::string& id = row_cell(row, 1);
    const std::string& state = row_cell(row, 3);
    // Here x is the right edge that everything is measured back from. States other than the ones
    // tested, "failed" among them, end in the install branch.
    if (state == "installing" || state == "removing") {
        float p = progress_of(row);
        draw_progress_bar({x - 200, y + 6, x - 50, y + 12}, p);
        // Rounded to the nearest whole number, so 0.426 shows as 43%.
        draw_text(std::to_string(static_cast<int>(std::lround(p * 100))) + "%", rect_xywh(x - 44, y - 4, 44, 26),
                  FONT_SMALL, palette(COLOR_TEXT_SECONDARY), ALIGN_TRAILING, false, false);
        // The component id ends the action name, as in "comp:cancel:demucs", so that each card's
        // buttons have regions of their own.
        draw_button("comp:cancel:" + id, rect_xywh(x - 200, y + 22, 90, 28), "Cancel", BUTTON_GHOST, true, "");
    } else if (state == "installed") {
        draw_badge(rect_xywh(x - 110, y - 6, 110, 28), "✓ Installed", palette(COLOR_OK));
        draw_button("comp:remove:" + id, rect_xywh(x - 110, y + 28, 110, 26), "Remove", BUTTON_GHOST, true,
                    "Delete this component and its downloads");
    } else {
        const std::string& tech = row_cell(row, 7);
        // A cell 7 that starts with "Needs" names something lacking: it disables the button and
        // becomes its tooltip in place of the download text.
        bool needs = starts_with(tech, "Needs");
        draw_button("comp:install:" + id, rect_xywh(x - 140, y - 4, 140, 36),
                    state == "failed" ? "Try again" : "Install", BUTTON_PRIMARY, !needs,
                    needs ? tech : "Download " + row_cell(row, 6));
    }
}

// The left edge, right edge and text width come from the page, so all cards line up. Cells 2 and 4
// give the name and the status line, cells 6 and 7 the small print.
void draw_card(const PanelRow& row, const char* icon, float a, float y, float right, float text_width) {
    fill_rect({a, y, right, y + CARD_HEIGHT}, palette(COLOR_CARD), 6);
    fill_rect(rect_xywh(a + 18, y + 20, 40, 40), palette(COLOR_HOVER), 8);
    draw_icon(icon, a + 38, y + 40, palette(COLOR_ACCENT));
    draw_text(row_cell(row, 2), rect_xywh(a + 76, y + 16, text_width, 24), FONT_BODY_BOLD, palette(COLOR_TEXT),
              ALIGN_LEADING, false, false);
    bool failed = row_cell(row, 3) == "failed";
    draw_text(row_cell(row, 4), rect_xywh(a + 76, y + 42, text_width, 20), FONT_BODY,
              palette(failed ? COLOR_ERROR : COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
    std::string detail = row_cell(row, 6);
    // The separator is added only when there is a second part, so the line never ends in a lone
    // dot.
    if (!row_cell(row, 7).empty()) detail += "  ·  " + row_cell(row, 7);
    draw_text(detail, rect_xywh(a + 76, y + 68, text_width, 18), FONT_SMALL, palette(COLOR_TEXT_MUTED), ALIGN_LEADING,
              false, false);
    draw_card_actions(row, right - 20, y + 30);
}

}  // namespace

void draw_components_page() {
    ContentBox box =
        draw_page_header("Components", "Optional downloads that let PlivetFL hear what's inside a song, or sing on yours.", 0);
    std::map<std::string, PanelRow> rows = component_rows();
    if (rows.empty()) {
        draw_text("Loading… (the list appears once FL Studio's Python is connected)", rect_xywh(box.x, box.y, box.w, 22),
                  FONT_BODY, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING, false, false);
        // Leaves before begin_scroll_area, so no clip is left open.
        return;
    }
    const float a = box.x, w = box.w;
    CanvasRect area = rect_xywh(box.x, box.y, box.w, box.h);
    // Already shifted by the scroll offset; kept so that the content height can be worked out at
    // the end.
    const float top = begin_scroll_area("components", area);
    const float right = a + w - 8;  // room for the scrollbar
    // The text begins 76 into the card and ends 236 before its right edge. The action column
    // reaches at most 220 in from that edge, which leaves a gap of 16.
    const float text_width = w - 8 - 76 - 236;
    float y = top;
    for (const ComponentIcon& c : ICONS) {
        auto row = rows.find(c.id);
        // A component missing from the panel leaves no hole, since y moves on only after a card is
        // drawn.
        if (row == rows.end()) continue;
        draw_card(row->second, c.icon, a, y, right, text_width);
        y += CARD_STEP;
    }
    const float footer = y + 4;
    draw_text("Downloaded into your user folder, never part of the installer.",
              rect_xywh(a, footer, std::fmax(1.0f, w - 8 - 140), 22), FONT_SMALL, palette(COLOR_TEXT_MUTED), ALIGN_LEADING,
              false, false);
    draw_button("comp:folder", rect_xywh(right - 120, footer - 3, 120, 28), "Open folder", BUTTON_GHOST, true, "");
    std::string message = status_get("separators_msg");
    if (!message.empty())
        draw_text(message, {a, footer + 28, right, footer + 48}, FONT_SMALL, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING,
                  false, false);
    // Subtracting top cancels the scroll offset. Four cards give 464, plus 4 and 52 makes 520. The
    // 52 covers the message line even when it is empty, so the height doesn't jump when a message
    // appears.
    end_scroll_area("components", area, footer + 52 - top);
}
