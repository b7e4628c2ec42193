// The Recreate page on the recording canvas, from panel fixtures in the
// bridge's formats (tests/fixtures/panels/recreate_*.txt).
#include <gtest/gtest.h>

#include "core/status_store.h"
#include "tests/unit/window_test_support.h"
#include "window/panel_reading.h"
#include "window/widget_kit.h"

namespace {

// The checks work on the recording left by the latest paint: drawn finds text, must and width_of
// find clickable regions, and dot_left_of finds a card's state colour. A test therefore calls
// paint before any of them.
struct RecreatePageTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        clear();
    }
    void TearDown() override {
        clear();
        WindowTest::TearDown();
    }
    // Runs before and after each test, so a status text left behind by one test cannot change what
    // the next one paints.
    static void clear() {
        for (const char* p : {"separators", "separators_msg", "genres"}) status_set(p, "");
    }
    // The panels and the page have to be set before paint_recorded, which draws from them. A test
    // may paint repeatedly with different widths; the helpers then see the newest recording.
    void paint(const char* fixture, int32_t width = 900, int32_t height = 900) {
        load_panels(fixture);
        ui_state().current_page = PAGE_RECREATE;
        paint_recorded(width, height);
    }
    // The text ops that draw exactly `text`.
    std::vector<CanvasOp> drawn(const std::string& text) const {
        std::vector<CanvasOp> out;
        for (const CanvasOp& op : ops_of(CanvasOpKind::text))
            if (op.text == text) out.push_back(op);
        return out;
    }
    const HitRegion& must(const std::string& action) const {
        const HitRegion* r = region(action);
        if (!r) ADD_FAILURE() << "no region " << action;
        // ADD_FAILURE lets the test run on, so the caller still needs an object to read. It is
        // static because a reference to a plain local would dangle after the return.
        static const HitRegion none;
        return r ? *r : none;
    }
    float width_of(const std::string& action) const { return must(action).rect.r - must(action).rect.l; }
    // The colour of the state dot drawn left of a card whose title is `title`.
    CanvasColor dot_left_of(const std::string& title) const {
        std::vector<CanvasOp> t = drawn(title);
        EXPECT_EQ(t.size(), 1u) << title;
        // The dot is recognised by a rect.r of exactly 5 and a rect.t 12 below the title's top,
        // give or take 0.01 for float rounding: a title at 100 needs a dot at 112. The empty check
        // guards t[0] when the title was not drawn.
        for (const CanvasOp& op : ops_of(CanvasOpKind::ellipse))
            if (!t.empty() && op.rect.r == 5 && std::abs(op.rect.t - (t[0].rect.t + 12)) < 0.01f) return op.color;
        ADD_FAILURE() << "no dot beside " << title;
        return {};
    }
};

TEST_F(RecreatePageTest, NothingInstalledShowsOnlyTheInstallPrompt) {
    paint("recreate_nothing");
    EXPECT_EQ(drawn("First, install the Stem separator").size(), 1u);
    const HitRegion& go = must("ref:gocomp");
    EXPECT_TRUE(go.enabled);
    EXPECT_FLOAT_EQ(go.rect.t, 88 + 132 - 46);
    // Asks region directly, since must would report a failure: these controls have to be left out,
    // not shown disabled.
    for (const char* a : {"ref:load", "ref:stems", "ref:opt:midi", "ref:synth", "ref:genre"})
        EXPECT_EQ(region(a), nullptr) << a;
    EXPECT_TRUE(drawn("Your tracks").empty());
}

