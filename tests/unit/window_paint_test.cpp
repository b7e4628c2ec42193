/*
 * Paints the whole window on a recording canvas and checks the sidebar, the status pill and the
 * page header through the drawn ops and hit regions. Each test sets the status text or ui_state()
 * fields, calls paint_recorded, then looks for a text, colour or rectangle. A paint replaces the
 * region list, so regions are looked up after the paint they belong to. Positions are in DIPs
 * whatever the window's scale.
 */
#include <gtest/gtest.h>

#include "tests/unit/window_test_support.h"
#include "window/widget_kit.h"

namespace {

using PaintTest = WindowTest;

// Stops at the first match in paint order, which matters when the sidebar and the page draw the
// same text. `color` is written only on a match.
bool drew_text(const Canvas& c, const std::string& text, CanvasColor* color = nullptr) {
    for (const CanvasOp& op : c.ops)
        if (op.kind == CanvasOpKind::text && op.text == text) {
            if (color) *color = op.color;
            return true;
        }
    return false;
}

TEST_F(PaintTest, BridgeStateAndPillFollowTheStatusTextAndExporting) {
    struct Case {
        const char* status;
        bool exporting;
        int32_t state;
        const char* pill;
        int32_t color;
    };
    // The match on "ready" is by prefix and case-sensitive: "ready (FL 2025)" is connected,
    // "Ready" is not. Exporting counts only once the bridge is ready, and an empty status means
    // starting.
    const Case cases[] = {
        {"ready", false, BRIDGE_CONNECTED, "Connected", COLOR_OK},
        {"ready (FL 2025)", true, BRIDGE_EXPORTING, "Busy: exporting", COLOR_WARNING},
        {"", false, BRIDGE_STARTING, "Starting", COLOR_WARNING},
        {"starting python", true, BRIDGE_STARTING, "Starting", COLOR_WARNING},
        {"loading the bridge", false, BRIDGE_STARTING, "Starting", COLOR_WARNING},
        {"not started", false, BRIDGE_NOT_READY, "Not ready", COLOR_ERROR},
        {"Ready", false, BRIDGE_NOT_READY, "Not ready", COLOR_ERROR},
        {"python unavailable: no session", true, BRIDGE_NOT_READY, "Not ready", COLOR_ERROR},
    };
    for (const Case& c : cases) {
        set_bridge_status_text(c.status);
        ui_state().exporting = c.exporting;
        EXPECT_EQ(bridge_state(), c.state) << c.status;
        Canvas& drawn = paint_recorded(900, 580);
        CanvasColor color;
        ASSERT_TRUE(drew_text(drawn, c.pill, &color)) << c.status;
        EXPECT_TRUE(same_color(color, palette(c.color))) << c.status;
    }
}

TEST_F(PaintTest, PillTooltipNamesFlStudioOnlyWhenConnected) {
    ui_state().fl_major_version = 25;
    set_bridge_status_text("ready");
    paint_recorded(900, 580);
    const HitRegion* pill = region("pill");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->tooltip, "FL Studio 2025 is ready for your assistant");
    EXPECT_FALSE(pill->clickable);
    EXPECT_EQ(pill->rect.t, 580 - 66);

    // Version 25 gave "2025" above; 0 means the version is unknown and the year is left out.
    ui_state().fl_major_version = 0;
    EXPECT_EQ(fl_studio_label(), "FL Studio");
    set_bridge_status_text("not started");
    paint_recorded(900, 580);
    // Looked up again because the second paint replaced the regions that `pill` pointed into.
    EXPECT_EQ(region("pill")->tooltip, "Open Home for details");
}

