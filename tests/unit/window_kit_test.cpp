/*
 * Draws single widgets into a canvas that records its operations, then checks the shapes, colours
 * and positions recorded. KitTest connects a 900 x 580 canvas at scale 1 to ui_state(), where the
 * widgets find it along with the hover, press, focus and scroll state that the tests set
 * beforehand. Drawing adds operations to canvas.ops and clickable areas to ui_state().building;
 * hit_test sees those areas once finish_paint has copied them to regions. Operations pile up until
 * a test clears them, so loops over cases clear them first. TooltipTest builds on this with a
 * hovered region and a set hover time.
 */
#include <gtest/gtest.h>

#include "tests/unit/window_test_support.h"
#include "window/widget_kit.h"

namespace {

// Widgets drawn into a recording canvas outside a full paint.
struct KitTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        canvas_open_recording(canvas, 900, 580, 1);
        // Widgets take no canvas argument and draw through this pointer, so it has to be set
        // before the first draw call.
        ui_state().canvas = &canvas;
        ui_state().client_width = 900;
        ui_state().client_height = 580;
    }
    void TearDown() override {
        // The canvas is a member of the fixture and dies with it, while ui_state() lives on;
        // clearing the pointer keeps it from dangling.
        ui_state().canvas = nullptr;
        WindowTest::TearDown();
    }
    // Makes the regions being built the last paint's, as a paint does.
    void finish_paint() { ui_state().regions = ui_state().building; }
    // Returned in drawing order, which the tests use to tell a background from what is drawn over
    // it. Rounded shapes are in here too, with their radius in the operation.
    std::vector<CanvasOp> fills() const { return ops_of(CanvasOpKind::fill_rect); }
};

// Where areas overlap, the one added last wins, even when it is disabled as "over" is. The scroll
// areas never count as a hit, so (300, 300) finds nothing although two of them cover it.
TEST_F(KitTest, LaterRegionsWinAndScrollRegionsAreSkipped) {
    add_hit_region("scroll:list", {0, 0, 500, 500}, true, "", false);
    add_hit_region("under", {0, 0, 100, 100}, true, "", true);
    add_hit_region("over", {50, 50, 150, 150}, false, "", true);
    add_hit_region("scroll:top", {0, 0, 500, 500}, true, "", false);
    finish_paint();
    struct Case {
        float x, y;
        const char* action;  // nullptr: nothing
    };
    // The left and top edges belong to a region, the right and bottom edges do not: (0, 0) hits
    // "under", but (100, 10) and (10, 100) miss it.
    const Case cases[] = {
        {60, 60, "over"},   {10, 10, "under"}, {100, 10, nullptr}, {10, 100, nullptr},
        {50, 50, "over"},   {150, 60, nullptr}, {0, 0, "under"},   {300, 300, nullptr},
    };
    for (const Case& c : cases) {
        const HitRegion* hit = hit_test(c.x, c.y);
        if (!c.action) {
            EXPECT_EQ(hit, nullptr) << c.x << "," << c.y;
            continue;
        }
        ASSERT_NE(hit, nullptr) << c.x << "," << c.y;
        EXPECT_EQ(hit->action, c.action) << c.x << "," << c.y;
    }
}

