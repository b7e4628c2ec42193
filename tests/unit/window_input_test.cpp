// Input fed as the platform hands it over: the filter's typing limits, and the
// pointer's shape over the regions.
#include <gtest/gtest.h>

#include "tests/unit/window_test_support.h"
#include "window/input.h"
#include "window/text_units.h"

namespace {

using InputTest = WindowTest;

// Backspace, Tab and Enter come this way too, as the codepoints 8, 9 and 13.
void type(uint32_t codepoint) {
    InputEvent e;
    e.kind = InputKind::text;
    e.codepoint = codepoint;
    handle_input(e);
}

TEST_F(InputTest, FilterTypingCountsUtf16UnitsAndNeverSplitsACharacter) {
    UiState& s = ui_state();
    type('a');
    EXPECT_EQ(s.console_filter, "") << "typing goes nowhere without the filter's focus";
    s.focused_action = "con:filter";
    for (int i = 0; i < 79; ++i) type('a');
    type(0x1F3B5);  // two units: would make 81
    EXPECT_EQ(utf16_units(s.console_filter), 79u);
    // é is two bytes in UTF-8 but one UTF-16 unit, so it still fits and fills the filter to its
    // limit of 80.
    type(0xE9);
    EXPECT_EQ(utf16_units(s.console_filter), 80u);
    type('b');
    EXPECT_EQ(utf16_units(s.console_filter), 80u);
    type(8);
    EXPECT_EQ(s.console_filter, std::string(79, 'a')) << "Backspace removes the whole é";
    s.console_filter = "x\U0001F3B5";
    type(8);
    EXPECT_EQ(s.console_filter, "x");
    type(9);
    type(13);
    EXPECT_EQ(s.console_filter, "x") << "control characters are ignored";
    // The first Backspace removes the x, the second meets an empty filter and must leave it empty.
    type(8);
    type(8);
    EXPECT_EQ(s.console_filter, "");
}

// The note takes two units, so a limit of 2 on "a🎵b" would cut it in half and gives "a"; a limit
// of 3 takes it whole. A limit beyond the end returns the full text.
TEST_F(InputTest, PrefixesByUnitsKeepWholeCharacters) {
    struct Case {
        const char* text;
        size_t units;
        const char* prefix;
    };
    const Case cases[] = {
        {"abc", 2, "ab"}, {"a\U0001F3B5b", 2, "a"}, {"a\U0001F3B5b", 3, "a\U0001F3B5"}, {"é漢", 1, "é"}, {"", 5, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_prefix_units(c.text, c.units), c.prefix) << c.text;
}

// The scroll region comes last and covers all the others, yet it must not hide them. The disabled
// con:open and the line, whose second flag is off, both keep the arrow.
TEST_F(InputTest, CursorFollowsTheRegionUnderThePointer) {
    ui_state().regions = {
        {"con:filter", {0, 0, 100, 30}, true, true, ""},
        {"con:copy", {0, 40, 100, 70}, true, true, ""},
        {"con:open", {0, 80, 100, 110}, false, true, ""},
        {"con:line:3", {0, 120, 100, 140}, true, false, ""},
        {"scroll:console", {0, 0, 200, 200}, true, false, ""},
    };
    struct Case {
        int32_t x, y;
        float scale;
        WindowCursor cursor;
    };
    // The pointer comes in pixels and the regions are in DIPs: (20, 100) at scale 2 is (10, 50),
    // which lies in con:copy.
    const Case cases[] = {
        {10, 10, 1, WindowCursor::ibeam},  {10, 50, 1, WindowCursor::hand},  {10, 90, 1, WindowCursor::arrow},
        {10, 130, 1, WindowCursor::arrow}, {150, 150, 1, WindowCursor::arrow}, {20, 100, 2, WindowCursor::hand},
    };
    for (const Case& c : cases) {
        ui_state().scale = c.scale;
        EXPECT_EQ(cursor_at(c.x, c.y), c.cursor) << c.x << "," << c.y << " at " << c.scale;
    }
}

}  // namespace