TEST_F(PaintTest, NavigationPitchIsClampedBetween30And44) {
    struct Case {
        int32_t height;
        float pitch;
    };
    // At height 430 the pitch is 40, so items are 34 high and the last starts at 76 + 240 = 316.
    // Heights 600 and 300 reach the limits of 44 and 30.
    for (Case c : {Case{600, 44}, Case{300, 30}, Case{430, 40}}) {
        paint_recorded(900, c.height);
        const HitRegion* first = region("nav:0");
        const HitRegion* last = region("nav:6");
        ASSERT_TRUE(first && last) << c.height;
        EXPECT_FLOAT_EQ(first->rect.t, 76) << c.height;
        EXPECT_FLOAT_EQ(first->rect.b - first->rect.t, c.pitch - 6) << c.height;
        EXPECT_FLOAT_EQ(last->rect.t, 76 + 6 * c.pitch) << c.height;
        EXPECT_FLOAT_EQ(first->rect.l, 12);
        EXPECT_FLOAT_EQ(first->rect.r, 184);
    }
}

TEST_F(PaintTest, CurrentPageIsHighlightedAndDrawnWithItsHeader) {
    ui_state().current_page = PAGE_RULES;
    Canvas& drawn = paint_recorded(900, 580);
    CanvasColor label;
    ASSERT_TRUE(drew_text(drawn, "Rules & Profile", &label));
    // The sidebar label is the first such text, bold and primary when current.
    EXPECT_TRUE(same_color(label, palette(COLOR_TEXT)));
    EXPECT_TRUE(drew_text(drawn, "How PlivetFL builds and mixes for you. Switch off what doesn't fit."));
    ASSERT_TRUE(drew_text(drawn, "Home", &label));
    EXPECT_TRUE(same_color(label, palette(COLOR_TEXT_SECONDARY)));
    const HitRegion* rules = region("nav:3");
    ASSERT_NE(rules, nullptr);
    bool highlighted = false;
    // The highlight shares its top edge with the item's hit region, which tells it from other
    // fills in the same colour.
    for (const CanvasOp& op : ops_of(CanvasOpKind::fill_rect))
        if (op.rect.t == rules->rect.t && same_color(op.color, palette(COLOR_ACCENT_SOFT))) highlighted = true;
    EXPECT_TRUE(highlighted);
}

TEST_F(PaintTest, PagesOutsideTheTableDrawTheConsole) {
    ui_state().current_page = 9;
    EXPECT_TRUE(drew_text(paint_recorded(900, 580), "Console"));
    ui_state().current_page = -1;
    bool console_header = false;
    // The left edge of 220 picks out the page's header; sidebar items end at 184.
    for (const CanvasOp& op : paint_recorded(900, 580).ops)
        if (op.kind == CanvasOpKind::text && op.text == "Console" && op.rect.l == 220) console_header = true;
    EXPECT_TRUE(console_header);
}

TEST_F(PaintTest, PaintReplacesTheRegionsAndClearsDirty) {
    ui_state().regions.push_back(HitRegion{"stale", {0, 0, 10, 10}, true, true, ""});
    paint_recorded(900, 580);
    EXPECT_EQ(region("stale"), nullptr);
    EXPECT_NE(region("nav:6"), nullptr);
    EXPECT_TRUE(ui_state().building.size() == ui_state().regions.size());
    EXPECT_FALSE(ui_state().dirty);
    // The timer's repaint throttle measures from this stamp, so it must come from the same clock.
    EXPECT_EQ(ui_state().last_paint_end, test_now());
}

TEST_F(PaintTest, DrawingScalesWithTheWindowScale) {
    ui_state().scale = 2;
    // 1800 by 1160 pixels at scale 2 is a view of 900 by 580 DIPs. paint_recorded opens the canvas
    // at scale 1, so the 2 checked below is set by the paint.
    Canvas& drawn = paint_recorded(1800, 1160);
    EXPECT_FLOAT_EQ(drawn.scale, 2);
    // Layout stays in DIPs: the pill sits 66 DIPs above the bottom of a 580-DIP view.
    EXPECT_FLOAT_EQ(region("pill")->rect.t, 580 - 66);
}

}  // namespace
