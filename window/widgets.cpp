// Buttons, chips, toggles, badges, progress bars, the focus ring and the page header.
#include <algorithm>

#include "window/widget_kit.h"

namespace {

// Colours and font of a button for one paint; format is a TextFormat value, and a fill with zero
// alpha means no background.
struct ButtonLook {
    CanvasColor fill;
    CanvasColor label;
    int32_t format;
};

const float BUTTON_RADIUS = 6;

CanvasColor transparent() { return {0, 0, 0, 0}; }

// Fill by style and state: disabled, then pressed, then hovered, then idle.
ButtonLook button_look(int32_t style, bool enabled, bool hovered, bool pressed) {
    ButtonLook look;
    if (style == BUTTON_PRIMARY) {
        look.format = FONT_BODY_BOLD;
        look.label = enabled ? palette(COLOR_ON_ACCENT) : with_alpha(palette(COLOR_ON_ACCENT), 0.6f);
        // A pressed primary button drops back from the hover colour to the plain accent, which the
        // last step then makes more see-through.
        look.fill = !enabled ? with_alpha(palette(COLOR_ACCENT), 0.25f)
                    : pressed ? palette(COLOR_ACCENT)
                    : hovered ? palette(COLOR_ACCENT_HOVER)
                              : palette(COLOR_ACCENT);
    } else if (style == BUTTON_GHOST) {
        look.format = FONT_BODY;
        look.label = palette(enabled ? COLOR_TEXT_SECONDARY : COLOR_TEXT_MUTED);
        look.fill = !enabled ? transparent() : (pressed || hovered) ? palette(COLOR_HOVER) : transparent();
    } else {
        look.format = FONT_BODY;
        look.label = palette(enabled ? COLOR_TEXT : COLOR_TEXT_MUTED);
        look.fill = !enabled ? palette(COLOR_CARD)
                    : pressed ? palette(COLOR_BORDER)
                    : hovered ? rgb_hex(0x30363E)
                              : palette(COLOR_HOVER);
    }
    // Applies to all styles: pressing keeps 80 % of the fill's alpha, so 1.0 becomes 0.8. Disabled
    // buttons keep their fill even if pressed is set.
    if (pressed && enabled) look.fill.a *= 0.8f;
    return look;
}

// Ghost buttons have no background while idle or disabled, so the fill call is skipped for them.
void fill_unless_clear(CanvasRect r, CanvasColor color, float radius) {
    if (color.a > 0) fill_rect(r, color, radius);
}

}  // namespace

void draw_button(const std::string& action, CanvasRect r, const std::string& label, int32_t style, bool enabled,
                 const std::string& tooltip) {
    // The region is registered even for a disabled button, with the flag passed along, so its
    // tooltip remains on record.
    add_hit_region(action, r, enabled, tooltip, true);
    ButtonLook look = button_look(style, enabled, is_hovered(action), is_pressed(action));
    fill_unless_clear(r, look.fill, BUTTON_RADIUS);
    // Any style value other than primary and ghost gets the secondary border, matching the last
    // branch of button_look.
    bool secondary = style != BUTTON_PRIMARY && style != BUTTON_GHOST;
    if (secondary) stroke_rect(r, palette(COLOR_BORDER), BUTTON_RADIUS, 1);
    if (!label.empty()) draw_text(label, r, look.format, look.label, ALIGN_CENTRE, false, false);
    // Comes last so that the ring lies over the fill and border.
    draw_focus_ring(action, r);
}

// A chip that is selected but disabled is drawn like an unselected one, without the accent or the
// check mark; only its muted label shows that it is disabled.
void draw_chip(const std::string& action, CanvasRect r, const std::string& label, bool selected, bool enabled,
               const std::string& tooltip) {
    add_hit_region(action, r, enabled, tooltip, true);
    float h = r.b - r.t;
    // Half the height gives fully rounded ends.
    float radius = h / 2;
    float label_left;
    CanvasColor label_color;
    if (selected && enabled) {
        fill_rect(r, palette(COLOR_ACCENT_SOFT), radius);
        stroke_rect(r, palette(COLOR_ACCENT), radius, 1);
        draw_icon("check", r.l + 14, r.t + h / 2, palette(COLOR_ACCENT));
        // The label starts 12 further right than in an unselected chip, to clear the check icon
        // centred at 14. The caller's rectangle isn't widened, so it must have room for both
        // states.
        label_left = r.l + 24;
        label_color = palette(COLOR_ACCENT_HOVER);
    } else {
        if (enabled && is_hovered(action)) fill_rect(r, palette(COLOR_HOVER), radius);
        stroke_rect(r, palette(COLOR_BORDER), radius, 1);
        label_left = r.l + 12;
        label_color = palette(enabled ? COLOR_TEXT_SECONDARY : COLOR_TEXT_MUTED);
    }
    draw_text(label, {label_left, r.t, r.r - 10, r.b}, FONT_SMALL_BOLD, label_color, ALIGN_LEADING, false, false);
    draw_focus_ring(action, r);
}

