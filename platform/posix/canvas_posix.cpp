// The canvas on cairo and pango; a recording canvas goes to canvas_recording.h.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <map>
#include <string>

#include "platform/canvas.h"
#include "platform/canvas_recording.h"

namespace {

// The window's faces on Windows and the installed faces that stand in for them.
const char* installed_family(const std::string& family) {
    // The result may point into `family` itself, so it is good only as long as that string lives.
    if (family == "Segoe UI") return "DejaVu Sans";
    if (family == "Consolas") return "DejaVu Sans Mono";
    return family.c_str();
}

// Owns the font descriptions, one for each family, size and weight asked for, until
// canvas_release_fonts.
struct FontCache {
    std::map<std::string, PangoFontDescription*> faces;
};

FontCache& font_cache() {
    static FontCache cache;
    return cache;
}

PangoFontDescription* face_for(const CanvasFont& font) {
    std::string key = std::string(font.family) + "/" + std::to_string(font.size) + "/" + std::to_string(font.weight);
    // Looking up a new key inserts a null pointer, and the reference lets the code below fill that
    // same entry. The key holds the requested family, not the installed one.
    PangoFontDescription*& face = font_cache().faces[key];
    if (!face) {
        face = pango_font_description_new();
        // Pango copies the family name here, so the temporary string behind it may go away after
        // the call.
        pango_font_description_set_family(face, installed_family(font.family));
        // An absolute size is in canvas units, not points, so the screen's resolution does not
        // alter it. Pango counts in 1/PANGO_SCALE of a unit.
        pango_font_description_set_absolute_size(face, font.size * PANGO_SCALE);
        pango_font_description_set_weight(face, static_cast<PangoWeight>(font.weight));
        pango_font_description_set_style(face, PANGO_STYLE_NORMAL);
        pango_font_description_set_stretch(face, PANGO_STRETCH_NORMAL);
    }
    return face;
}

// Null for a recording or a closed canvas; the drawing functions then do nothing.
cairo_t* cr_of(Canvas& c) { return c.kind == CanvasKind::image ? static_cast<cairo_t*>(c.context) : nullptr; }

void set_color(cairo_t* cr, CanvasColor color) { cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a); }

// Adds the outline to the current path and leaves filling or stroking to the caller. The radius is
// held to half the shorter side so that the corners cannot overlap: a 100 x 20 box with radius 16
// gets 10.
void rect_path(cairo_t* cr, CanvasRect r, float radius) {
    float w = r.r - r.l, h = r.b - r.t;
    float rad = std::fmin(radius, std::fmin(w, h) / 2);
    if (rad <= 0) {
        cairo_rectangle(cr, r.l, r.t, w, h);
        return;
    }
    // Without a fresh sub-path, cairo would join an earlier current point to the first arc. With y
    // pointing down, the growing angles run clockwise from the top right corner, and cairo draws
    // the straight sides between the arcs.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.r - rad, r.t + rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, r.r - rad, r.b - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, r.l + rad, r.b - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, r.l + rad, r.t + rad, rad, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The caller owns the layout and must unref it. The length is passed in bytes, so the text needs
// no terminating zero. Pango copies both the text and the font description.
PangoLayout* layout_for(cairo_t* cr, const std::string& text, const CanvasFont& font) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, face_for(font));
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return layout;
}

}  // namespace

bool canvas_open_image(Canvas& c, int32_t width_px, int32_t height_px, float scale, std::string& error) {
    // Whatever the canvas held is dropped first, even when the new image then fails; a failed open
    // leaves it closed.
    canvas_close(c);
    if (width_px < 1 || height_px < 1) {
        error = "the image size must be at least 1 x 1 pixels";
        return false;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_px, height_px);
    // Cairo reports failure through the surface's status and not through a null pointer, and even
    // a failed surface has to be destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot make the image: ") + cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_t* cr = cairo_create(surface);
    // The size is in pixels while drawing uses canvas units: at scale 2, x = 10 lands on pixel 20.
    cairo_scale(cr, scale, scale);
    c.kind = CanvasKind::image;
    c.surface = surface;
    c.context = cr;
    c.scale = scale;
    c.width_px = width_px;
    c.height_px = height_px;
    return true;
}

void canvas_open_recording(Canvas& c, int32_t width_px, int32_t height_px, float scale) {
    canvas_close(c);
    c.kind = CanvasKind::recording;
    c.scale = scale;
    c.width_px = width_px;
    c.height_px = height_px;
}