// Inside a scroll area each region is cut to the view, here 0 to 400 across and 100 to 500 down.
// What remains must measure at least 2 DIPs each way: "two" keeps 498 to 500 and stays, while
// "sliver" with 1.5 of height and "narrow" with 1 of width are dropped.
TEST_F(KitTest, ScrollClipCutsOrDropsRegions) {
    CanvasRect view{0, 100, 400, 500};
    begin_scroll_area("list", view);
    add_hit_region("half", {10, 80, 200, 140}, true, "", true);
    add_hit_region("sliver", {10, 498.5f, 200, 530}, true, "", true);
    add_hit_region("two", {10, 498, 200, 530}, true, "", true);
    add_hit_region("narrow", {399, 200, 420, 220}, true, "", true);
    end_scroll_area("list", view, 300);
    // The same rectangle as "half", added after the area has ended: its top stays at 80 where
    // "half" was cut to 100.
    add_hit_region("after", {10, 80, 200, 140}, true, "", true);
    finish_paint();
    auto find = [&](const char* a) { return region(a); };
    ASSERT_NE(find("half"), nullptr);
    EXPECT_FLOAT_EQ(find("half")->rect.t, 100);
    EXPECT_EQ(find("sliver"), nullptr) << "1.5 DIPs in view is not registered";
    ASSERT_NE(find("two"), nullptr);
    EXPECT_FLOAT_EQ(find("two")->rect.b, 500);
    EXPECT_EQ(find("narrow"), nullptr);
    ASSERT_NE(find("after"), nullptr);
    EXPECT_FLOAT_EQ(find("after")->rect.t, 80) << "end_scroll_area turns the clip off";
    EXPECT_EQ(ops_of(CanvasOpKind::push_clip).size(), 1u);
    EXPECT_EQ(ops_of(CanvasOpKind::pop_clip).size(), 1u);
}

TEST_F(KitTest, ScrollMaximumOffsetAndThumb) {
    struct Case {
        float content, offset;
        bool follow;
        float max, offset_after, thumb_top, thumb_len;  // thumb_len 0: no thumb
    };
    // The view is 400 high, so 1000 of content can scroll by 600. The thumb takes the visible
    // share, 400 * 400 / 1000 = 160, and at offset 300 of 600 it has moved half of the free 240,
    // to 100 + 120. For 100000 the share would be 1.6, so the minimum of 24 applies. Content that
    // fits, even exactly, has no thumb and its offset goes to 0.
    const Case cases[] = {
        {1000, 300, false, 600, 300, 100 + 120, 160},
        {1000, 0, false, 600, 0, 100, 160},
        {1000, 900, false, 600, 600, 100 + 240, 160},
        {1000, 0, true, 600, 600, 100 + 240, 160},
        {300, 50, false, 0, 0, 0, 0},
        {100000, 0, false, 99600, 0, 100, 24},
        {400, -5, false, 0, 0, 0, 0},
    };
    CanvasRect view{0, 100, 400, 500};
    for (const Case& c : cases) {
        canvas.ops.clear();
        ui_state().scroll_offset["k"] = c.offset;
        ui_state().follow_bottom["k"] = c.follow;
        // The start position uses the offset as it stands, even one out of range: 900 gives -800.
        // The content height is known only at end_scroll_area, so clamping to 600, or jumping to
        // the end when following, happens there and shows from the next begin on.
        EXPECT_FLOAT_EQ(begin_scroll_area("k", view), 100 - c.offset) << c.content;
        end_scroll_area("k", view, c.content);
        EXPECT_FLOAT_EQ(ui_state().scroll_max["k"], c.max) << c.content;
        EXPECT_FLOAT_EQ(ui_state().scroll_offset["k"], c.offset_after) << c.content;
        std::vector<CanvasOp> f = fills();
        if (c.thumb_len == 0) {
            EXPECT_TRUE(f.empty()) << c.content;
            continue;
        }
        ASSERT_EQ(f.size(), 1u) << c.content;
        EXPECT_FLOAT_EQ(f[0].rect.t, c.thumb_top) << c.content;
        EXPECT_FLOAT_EQ(f[0].rect.b - f[0].rect.t, c.thumb_len) << c.content;
        // The thumb is 3 wide and ends 2 before the right edge of the view at 400.
        EXPECT_FLOAT_EQ(f[0].rect.l, 395);
        EXPECT_FLOAT_EQ(f[0].rect.r, 398);
    }
}

