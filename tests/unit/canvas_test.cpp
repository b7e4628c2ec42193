/*
 * Draws on real image canvases and on a recording canvas, then checks pixels, text sizes, PNG
 * output and error texts. The CairoCanvas fixture opens a new image at scale 2 for each test and
 * closes it afterwards, so drawing is given in DIPs and read back in pixels at twice the
 * coordinate. The recording canvas has fixed text metrics and keeps a list of operations, which
 * lets its tests expect exact numbers.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/canvas.h"

namespace {

const CanvasFont BODY{"Segoe UI", 14, 400};
const CanvasFont MONO{"Consolas", 12, 400};

// Packs a colour as 0xAARRGGBB to compare with canvas_pixel. The added 0.5 rounds to nearest: a
// channel of 0.5 gives 127.5 + 0.5 = 128, where the cast alone would cut it to 127.
uint32_t argb(CanvasColor c) {
    auto byte = [](float v) { return static_cast<uint32_t>(v * 255 + 0.5f); };
    return byte(c.a) << 24 | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

struct CairoCanvas : ::testing::Test {
    void SetUp() override {
        std::string error;
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(canvas_open_image(c, 200, 100, 2, error)) << error;
    }
    void TearDown() override { canvas_close(c); }
    Canvas c;
};

TEST_F(CairoCanvas, FillsAndClipsInDips) {
    CanvasColor bg{0, 0, 0, 1}, red{1, 0, 0, 1}, green{0, 1, 0, 1};
    canvas_clear(c, bg);
    canvas_fill_rect(c, {10, 10, 20, 20}, red, 0);
    // Rectangles are left, top, right, bottom: the clip covers DIPs 50..60, which is pixels
    // 100..120. The fill below spans 40..80, so it reaches past the clip on both sides.
    canvas_push_clip(c, {50, 0, 60, 50});
    canvas_fill_rect(c, {40, 0, 80, 50}, green, 0);
    canvas_pop_clip(c);
    // Scale 2: DIP (10..20) is pixels 20..40.
    EXPECT_EQ(canvas_pixel(c, 30, 30), argb(red));
    EXPECT_EQ(canvas_pixel(c, 19, 30), argb(bg));
    EXPECT_EQ(canvas_pixel(c, 110, 10), argb(green));
    EXPECT_EQ(canvas_pixel(c, 90, 10), argb(bg)) << "outside the clip";
    EXPECT_EQ(canvas_pixel(c, 130, 10), argb(bg)) << "outside the clip";
    // Outside the image a pixel reads as 0, which differs from the opaque black background,
    // 0xFF000000.
    EXPECT_EQ(canvas_pixel(c, 500, 10), 0u);
}

TEST_F(CairoCanvas, TextIsDrawnInsideItsBoxOnly) {
    CanvasColor bg{0, 0, 0, 1}, white{1, 1, 1, 1};
    canvas_clear(c, bg);
    // The box is 80 by 40 pixels at scale 2, and 28 wide letters cannot fit on one line of it.
    canvas_draw_text(c, "WWWWWWWWWWWWWWWWWWWWWWWWWWWW", {0, 0, 40, 20}, BODY, white, ALIGN_LEADING, false, false);
    int inside = 0, outside = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            if (canvas_pixel(c, x, y) == argb(bg)) continue;
            (x < 80 && y < 40 ? inside : outside)++;
        }
    // A low bound shows that something was drawn without depending on the exact shapes of the
    // font.
    EXPECT_GT(inside, 20);
    EXPECT_EQ(outside, 0);
}

TEST_F(CairoCanvas, MeasuresTrailingBlanksAndWrappedHeight) {
    EXPECT_GT(canvas_text_width(c, "a ", BODY), canvas_text_width(c, "a", BODY));
    EXPECT_GT(canvas_text_width(c, "abc", MONO), 0);
    float one = canvas_text_height(c, "short", BODY, 300);
    // The run of 200 letters has no blank to break at, so it must be split inside the word to fit
    // 100 DIPs.
    float many = canvas_text_height(c, std::string(200, 'x') + " words that wrap", BODY, 100);
    EXPECT_GT(one, 0);
    EXPECT_GT(many, 3 * one);
}

TEST_F(CairoCanvas, WritesPngOrSaysWhyNot) {
    std::string error;
    std::string path = ::testing::TempDir() + "canvas_test.png";
    ASSERT_TRUE(canvas_write_png(c, path, error)) << error;
    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    // A PNG file begins with the byte 0x89 and then the letters PNG, hence the offset of 1.
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    EXPECT_FALSE(canvas_write_png(c, "/nonexistent-folder/x.png", error));
    EXPECT_NE(error.find("/nonexistent-folder/x.png"), std::string::npos) << error;
}

TEST(RecordingCanvas, FixedMetrics) {
    Canvas c;
    canvas_open_recording(c, 100, 100, 1);
    struct Case {
        std::string text;
        float max_width;
        float height;
    };
    // BODY: 7 DIPs a character, 17.5 a line.
    const Case cases[] = {
        {"hello", 100, 17.5f},
        {"aaaa bbbb cccc", 70, 35},     // ten characters a line
        {std::string(25, 'x'), 70, 52.5f},
        {"a\nb", 70, 35},
    };
    // At 70 DIPs a line holds ten characters. "aaaa bbbb" takes nine, so "cccc" moves to a second
    // line: 2 * 17.5 = 35. The 25 letters split into 10, 10 and 5: 3 * 17.5 = 52.5.
    for (const Case& k : cases) EXPECT_FLOAT_EQ(canvas_text_height(c, k.text, BODY, k.max_width), k.height) << k.text;
    EXPECT_FLOAT_EQ(canvas_text_width(c, "a ", BODY), 14);
    // Two characters but five bytes in UTF-8 (2 + 3), so counting bytes would give 35.
    EXPECT_FLOAT_EQ(canvas_text_width(c, "é…", BODY), 14) << "characters, not bytes";
    canvas_fill_rect(c, {1, 2, 3, 4}, {}, 5);
    ASSERT_EQ(c.ops.size(), 1u);
    EXPECT_EQ(c.ops[0].kind, CanvasOpKind::fill_rect);
    EXPECT_FLOAT_EQ(c.ops[0].radius, 5);
    std::string error;
    EXPECT_FALSE(canvas_write_png(c, "x.png", error));
}

TEST(ImageCanvas, RefusesAnEmptySize) {
    Canvas c;
    std::string error;
    EXPECT_FALSE(canvas_open_image(c, 0, 10, 1, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
