// What every page draws with: palette, text formats, primitives, hit regions
// and widgets, all in DIPs on the canvas of the paint that runs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/canvas.h"
#include "window/ui_state.h"

enum PaletteColor : int32_t {
    COLOR_BACKGROUND,
    COLOR_SIDEBAR,
    COLOR_CARD,
    COLOR_HOVER,
    COLOR_BORDER,
    COLOR_TEXT,
    COLOR_TEXT_SECONDARY,
    COLOR_TEXT_MUTED,
    COLOR_ACCENT,
    COLOR_ACCENT_HOVER,
    COLOR_ACCENT_SOFT,
    COLOR_ON_ACCENT,
    COLOR_OK,
    COLOR_WARNING,
    COLOR_ERROR,
    COLOR_ERROR_SOFT,
};

enum TextFormat : int32_t {
    FONT_TITLE,
    FONT_BODY,
    FONT_BODY_BOLD,
    FONT_SMALL,
    FONT_SMALL_BOLD,
    FONT_MONO,
    FONT_MONO_LARGE,
};

CanvasColor palette(int32_t color);
CanvasColor with_alpha(CanvasColor color, float alpha);
CanvasColor rgb_hex(uint32_t rgb, float alpha = 1);
const CanvasFont& text_format(int32_t format);

// Primitives.
CanvasRect rect_xywh(float x, float y, float width, float height);
void fill_rect(CanvasRect r, CanvasColor color, float radius);
void stroke_rect(CanvasRect r, CanvasColor color, float radius, float width);
void draw_circle(float cx, float cy, float radius, CanvasColor color, bool filled, float width);
void draw_line(float x1, float y1, float x2, float y2, CanvasColor color, float width);
void draw_text(const std::string& text, CanvasRect r, int32_t format, CanvasColor color, int32_t align, bool wrap,
               bool top);
// max_width > 0: the wrapped height; else the one-line width with trailing blanks.
float measure_text(const std::string& text, int32_t format, float max_width);

// Regions.
void add_hit_region(const std::string& action, CanvasRect r, bool enabled, const std::string& tooltip,
                    bool clickable);
// The last paint's region under (x, y) in DIPs, later regions first; null for none.
const HitRegion* hit_test(float x, float y);
bool is_hovered(const std::string& action);
bool is_pressed(const std::string& action);

// Widgets.
enum ButtonStyle : int32_t { BUTTON_PRIMARY = 0, BUTTON_SECONDARY = 1, BUTTON_GHOST = 2 };
void draw_button(const std::string& action, CanvasRect r, const std::string& label, int32_t style, bool enabled,
                 const std::string& tooltip);
void draw_chip(const std::string& action, CanvasRect r, const std::string& label, bool selected, bool enabled,
               const std::string& tooltip);
void draw_toggle(const std::string& action, CanvasRect r, bool on, bool enabled, const std::string& tooltip);
void draw_badge(CanvasRect r, const std::string& text, CanvasColor color);
void draw_progress_bar(CanvasRect r, float fraction);
void draw_focus_ring(const std::string& action, CanvasRect r);
void draw_icon(const std::string& name, float cx, float cy, CanvasColor color);

// The content box under the header: x, y, width, height (not edges).
struct ContentBox {
    float x = 0, y = 0, w = 0, h = 0;
};
ContentBox draw_page_header(const std::string& title, const std::string& subtitle, float right_reserve);

// Answers the y at which the content starts.
float begin_scroll_area(const std::string& key, CanvasRect r);
void end_scroll_area(const std::string& key, CanvasRect r, float content_height);

// The last step of every paint.
void draw_tooltip();

// The window's size in DIPs.
float view_width();
float view_height();