// Shows the state it is given and changes nothing itself; the caller passes the new value at the
// next paint.
void draw_toggle(const std::string& action, CanvasRect r, bool on, bool enabled, const std::string& tooltip) {
    add_hit_region(action, r, enabled, tooltip, true);
    float h = r.b - r.t;
    CanvasColor track = on ? (enabled ? palette(COLOR_ACCENT) : with_alpha(palette(COLOR_ACCENT), 0.30f))
                           : (is_hovered(action) ? rgb_hex(0x3A414A) : palette(COLOR_BORDER));
    fill_rect(r, track, h / 2);
    // Leaves a margin of 3 above and below. At height 24 the knob's radius is 9 and its centre
    // lies 12 from the end it rests at.
    float knob = (h - 6) / 2;
    float cx = on ? r.r - 3 - knob : r.l + 3 + knob;
    CanvasColor knob_color = !enabled ? palette(COLOR_TEXT_MUTED)
                             : on     ? palette(COLOR_ON_ACCENT)
                                      : palette(COLOR_TEXT_SECONDARY);
    draw_circle(cx, r.t + h / 2, knob, knob_color, true, 0);
    draw_focus_ring(action, r);
}

// One colour serves for both parts: the text takes it in full and the background at 14 % alpha. A
// badge registers no region, so it takes no input.
void draw_badge(CanvasRect r, const std::string& text, CanvasColor color) {
    fill_rect(r, with_alpha(color, 0.14f), (r.b - r.t) / 2);
    draw_text(text, r, FONT_SMALL_BOLD, color, ALIGN_CENTRE, false, false);
}

void draw_progress_bar(CanvasRect r, float fraction) {
    float radius = (r.b - r.t) / 2;
    fill_rect(r, palette(COLOR_BORDER), radius);
    // Values above 1 fill the whole bar, and zero or less leaves just the track, so a caller can't
    // draw outside the rectangle. For a bar 150 wide, 0.4 fills 60.
    float f = std::min(fraction, 1.0f);
    if (f > 0) fill_rect({r.l, r.t, r.l + (r.r - r.l) * f, r.b}, palette(COLOR_ACCENT), radius);
}

void draw_focus_ring(const std::string& action, CanvasRect r) {
    UiState& s = ui_state();
    // This draws on the canvas directly rather than through the primitives, so it checks for
    // itself that a paint is running.
    if (!s.focus_ring_visible || s.focused_action != action || !s.canvas) return;
    // The ring lies 2 outside the control on each side, so neighbours need that much space or it
    // is drawn over them.
    canvas_stroke_rect(*s.canvas, {r.l - 2, r.t - 2, r.r + 2, r.b + 2}, palette(COLOR_ACCENT_HOVER), 8, 2);
}

// Draws the title and subtitle and returns the box left for the page. In a 900 by 600 window with
// a subtitle that is x 220, y 88, width 656 and height 488, which leaves 24 free at the right and
// bottom.
ContentBox draw_page_header(const std::string& title, const std::string& subtitle, float right_reserve) {
    float W = view_width(), H = view_height();
    float cw = W - 220 - 24;
    // The reserve narrows only the header texts, to keep them clear of what the caller puts at the
    // right; the returned width stays full. The minimum of 1 keeps the text box valid in a narrow
    // window.
    float box_w = std::max(cw - right_reserve, 1.0f);
    draw_text(title, rect_xywh(220, 20, box_w, 30), FONT_TITLE, palette(COLOR_TEXT), ALIGN_LEADING, false, false);
    if (!subtitle.empty())
        draw_text(subtitle, rect_xywh(220, 52, box_w, 20), FONT_BODY, palette(COLOR_TEXT_SECONDARY), ALIGN_LEADING,
                  false, false);
    // Without a subtitle the content moves up by 28.
    float y = subtitle.empty() ? 60 : 88;
    return {220, y, cw, H - y - 24};
}