// Every style is drawn in every state. The unknown style 7 must look like the secondary button.
TEST_F(KitTest, ButtonFillsByStyleAndState) {
    enum State { idle, hovered, pressed, disabled };
    struct Case {
        int32_t style;
        State state;
        CanvasColor fill;  // alpha 0: no fill drawn
        CanvasColor label;
    };
    CanvasColor none{0, 0, 0, 0};
    // A pressed button uses a colour at 0.8 alpha: its own for primary, the hover colour for ghost
    // and the border colour for secondary.
    CanvasColor accent_pressed = with_alpha(palette(COLOR_ACCENT), 0.8f);
    CanvasColor hover_pressed = with_alpha(palette(COLOR_HOVER), 0.8f);
    CanvasColor border_pressed = with_alpha(palette(COLOR_BORDER), 0.8f);
    const Case cases[] = {
        {BUTTON_PRIMARY, idle, palette(COLOR_ACCENT), palette(COLOR_ON_ACCENT)},
        {BUTTON_PRIMARY, hovered, palette(COLOR_ACCENT_HOVER), palette(COLOR_ON_ACCENT)},
        {BUTTON_PRIMARY, pressed, accent_pressed, palette(COLOR_ON_ACCENT)},
        {BUTTON_PRIMARY, disabled, with_alpha(palette(COLOR_ACCENT), 0.25f), with_alpha(palette(COLOR_ON_ACCENT), 0.6f)},
        {BUTTON_SECONDARY, idle, palette(COLOR_HOVER), palette(COLOR_TEXT)},
        {BUTTON_SECONDARY, hovered, rgb_hex(0x30363E), palette(COLOR_TEXT)},
        {BUTTON_SECONDARY, pressed, border_pressed, palette(COLOR_TEXT)},
        {BUTTON_SECONDARY, disabled, palette(COLOR_CARD), palette(COLOR_TEXT_MUTED)},
        {7, idle, palette(COLOR_HOVER), palette(COLOR_TEXT)},
        {BUTTON_GHOST, idle, none, palette(COLOR_TEXT_SECONDARY)},
        {BUTTON_GHOST, hovered, palette(COLOR_HOVER), palette(COLOR_TEXT_SECONDARY)},
        {BUTTON_GHOST, pressed, hover_pressed, palette(COLOR_TEXT_SECONDARY)},
        {BUTTON_GHOST, disabled, none, palette(COLOR_TEXT_MUTED)},
    };
    for (const Case& c : cases) {
        canvas.ops.clear();
        UiState& s = ui_state();
        // A pressed button is also hovered, as under a real pointer. The disabled one gets both
        // marks as well, to show that being disabled overrides them.
        s.hovered_action = (c.state == hovered || c.state == pressed || c.state == disabled) ? "b" : "";
        s.pressed_action = c.state == pressed || c.state == disabled ? "b" : "";
        draw_button("b", {10, 10, 110, 40}, "Go", c.style, c.state != disabled, "tip");
        std::vector<CanvasOp> f = fills();
        std::string name = "style " + std::to_string(c.style) + " state " + std::to_string(c.state);
        // An idle or disabled ghost button draws no background at all, so the test expects no fill
        // instead of a transparent one.
        if (c.fill.a == 0) {
            EXPECT_TRUE(f.empty()) << name;
        } else {
            ASSERT_EQ(f.size(), 1u) << name;
            EXPECT_TRUE(same_color(f[0].color, c.fill)) << name;
            EXPECT_FLOAT_EQ(f[0].radius, 6) << name;
        }
        std::vector<CanvasOp> t = ops_of(CanvasOpKind::text);
        ASSERT_EQ(t.size(), 1u) << name;
        EXPECT_TRUE(same_color(t[0].color, c.label)) << name;
        EXPECT_EQ(t[0].align, ALIGN_CENTRE);
        // Whatever is neither primary nor ghost has a border, style 7 included. It is the only
        // stroke expected here, as no focus ring is showing.
        bool secondary = c.style != BUTTON_PRIMARY && c.style != BUTTON_GHOST;
        EXPECT_EQ(ops_of(CanvasOpKind::stroke_rect).size(), secondary ? 1u : 0u) << name;
    }
    // The regions are not cleared between cases, so the last one belongs to the final case, a
    // disabled ghost button. A disabled button still registers its region and keeps its tooltip.
    ASSERT_FALSE(ui_state().building.empty());
    EXPECT_FALSE(ui_state().building.back().enabled);
    EXPECT_EQ(ui_state().building.back().tooltip, "tip");
}