TEST_F(RecreatePageTest, OnlyTheTranscriberEnablesOnlyItsChip) {
    paint("recreate_transcriber_only");
    EXPECT_TRUE(drawn("First, install the Stem separator").empty());
    EXPECT_TRUE(must("ref:load").enabled);
    struct Case {
        const char* action;
        bool enabled;
        const char* tooltip;
    };
    // A chip whose component is missing stays on the page, disabled, and its tooltip names what to
    // install. ref:stems is disabled as well but keeps the tooltip that explains its use. The MIDI
    // and genre chips work with the transcriber alone.
    const Case cases[] = {
        {"ref:stems", false, "Recreate from stems: choose a .zip of the song's stems, or any stem in its folder"},
        {"ref:opt:stems6", false, "Install the Stem separator in Components"},
        {"ref:opt:drums", false, "Install the Drum splitter in Components"},
        {"ref:opt:midi", true, "Click to switch on or off"},
        {"ref:synth", false, "Install the Stem separator in Components"},
        {"ref:genre", true, "Recreate uses the genre recognised in each song. Click to choose one (Genres)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(must(c.action).enabled, c.enabled) << c.action;
        EXPECT_EQ(must(c.action).tooltip, c.tooltip) << c.action;
    }
    EXPECT_EQ(drawn("Genre: Auto").size(), 1u);
    EXPECT_EQ(drawn("No tracks yet. Load an mp3 or wav to start: it takes about a minute on a good GPU.").size(), 1u);
}

// A chip that would pass the right edge starts a new row. "MIDI notes" would span 786 to 886: at
// 900 wide that passes 876, so it moves to left 220 and 40 lower, while at 1000 it stays. The
// heading follows, at 182 instead of 148.
TEST_F(RecreatePageTest, ChipsWrapBeforeTheRightEdgeAndTheListFollows) {
    struct Case {
        int32_t width;
        float midi_left, midi_top, heading_top;
    };
    // Chips start at u + 344 = 564; "MIDI notes" (100 wide) passes E = 876 at 900 DIPs.
    const Case cases[] = {{900, 220, 88 + 46, 88 + 46 + 48}, {1000, 786, 88 + 6, 88 + 60}};
    for (const Case& c : cases) {
        paint("recreate_transcriber_only", c.width);
        EXPECT_FLOAT_EQ(must("ref:opt:midi").rect.l, c.midi_left) << c.width;
        EXPECT_FLOAT_EQ(must("ref:opt:midi").rect.t, c.midi_top) << c.width;
        ASSERT_EQ(drawn("Your tracks").size(), 1u);
        EXPECT_FLOAT_EQ(drawn("Your tracks")[0].rect.t, c.heading_top) << c.width;
    }
}

// Track j2 is being recreated while j3 and j1 wait. Buttons that would start work on a waiting
// card are disabled with a reason, but removing the card or opening its folder stays possible.
TEST_F(RecreatePageTest, WhileOneTrackIsRecreatedEveryCardWaits) {
    paint("recreate_busy");
    for (const char* id : {"j3", "j1"}) {
        std::string job = id;
        for (const char* verb : {"build", "similar"}) {
            EXPECT_FALSE(must(std::string("job:") + verb + ":" + job).enabled) << verb << " " << id;
            EXPECT_EQ(must(std::string("job:") + verb + ":" + job).tooltip, "Another track is being recreated");
        }
        EXPECT_TRUE(must("job:remove:" + job).enabled) << id;
        EXPECT_TRUE(must("job:open:" + job).enabled) << id;
    }
    EXPECT_FALSE(must("job:compare:j3").enabled);
    EXPECT_EQ(must("job:compare:j3").tooltip, "Wait for the other track");
    EXPECT_FALSE(must("job:match:j3").enabled);
    // The track being recreated: Stop instead of Recreate, its Remove disabled, no compare block.
    EXPECT_TRUE(must("job:stop:j2").enabled);
    EXPECT_FALSE(must("job:remove:j2").enabled);
    for (const char* a : {"job:build:j2", "job:similar:j2", "job:compare:j2"}) EXPECT_EQ(region(a), nullptr) << a;
    EXPECT_EQ(drawn("42%").size(), 1u);
    EXPECT_EQ(drawn("Recreating Night Drive.wav in FL Studio: this takes a few minutes.").size(), 1u);
    EXPECT_EQ(drawn("Genre: Deep House").size(), 1u);
    EXPECT_EQ(must("ref:genre").tooltip, "Recreate builds in this genre. Click to choose another (Genres)");
}

// A fifth stem score and a fourth problem must not be drawn. The seven lines that remain set the
// heights below: the whole card is 128 + 26 + 7 * 18 + 46 = 326 high.
TEST_F(RecreatePageTest, ACompareShowsFourStemLinesAndThreeProblems) {
    paint("recreate_busy");
    for (const char* line : {"Drums 82 / 100", "Bass 71 / 100", "Other 64 / 100", "Piano 58 / 100"})
        EXPECT_EQ(drawn(line).size(), 1u) << line;
    EXPECT_TRUE(drawn("Vocals 40 / 100").empty());
    for (const char* p : {"· The kick is 3 dB too loud", "· The hats are late", "· The bass is too dark"})
        EXPECT_EQ(drawn(p).size(), 1u) << p;
    EXPECT_TRUE(drawn("· The mix is too quiet").empty());
    // Title row, 7 lines of 18, then the buttons 6 lower; the bottom row 48 above the card's end.
    float cy = drawn("Match with the original: 71 / 100")[0].rect.t;
    EXPECT_FLOAT_EQ(must("job:compare:j3").rect.t, cy + 26 + 7 * 18 + 6);
    // The card's top is worked back from the match title, 66 below it, so the expectations hold
    // wherever the card stands in the list.
    float card_top = cy - 66;
    // This comes to card_top + 278, while the compare button is at card_top + 66 + 158 = card_top
    // + 224, so the two rows are 54 apart.
    EXPECT_FLOAT_EQ(must("job:build:j3").rect.t, card_top + 128 + 26 + 7 * 18 + 46 - 48);
    // The next card starts 12 below.
    EXPECT_FLOAT_EQ(drawn("Night Drive.wav")[0].rect.t, card_top + 128 + 26 + 7 * 18 + 46 + 12 + 14);
}

// A failed build does not make the job a failed one. The card tells of the error in words and by
// its dot, yet still offers job:build and not job:retry, which belongs to jobs that failed or were
// cancelled themselves.
TEST_F(RecreatePageTest, AFailedBuildShowsErrorWordsAndDotWhileTheJobStaysDone) {
    paint("recreate_busy");
    std::vector<CanvasOp> words = drawn("Recreate stopped: the project could not be saved");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_TRUE(same_color(words[0].color, palette(COLOR_ERROR)));
    EXPECT_TRUE(same_color(dot_left_of("Broken.mp3"), palette(COLOR_ERROR)));
    EXPECT_TRUE(same_color(dot_left_of("Night Drive.wav"), palette(COLOR_ACCENT)));
    EXPECT_TRUE(same_color(dot_left_of("Sunrise.mp3"), palette(COLOR_OK)));
    EXPECT_EQ(region("job:retry:j1"), nullptr);
    EXPECT_NE(region("job:build:j1"), nullptr);
}

TEST_F(RecreatePageTest, EachCardStateHasItsButtons) {
    paint("recreate_states", 1100, 2000);
    struct Case {
        const char* title;
        std::vector<const char*> present;
        std::vector<const char*> absent;
        PaletteColor dot;
    };
    // Each row also lists buttons of some other state, so a card that mixes two states fails. A
    // job that only separated stems offers its folder but no build, and job:match gives way to
    // job:unmatch once a match is applied.
    const Case cases[] = {
        {"Running.mp3", {"job:cancel:run"}, {"job:build:run", "job:remove:run", "job:open:run"}, COLOR_ACCENT},
        {"Done.mp3", {"job:build:done", "job:similar:done", "job:open:done", "job:remove:done"},
         {"job:compare:done", "job:cancel:done"}, COLOR_OK},
        {"Stems only.wav", {"job:open:sep", "job:remove:sep"}, {"job:build:sep", "job:similar:sep"}, COLOR_OK},
        {"Built.mp3", {"job:compare:built", "job:match:built", "job:build:built"}, {"job:unmatch:built"}, COLOR_OK},
        {"Compare failed.mp3", {"job:compare:cfail", "job:match:cfail"}, {"job:cmpstop:cfail"}, COLOR_OK},
        {"Matched.mp3", {"job:compare:matched", "job:unmatch:matched"}, {"job:match:matched"}, COLOR_OK},
        {"Failed.mp3", {"job:retry:failed", "job:remove:failed"}, {"job:build:failed", "job:open:failed"}, COLOR_ERROR},
        {"Cancelled.mp3", {"job:retry:cancelled", "job:remove:cancelled"}, {"job:cancel:cancelled"}, COLOR_TEXT_MUTED},
    };
    for (const Case& c : cases) {
        for (const char* a : c.present) EXPECT_NE(region(a), nullptr) << c.title << ": " << a;
        for (const char* a : c.absent) EXPECT_EQ(region(a), nullptr) << c.title << ": " << a;
        EXPECT_TRUE(same_color(dot_left_of(c.title), palette(c.dot))) << c.title;
    }
    EXPECT_EQ(drawn("25%").size(), 1u);
    EXPECT_EQ(drawn("Recreate again").size(), 3u);  // the three built tracks
    EXPECT_EQ(drawn("Compare with original").size(), 2u);
    EXPECT_EQ(drawn("Compare again").size(), 1u);
    std::vector<CanvasOp> failed = drawn("Compare stopped: the recording was silent");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(same_color(failed[0].color, palette(COLOR_ERROR)));
    EXPECT_FLOAT_EQ(must("job:compare:cfail").rect.t, failed[0].rect.t + 24 + 6);
    // Failed and cancelled cards: Try again then Remove left of it, at y + 22.
    const HitRegion& retry = must("job:retry:failed");
    EXPECT_FLOAT_EQ(must("job:remove:failed").rect.r, retry.rect.l - 8);
    EXPECT_FLOAT_EQ(retry.rect.r - retry.rect.l, 110);
    EXPECT_FLOAT_EQ(width_of("job:remove:failed"), 90);
    // The separate job's folder button starts where a reference job's Recreate does.
    EXPECT_FLOAT_EQ(must("job:open:sep").rect.l, must("job:build:done").rect.l);
}

// The folder button takes what the rest of its row leaves. At the small widths the other buttons
// and gaps use 254: 384 - 254 = 130 is enough for its normal 64, 310 - 254 = 56 shrinks it to 56,
// and 290 - 254 = 36 is under the minimum of 48, so it stays at 64.
TEST_F(RecreatePageTest, NarrowCardsUseShortLabelsAndTheFolderShrinksButNeverBelow48) {
    struct Case {
        int32_t width;  // the card's inner width is width - 244 - 8 - 54
        float folder;
        const char* folder_label;
        float recreate, remove;
        bool short_compare;
    };
    const Case cases[] = {
        {1000, 120, "Open folder", 150, 90, false},  // m = 694
        {800, 96, "Folder", 118, 78, false},         // m = 494: short bottom labels
        {690, 64, "Folder", 92, 72, false},          // m = 384: the small widths, space left 130
        {616, 56, "Folder", 92, 72, true},           // m = 310: 56 left before Remove
        {596, 64, "Folder", 92, 72, true},           // m = 290: 36 left, the folder keeps its width
    };
    for (const Case& c : cases) {
        paint("recreate_states", c.width, 2400);
        EXPECT_FLOAT_EQ(width_of("job:open:done"), c.folder) << c.width;
        EXPECT_FLOAT_EQ(width_of("job:build:done"), c.recreate) << c.width;
        EXPECT_FLOAT_EQ(width_of("job:remove:done"), c.remove) << c.width;
        // The bottom row changes its labels below an inner width of 620: 1000 leaves 694 and long
        // labels, 800 leaves 494 and short ones.
        bool narrow = c.width - 306 < 620;
        // Several cards have a folder button, so only the presence of the long label is tested.
        // The std::string makes this a comparison of characters; two plain pointers would be
        // compared by address.
        EXPECT_EQ(drawn("Open folder").empty(), c.folder_label == std::string("Folder")) << c.width;
        EXPECT_EQ(drawn("Make similar").empty(), narrow) << c.width;
        EXPECT_EQ(drawn("Similar").empty(), !narrow) << c.width;
        // The compare block changes to short labels later than the bottom row: m = 384 still has
        // the long ones, m = 310 has "Undo", drawn once for the one matched track.
        EXPECT_EQ(drawn("Undo").size(), c.short_compare ? 1u : 0u) << c.width;
        EXPECT_FLOAT_EQ(width_of("job:compare:built"), c.short_compare ? 120 : 190) << c.width;
        EXPECT_FLOAT_EQ(width_of("job:match:built"), c.short_compare ? 110 : 150) << c.width;
    }
}

}  // namespace
