// The window's drawing surface: rectangles, ellipses, lines, clips and text in
// device-independent pixels (96 per inch). One canvas lives for one paint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CanvasColor {
    float r = 0, g = 0, b = 0, a = 1;
};

struct CanvasRect {
    float l = 0, t = 0, r = 0, b = 0;
};

// A text format as the window names it; the back-end picks the installed face.
struct CanvasFont {
    const char* family = "";
    float size = 12;  // DIPs
    int weight = 400;
};

enum CanvasAlign : int32_t { ALIGN_LEADING = 0, ALIGN_CENTRE = 1, ALIGN_TRAILING = 2 };

// What a recording canvas keeps of one call, for layout tests.
enum class CanvasOpKind { clear, fill_rect, stroke_rect, ellipse, line, push_clip, pop_clip, text };

struct CanvasOp {
    CanvasOpKind kind = CanvasOpKind::clear;
    CanvasRect rect;  // ellipse: centre in l, t and radius in r; line: (l, t) to (r, b)
    CanvasColor color;
    float radius = 0;
    float width = 0;  // stroke width; 0 for fills
    bool filled = false;
    std::string text;
    CanvasFont font;
    int32_t align = ALIGN_LEADING;
    bool wrap = false;
    bool top = false;
};

enum class CanvasKind { none, image, recording };

struct Canvas {
    CanvasKind kind = CanvasKind::none;
    float scale = 1;               // physical pixels per DIP
    int32_t width_px = 0;          // the surface in physical pixels
    int32_t height_px = 0;
    void* surface = nullptr;       // back-end objects of an image canvas
    void* context = nullptr;
    std::vector<CanvasOp> ops;     // a recording canvas's calls, in order
    std::vector<CanvasRect> clips; // open clips, innermost last
};

// An image of width x height physical pixels drawn at `scale`.
bool canvas_open_image(Canvas& canvas, int32_t width_px, int32_t height_px, float scale, std::string& error);
// A canvas that only records its calls and measures text with fixed metrics:
// every character is size / 2 wide and a line is size x 1.25 high.
void canvas_open_recording(Canvas& canvas, int32_t width_px, int32_t height_px, float scale);
void canvas_close(Canvas& canvas);
// Physical pixels per DIP from here on; also resets any transform.
void canvas_set_scale(Canvas& canvas, float scale);
bool canvas_write_png(Canvas& canvas, const std::string& path, std::string& error);
// Reads one pixel of an image canvas as 0xAARRGGBB (0 outside or for other kinds).
uint32_t canvas_pixel(Canvas& canvas, int32_t x, int32_t y);

void canvas_clear(Canvas& canvas, CanvasColor color);
// Rounded when radius > 0.
void canvas_fill_rect(Canvas& canvas, CanvasRect rect, CanvasColor color, float radius);
// The stroke is centred on the rectangle's edges.
void canvas_stroke_rect(Canvas& canvas, CanvasRect rect, CanvasColor color, float radius, float width);
void canvas_ellipse(Canvas& canvas, float cx, float cy, float radius, CanvasColor color, bool filled, float width);
void canvas_line(Canvas& canvas, float x1, float y1, float x2, float y2, CanvasColor color, float width);
// Axis-aligned clips nest; every push needs its pop.
void canvas_push_clip(Canvas& canvas, CanvasRect rect);
void canvas_pop_clip(Canvas& canvas);

// One paragraph in `rect`, clipped to it. Without wrap it stays on one line and
// ends in an ellipsis when too long. Centred vertically unless `top`.
void canvas_draw_text(Canvas& canvas, const std::string& utf8, CanvasRect rect, const CanvasFont& font,
                      CanvasColor color, int32_t align, bool wrap, bool top);
// Width of the text on one line, trailing white space included.
float canvas_text_width(Canvas& canvas, const std::string& utf8, const CanvasFont& font);
// Height of the text wrapped at max_width.
float canvas_text_height(Canvas& canvas, const std::string& utf8, const CanvasFont& font, float max_width);

// Drops the faces the back-end keeps between paints.
void canvas_release_fonts();
