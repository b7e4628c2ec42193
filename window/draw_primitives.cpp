// Palette, text formats and the primitives over the paint's canvas.
#include <algorithm>

#include "window/widget_kit.h"

namespace {

// Turns the page code's colour numbers, format numbers and layout rectangles into calls on the
// canvas held in UiState. Colours and fonts come from two fixed tables whose order is the meaning
// of the numbers. The drawing functions fetch the canvas on each call and do nothing when there is
// none, while measuring then answers 0. Coordinates are in unscaled layout units, and the view
// size is derived from the client pixels and the current scale.
struct PaletteEntry {
    uint32_t rgb;
    float alpha;
};

// The position is the colour number taken by palette(), so inserting or reordering entries
// recolours every caller.
const PaletteEntry PALETTE[16] = {
    {0x121417, 1},    {0x181B1F, 1}, {0x1F2328, 1}, {0x262B31, 1}, {0x2E343B, 1}, {0xE8EAED, 1},
    {0xA0A6AE, 1},    {0x6C737C, 1}, {0x2BD4BD, 1}, {0x5BE3D0, 1}, {0x2BD4BD, 0.16f}, {0x0B1513, 1},
    {0x3DDC84, 1},    {0xFFB547, 1}, {0xFF6B6B, 1}, {0xFF6B6B, 0.12f},
};

const CanvasFont FORMATS[7] = {
    {"Segoe UI", 20, 600}, {"Segoe UI", 14, 400}, {"Segoe UI", 14, 600}, {"Segoe UI", 12, 400},
    {"Segoe UI", 12, 600}, {"Consolas", 12, 400}, {"Consolas", 14, 400},
};

Canvas* canvas() { return ui_state().canvas; }

}  // namespace

CanvasColor rgb_hex(uint32_t rgb, float alpha) {
    // Each byte becomes a fraction of 1: 0x2BD4BD has red 0x2B = 43, and 43 / 255 is about 0.169.
    return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

CanvasColor palette(int32_t color) {
    // Numbers outside the table take the nearest end, so -1 gives entry 0 and 99 gives entry 15.
    const PaletteEntry& e = PALETTE[std::clamp(color, 0, 15)];
    return rgb_hex(e.rgb, e.alpha);
}

CanvasColor with_alpha(CanvasColor color, float alpha) {
    color.a = alpha;
    return color;
}

const CanvasFont& text_format(int32_t format) { return FORMATS[std::clamp(format, 0, 6)]; }

CanvasRect rect_xywh(float x, float y, float width, float height) { return {x, y, x + width, y + height}; }

void fill_rect(CanvasRect r, CanvasColor color, float radius) {
    if (Canvas* c = canvas()) canvas_fill_rect(*c, r, color, radius > 0 ? radius : 0);
}

void stroke_rect(CanvasRect r, CanvasColor color, float radius, float width) {
    // The outline is moved in by half its width so that it stays inside the rectangle: a width of
    // 2 on 0 to 100 is drawn along 1 to 99.
    float inset = width / 2;
    if (Canvas* c = canvas())
        canvas_stroke_rect(*c, {r.l + inset, r.t + inset, r.r - inset, r.b - inset}, color, radius, width);
}

void draw_circle(float cx, float cy, float radius, CanvasColor color, bool filled, float width) {
    if (Canvas* c = canvas()) canvas_ellipse(*c, cx, cy, radius, color, filled, width);
}

void draw_line(float x1, float y1, float x2, float y2, CanvasColor color, float width) {
    if (Canvas* c = canvas()) canvas_line(*c, x1, y1, x2, y2, color, width);
}

void draw_text(const std::string& text, CanvasRect r, int32_t format, CanvasColor color, int32_t align, bool wrap,
               bool top) {
    Canvas* c = canvas();
    if (!c) return;
    // Width and height are at least 1, so a box squeezed to nothing or turned inside out by a
    // narrow window still gives a valid layout area.
    CanvasRect box{r.l, r.t, r.l + std::max(r.r - r.l, 1.0f), r.t + std::max(r.b - r.t, 1.0f)};
    canvas_draw_text(*c, text, box, text_format(format), color, align, wrap, top);
}

float measure_text(const std::string& text, int32_t format, float max_width) {
    Canvas* c = canvas();
    if (!c) return 0;
    // The result depends on max_width: above 0 it is the height of the text wrapped to that width,
    // otherwise the width of the text on one line.
    if (max_width > 0) return canvas_text_height(*c, text, text_format(format), max_width);
    return canvas_text_width(*c, text, text_format(format));
}

float view_width() {
    const UiState& s = ui_state();
    // A client width of 1350 pixels at a scale of 1.5 gives 900 layout units.
    return static_cast<float>(s.client_width) / s.scale;
}

float view_height() {
    const UiState& s = ui_state();
    return static_cast<float>(s.client_height) / s.scale;
}
