/*
 * Draws the page header and a muted "Loading…" line below it, without registering a region for
 * that line.
 */
#include "window/pages.h"
#include "window/widget_kit.h"

void draw_loading_page(const std::string& title, const std::string& subtitle) {
    ContentBox box = draw_page_header(title, subtitle, 0);
    draw_text("Loading…", rect_xywh(box.x, box.y, box.w, 22), FONT_BODY, palette(COLOR_TEXT_SECONDARY),
              ALIGN_LEADING, false, false);
}