TEST_F(KitTest, ToggleTrackAndKnobByState) {
    struct Case {
        bool on, enabled, hovered;
        CanvasColor track, knob;
        float knob_x;
    };
    // A 40 x 20 toggle at (100, 0): knob radius 7.
    const Case cases[] = {
        {true, true, false, palette(COLOR_ACCENT), palette(COLOR_ON_ACCENT), 140 - 3 - 7},
        {true, false, false, with_alpha(palette(COLOR_ACCENT), 0.30f), palette(COLOR_TEXT_MUTED), 140 - 3 - 7},
        {false, true, true, rgb_hex(0x3A414A), palette(COLOR_TEXT_SECONDARY), 100 + 3 + 7},
        {false, true, false, palette(COLOR_BORDER), palette(COLOR_TEXT_SECONDARY), 100 + 3 + 7},
        {false, false, false, palette(COLOR_BORDER), palette(COLOR_TEXT_MUTED), 100 + 3 + 7},
    };
    // Disabling changes the track only when the toggle is on, where the accent fades to 0.30
    // alpha; when off, just the knob turns muted.
    for (const Case& c : cases) {
        canvas.ops.clear();
        ui_state().hovered_action = c.hovered ? "t" : "";
        draw_toggle("t", {100, 0, 140, 20}, c.on, c.enabled, "");
        std::vector<CanvasOp> f = fills();
        std::vector<CanvasOp> e = ops_of(CanvasOpKind::ellipse);
        ASSERT_EQ(f.size(), 1u);
        ASSERT_EQ(e.size(), 1u);
        std::string name = std::string(c.on ? "on" : "off") + (c.enabled ? " enabled" : " disabled");
        EXPECT_TRUE(same_color(f[0].color, c.track)) << name;
        // Half the height of 20, which makes the ends of the track round.
        EXPECT_FLOAT_EQ(f[0].radius, 10) << name;
        EXPECT_TRUE(same_color(e[0].color, c.knob)) << name;
        // For an ellipse the recorded rect holds the centre x in l and the radius in r, not edges.
        // With a gap of 3 and a radius of 7 the centre is at 140 - 3 - 7 = 130 when on and at 100
        // + 3 + 7 = 110 when off.
        EXPECT_FLOAT_EQ(e[0].rect.l, c.knob_x) << name;
        EXPECT_FLOAT_EQ(e[0].rect.r, 7) << name;
    }
}

TEST_F(KitTest, ChipSelectedShowsCheckAndAccent) {
    draw_chip("c", {0, 0, 120, 28}, "Drums", true, true, "");
    std::vector<CanvasOp> f = fills();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(same_color(f[0].color, palette(COLOR_ACCENT_SOFT)));
    EXPECT_FLOAT_EQ(f[0].radius, 14);
    std::vector<CanvasOp> t = ops_of(CanvasOpKind::text);
    ASSERT_EQ(t.size(), 1u);
    // The check mark pushes the label from 12 to 24; the right end stays 10 short of the chip's
    // 120.
    EXPECT_FLOAT_EQ(t[0].rect.l, 24);
    EXPECT_FLOAT_EQ(t[0].rect.r, 110);
    EXPECT_TRUE(same_color(t[0].color, palette(COLOR_ACCENT_HOVER)));
    EXPECT_EQ(ops_of(CanvasOpKind::line).size(), 2u) << "the check mark";

    canvas.ops.clear();
    // Still passed as selected, but being disabled wins: no fill, a muted label, and the label
    // back at 12 as no room is kept for the check mark.
    draw_chip("c", {0, 0, 120, 28}, "Drums", true, false, "");
    EXPECT_TRUE(fills().empty()) << "a disabled chip is drawn unselected";
    t = ops_of(CanvasOpKind::text);
    EXPECT_FLOAT_EQ(t[0].rect.l, 12);
    EXPECT_TRUE(same_color(t[0].color, palette(COLOR_TEXT_MUTED)));
}