void canvas_close(Canvas& c) {
    if (c.context) cairo_destroy(static_cast<cairo_t*>(c.context));
    if (c.surface) cairo_surface_destroy(static_cast<cairo_surface_t*>(c.surface));
    // Resetting all fields drops the freed pointers and any clips still open, so closing twice
    // does no harm.
    c = Canvas{};
}

void canvas_set_scale(Canvas& c, float scale) {
    c.scale = scale;
    if (cairo_t* cr = cr_of(c)) {
        // cairo_scale multiplies the matrix already there, so it is reset first: going from 2 to
        // 1.5 would otherwise give 3.
        cairo_identity_matrix(cr);
        cairo_scale(cr, scale, scale);
    }
}

bool canvas_write_png(Canvas& c, const std::string& path, std::string& error) {
    if (c.kind != CanvasKind::image) {
        error = "only an image can be written as PNG";
        return false;
    }
    auto* surface = static_cast<cairo_surface_t*>(c.surface);
    // Completes pending drawing before the pixels are read.
    cairo_surface_flush(surface);
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot write " + path + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

// Takes pixel coordinates, not scaled units. The value is cairo's ARGB32: alpha in the top byte,
// colours already multiplied by alpha. Outside the image, or without one, it is 0, the same as a
// fully transparent pixel.
uint32_t canvas_pixel(Canvas& c, int32_t x, int32_t y) {
    if (c.kind != CanvasKind::image || x < 0 || y < 0 || x >= c.width_px || y >= c.height_px) return 0;
    auto* surface = static_cast<cairo_surface_t*>(c.surface);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    // Rows are `stride` bytes apart, which may be more than 4 per pixel. With a stride of 40,
    // pixel (3, 2) starts at byte 2 * 40 + 3 * 4 = 92.
    return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
}

void canvas_clear(Canvas& c, CanvasColor color) {
    if (c.kind == CanvasKind::recording) return (void)canvas_record(c, CanvasOpKind::clear, {}, color);
    cairo_t* cr = cr_of(c);
    if (!cr) return;
    cairo_save(cr);
    // SOURCE replaces the pixels, alpha included, where the default operator would blend a
    // translucent colour over the old picture. Save and restore bring the default back for later
    // drawing. An active clip still bounds the clear.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    set_color(cr, color);
    cairo_paint(cr);
    cairo_restore(cr);
}

void canvas_fill_rect(Canvas& c, CanvasRect rect, CanvasColor color, float radius) {
    if (c.kind == CanvasKind::recording) {
        canvas_record(c, CanvasOpKind::fill_rect, rect, color).radius = radius;
        return;
    }
    cairo_t* cr = cr_of(c);
    if (!cr) return;
    set_color(cr, color);
    rect_path(cr, rect, radius);
    cairo_fill(cr);
}

// The line is centred on the rectangle's edge, so a width of 2 reaches 1 unit outside and 1
// inside.
void canvas_stroke_rect(Canvas& c, CanvasRect rect, CanvasColor color, float radius, float width) {
    if (c.kind == CanvasKind::recording) {
        CanvasOp& op = canvas_record(c, CanvasOpKind::stroke_rect, rect, color);
        op.radius = radius;
        op.width = width;
        return;
    }
    cairo_t* cr = cr_of(c);
    if (!cr) return;
    set_color(cr, color);
    cairo_set_line_width(cr, width);
    rect_path(cr, rect, radius);
    cairo_stroke(cr);
}

void canvas_ellipse(Canvas& c, float cx, float cy, float radius, CanvasColor color, bool filled, float width) {
    if (c.kind == CanvasKind::recording) {
        // The record's rectangle carries the centre and then the radius twice, not four edges. A
        // filled circle is recorded with width 0, whatever width was passed.
        CanvasOp& op = canvas_record(c, CanvasOpKind::ellipse, {cx, cy, radius, radius}, color);
        op.width = filled ? 0 : width;
        op.filled = filled;
        return;
    }
    cairo_t* cr = cr_of(c);
    if (!cr) return;
    set_color(cr, color);
    // Drops any leftover path, which cairo would otherwise join to the start of the arc.
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
    if (filled) {
        cairo_fill(cr);
    } else {
        cairo_set_line_width(cr, width);
        cairo_stroke(cr);
    }
}

void canvas_line(Canvas& c, float x1, float y1, float x2, float y2, CanvasColor color, float width) {
    if (c.kind == CanvasKind::recording) {
        canvas_record(c, CanvasOpKind::line, {x1, y1, x2, y2}, color).width = width;
        return;
    }
    cairo_t* cr = cr_of(c);
    if (!cr) return;
    set_color(cr, color);
    cairo_set_line_width(cr, width);
    // Butt caps end the line exactly at its two points, with nothing added beyond them.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_stroke(cr);
}

void canvas_push_clip(Canvas& c, CanvasRect rect) {
    // Kept for every kind of canvas, so that canvas_pop_clip can tell whether a push is still
    // open.
    c.clips.push_back(rect);
    if (c.kind == CanvasKind::recording) return (void)canvas_record(c, CanvasOpKind::push_clip, rect, {});
    cairo_t* cr = cr_of(c);
    if (!cr) return;
    // Each push saves the cairo state that its pop restores. The new clip is intersected with the
    // one in force, so nested clips can only shrink the drawable area.
    cairo_save(cr);
    cairo_rectangle(cr, rect.l, rect.t, rect.r - rect.l, rect.b - rect.t);
    cairo_clip(cr);
}

void canvas_pop_clip(Canvas& c) {
    // A pop without a push is ignored, which keeps cairo_restore from running without its save.
    if (c.clips.empty()) return;
    c.clips.pop_back();
    if (c.kind == CanvasKind::recording) return (void)canvas_record(c, CanvasOpKind::pop_clip, {}, {});
    if (cairo_t* cr = cr_of(c)) cairo_restore(cr);
}

void canvas_draw_text(Canvas& c, const std::string& utf8, CanvasRect rect, const CanvasFont& font,
                      CanvasColor color, int32_t align, bool wrap, bool top) {
    if (c.kind == CanvasKind::recording) return record_text(c, utf8, rect, font, color, align, wrap, top);
    cairo_t* cr = cr_of(c);
    if (!cr || utf8.empty()) return;
    // At least 1 unit each way, so an empty or inverted rectangle never gives Pango a negative
    // width, which would mean no width limit.
    float w = std::fmax(rect.r - rect.l, 1.0f), h = std::fmax(rect.b - rect.t, 1.0f);
    PangoLayout* layout = layout_for(cr, utf8, font);
    pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
    if (wrap) {
        // Breaks between words, and inside a word only when it does not fit on a line by itself.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    } else {
        // Text that is too wide ends in an ellipsis. Single paragraph mode keeps line breaks in
        // the text from starting new lines.
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        pango_layout_set_single_paragraph_mode(layout, TRUE);
    }
    pango_layout_set_alignment(layout, align == ALIGN_CENTRE     ? PANGO_ALIGN_CENTER
                                       : align == ALIGN_TRAILING ? PANGO_ALIGN_RIGHT
                                                                 : PANGO_ALIGN_LEFT);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    double text_h = static_cast<double>(logical.height) / PANGO_SCALE;
    // Centres the text's logical height unless `top` is set: a box from 10 to 40 with text 14 high
    // starts at 10 + (30 - 14) / 2 = 18. Text taller than the box starts above it and is cut at
    // both ends by the clip below.
    double y = top ? rect.t : rect.t + (h - text_h) / 2;
    cairo_save(cr);
    cairo_rectangle(cr, rect.l, rect.t, w, h);
    cairo_clip(cr);
    set_color(cr, color);
    cairo_move_to(cr, rect.l, y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

float canvas_text_width(Canvas& c, const std::string& utf8, const CanvasFont& font) {
    if (c.kind == CanvasKind::recording) return recorded_text_width(utf8, font);
    cairo_t* cr = cr_of(c);
    if (!cr) return 0;
    // No width is set, so nothing wraps, and text with line breaks gives the width of its widest
    // line.
    PangoLayout* layout = layout_for(cr, utf8, font);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return static_cast<float>(logical.width) / PANGO_SCALE;
}

float canvas_text_height(Canvas& c, const std::string& utf8, const CanvasFont& font, float max_width) {
    if (c.kind == CanvasKind::recording) return recorded_text_height(utf8, font, max_width);
    cairo_t* cr = cr_of(c);
    if (!cr) return 0;
    PangoLayout* layout = layout_for(cr, utf8, font);
    pango_layout_set_width(layout, static_cast<int>(max_width * PANGO_SCALE));
    // The same wrapping as canvas_draw_text with `wrap`, so a box of this width and height holds
    // the text drawn that way.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return static_cast<float>(logical.height) / PANGO_SCALE;
}

void canvas_release_fonts() {
    for (auto& [key, face] : font_cache().faces) pango_font_description_free(face);
    // The entries must go along with the descriptions, or face_for would hand out freed pointers.
    // Later drawing makes the faces anew.
    font_cache().faces.clear();
}
