// The kit's line icons, drawn around a centre point.
#include "window/widget_kit.h"

namespace {

struct Pt {
    float x, y;
};

// A line through the points, offsets from the centre.
void polyline(float cx, float cy, std::initializer_list<Pt> pts, CanvasColor color, float width) {
    // Points into the caller's list, which lives for the whole call. The first point only sets the
    // start, so n points give n - 1 segments and a single point draws nothing.
    const Pt* prev = nullptr;
    for (const Pt& p : pts) {
        if (prev) draw_line(cx + prev->x, cy + prev->y, cx + p.x, cy + p.y, color, width);
        prev = &p;
    }
}

// Gives boxes the same 1.5 stroke as most lines here, with corners of radius 1.5.
void outline_box(CanvasRect r, CanvasColor color) { stroke_rect(r, color, 1.5f, 1.5f); }

// Five upright bars like a waveform, each mirrored about cy. The extra 1 lengthens both ends, so
// the middle bar is 2 * (6.5 + 1) = 15 high.
void icon_reference(float cx, float cy, CanvasColor c) {
    const float xs[5] = {-8, -4, 0, 4, 8};
    const float half[5] = {2, 4.5f, 6.5f, 3.5f, 1.5f};
    for (int i = 0; i < 5; ++i) draw_line(cx + xs[i], cy - half[i] - 1, cx + xs[i], cy + half[i] + 1, c, 2);
}

void icon_components(float cx, float cy, CanvasColor c) {
    for (int i = 0; i < 4; ++i) {
        // The remainder picks the column and the integer division the row. Index 3 lands at (cx +
        // 1, cy + 1), and the 6-wide boxes on a pitch of 8 span -7 to +7.
        float x = cx - 7 + 8 * static_cast<float>(i % 2), y = cy - 7 + 8 * static_cast<float>(i / 2);
        outline_box(rect_xywh(x, y, 6, 6), c);
    }
}

// Three slider lines whose knobs step 3 to the right per row, at cx - 3, cx and cx + 3.
void icon_rules(float cx, float cy, CanvasColor c) {
    for (int i = 0; i < 3; ++i) {
        float y = cy - 5 + 5 * static_cast<float>(i);
        draw_line(cx - 7, y, cx + 7, y, c, 1.5f);
        draw_circle(cx - 3 + 3 * static_cast<float>(i), y, 2.2f, c, true, 0);
    }
}

void icon_genres(float cx, float cy, CanvasColor c) {
    draw_circle(cx - 4, cy + 5, 2.6f, c, true, 0);
    draw_circle(cx + 5, cy + 3, 2.6f, c, true, 0);
    // Each stem stands 2.4 right of its note head's centre, just inside the 2.6 radius, so head
    // and stem join. The thicker beam then links the two stem tops.
    draw_line(cx - 1.6f, cy + 5, cx - 1.6f, cy - 6, c, 1.5f);
    draw_line(cx + 7.4f, cy + 3, cx + 7.4f, cy - 8, c, 1.5f);
    draw_line(cx - 1.6f, cy - 6, cx + 7.4f, cy - 8, c, 2.2f);
}

}  // namespace

// The names must match those in NAV_ITEMS, SHORTCUTS and the activity rows; an unknown name draws
// nothing. The shapes stay within about 8 DIPs of the centre, which is what callers leave room
// for.
void draw_icon(const std::string& name, float cx, float cy, CanvasColor c) {
    if (name == "home") {
        polyline(cx, cy, {{-7, -1}, {0, -7}, {7, -1}}, c, 1.5f);
        outline_box({cx - 5, cy - 2, cx + 5, cy + 7}, c);
    } else if (name == "reference") {
        icon_reference(cx, cy, c);
    } else if (name == "components") {
        icon_components(cx, cy, c);
    } else if (name == "rules") {
        icon_rules(cx, cy, c);
    } else if (name == "activity") {
        polyline(cx, cy, {{-8, 0}, {-4, 0}, {-1, -6}, {2, 6}, {4, 0}, {8, 0}}, c, 1.5f);
    } else if (name == "genres") {
        icon_genres(cx, cy, c);
    } else if (name == "console") {
        polyline(cx, cy, {{-7, -5}, {-2, 0}, {-7, 5}}, c, 1.5f);
        draw_line(cx + 1, cy + 6, cx + 8, cy + 6, c, 1.5f);
    } else if (name == "check") {
        polyline(cx, cy, {{-4, 0}, {-1, 3}, {4, -3}}, c, 2);
    } else if (name == "alert") {
        draw_line(cx, cy - 4, cx, cy + 1, c, 2);
        draw_circle(cx, cy + 4, 1.2f, c, true, 0);
    } else if (name == "dots") {
        for (float dx : {-5.0f, 0.0f, 5.0f}) draw_circle(cx + dx, cy, 1.6f, c, true, 0);
    }
}