TEST_F(KitTest, ProgressBarClampsItsFraction) {
    struct Case {
        float fraction;
        int fills;
        float right;
    };
    // The bar runs from 100 to 200, so 0.25 ends at 125. A fraction of 1.7 is held at the full
    // 200, and 0 or less draws the track alone, without a filled part.
    for (Case c : {Case{0.25f, 2, 125}, Case{1.7f, 2, 200}, Case{0, 1, 0}, Case{-1, 1, 0}}) {
        canvas.ops.clear();
        draw_progress_bar({100, 0, 200, 8}, c.fraction);
        std::vector<CanvasOp> f = fills();
        ASSERT_EQ(f.size(), static_cast<size_t>(c.fills)) << c.fraction;
        // The track is drawn first, so the filled part is f[1].
        if (c.fills == 2) {
            EXPECT_FLOAT_EQ(f[1].rect.r, c.right) << c.fraction;
        }
    }
}

// The ring needs both the matching action and the visible flag. Primary buttons are used because
// they have no border of their own, so a recorded stroke can only be the ring.
TEST_F(KitTest, FocusRingOnlyForTheFocusedActionWhenVisible) {
    ui_state().focused_action = "b";
    draw_button("b", {10, 10, 110, 40}, "Go", BUTTON_PRIMARY, true, "");
    EXPECT_TRUE(ops_of(CanvasOpKind::stroke_rect).empty()) << "ring hidden";
    ui_state().focus_ring_visible = true;
    draw_button("other", {10, 10, 110, 40}, "Go", BUTTON_PRIMARY, true, "");
    EXPECT_TRUE(ops_of(CanvasOpKind::stroke_rect).empty());
    draw_button("b", {10, 10, 110, 40}, "Go", BUTTON_PRIMARY, true, "");
    std::vector<CanvasOp> s = ops_of(CanvasOpKind::stroke_rect);
    ASSERT_EQ(s.size(), 1u);
    // The ring lies 2 outside the button on each side: 10 - 2 = 8 at the left, 40 + 2 = 42 at the
    // bottom, and a radius of 6 + 2 = 8.
    EXPECT_FLOAT_EQ(s[0].rect.l, 8);
    EXPECT_FLOAT_EQ(s[0].rect.b, 42);
    EXPECT_FLOAT_EQ(s[0].radius, 8);
    EXPECT_TRUE(same_color(s[0].color, palette(COLOR_ACCENT_HOVER)));
}

TEST_F(KitTest, PageHeaderContentBox) {
    // The content starts at 220 and leaves 24 free at the right and the bottom: 900 - 244 = 656
    // wide and 580 - 60 - 24 = 496 high.
    ContentBox plain = draw_page_header("Home", "", 0);
    EXPECT_FLOAT_EQ(plain.x, 220);
    EXPECT_FLOAT_EQ(plain.y, 60);
    EXPECT_FLOAT_EQ(plain.w, 900 - 244);
    EXPECT_FLOAT_EQ(plain.h, 580 - 60 - 24);
    canvas.ops.clear();
    // A subtitle moves the content down from 60 to 88. The 150 is taken from the width of the
    // title, leaving 506, so that the title stays clear of that space at the right.
    ContentBox sub = draw_page_header("Activity", "What", 150);
    EXPECT_FLOAT_EQ(sub.y, 88);
    std::vector<CanvasOp> t = ops_of(CanvasOpKind::text);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_FLOAT_EQ(t[0].rect.r - t[0].rect.l, 900 - 244 - 150);
    EXPECT_FLOAT_EQ(t[1].rect.t, 52);
}

struct TooltipTest : KitTest {
    // Hovers a region with that tooltip long enough and draws the tooltip.
    CanvasRect tooltip_box(const std::string& tip, int32_t mx, int32_t my) {
        canvas.ops.clear();
        // The region covers the whole client area, so the pointer is over it wherever a case puts
        // it.
        ui_state().regions = {HitRegion{"a", {0, 0, 900, 580}, true, true, tip}};
        ui_state().hovered_action = "a";
        // Exactly the 600 ms a tooltip waits for, so it shows on the first draw.
        ui_state().hover_time = test_now() - 600;
        ui_state().mouse_x = mx;
        ui_state().mouse_y = my;
        draw_tooltip();
        std::vector<CanvasOp> f = fills();
        // A tooltip is two fills, the shadow and the box. Any other number gives an empty
        // rectangle, which matches none of the expected boxes.
        if (f.size() != 2) return {};
        return f[1].rect;  // the shadow comes first
    }
};

TEST_F(TooltipTest, PlacementAndSize) {
    // Fixed metrics: FONT_SMALL is 6 DIPs a character, 15 DIPs a line.
    struct Case {
        // The box is the text plus 20 across and 12 down: "hello" gives 5 * 6 + 20 = 50 by 15 + 12
        // = 27, placed 12 right of and 20 below the pointer. At y 560 it would end at 607, past
        // 580, so it goes 8 above the pointer. At x 880 it would end at 942, so it is moved to end
        // at 892. Sixty characters need 360, more than the 300 left inside 320, and wrap to two
        // lines: 30 + 12 = 42 high.
        const char* name;
        std::string tip;
        int32_t mx, my;
        CanvasRect box;
    };
    const Case cases[] = {
        {"below right of the pointer", "hello", 100, 100, {112, 120, 112 + 50, 120 + 27}},
        {"near the bottom: above", "hello", 100, 560, {112, 560 - 27 - 8, 162, 560 - 8}},
        {"near the right: ends 8 before", "hello", 880, 100, {900 - 50 - 8, 120, 900 - 8, 147}},
        {"wide text wraps in 320", std::string(60, 'x'), 10, 10, {22, 30, 22 + 320, 30 + 30 + 12}},
    };
    for (const Case& c : cases) {
        CanvasRect r = tooltip_box(c.tip, c.mx, c.my);
        EXPECT_FLOAT_EQ(r.l, c.box.l) << c.name;
        EXPECT_FLOAT_EQ(r.t, c.box.t) << c.name;
        EXPECT_FLOAT_EQ(r.r, c.box.r) << c.name;
        EXPECT_FLOAT_EQ(r.b, c.box.b) << c.name;
    }
    EXPECT_TRUE(ui_state().tooltip_shown);
}

TEST_F(TooltipTest, WaitsFor600msAndNeedsATooltip) {
    // Two regions share one action and the first has no tooltip. The search must go on to the
    // second instead of stopping at the first match.
    ui_state().regions = {HitRegion{"a", {0, 0, 10, 10}, true, true, ""},
                          HitRegion{"a", {0, 0, 10, 10}, true, true, "second"}};
    ui_state().hovered_action = "a";
    // One millisecond short of the wait: nothing may be drawn yet, which is also why exactly one
    // text is expected at the end.
    ui_state().hover_time = test_now() - 599;
    draw_tooltip();
    EXPECT_FALSE(ui_state().tooltip_shown);
    ui_state().hover_time = test_now() - 600;
    draw_tooltip();
    EXPECT_TRUE(ui_state().tooltip_shown) << "the first region with a tooltip";
    ASSERT_EQ(ops_of(CanvasOpKind::text).size(), 1u);
    EXPECT_EQ(ops_of(CanvasOpKind::text)[0].text, "second");
}

// An unknown name draws nothing and is no error.
TEST_F(KitTest, IconsDrawKnownNamesOnly) {
    for (const char* name : {"home", "reference", "components", "rules", "activity", "genres", "console", "check",
                             "alert", "dots"}) {
        canvas.ops.clear();
        draw_icon(name, 50, 50, palette(COLOR_TEXT));
        EXPECT_FALSE(canvas.ops.empty()) << name;
    }
    canvas.ops.clear();
    draw_icon("unknown", 50, 50, palette(COLOR_TEXT));
    EXPECT_TRUE(canvas.ops.empty());
    // Drawn at (0, 0), the recorded coordinates are the offsets from the given point. The negative
    // top shows that the icon extends above that point, which is not its top left corner.
    draw_icon("reference", 0, 0, palette(COLOR_TEXT));
    ASSERT_EQ(ops_of(CanvasOpKind::line).size(), 5u);
    EXPECT_FLOAT_EQ(ops_of(CanvasOpKind::line)[2].rect.t, -7.5f);
}

}  // namespace
