// The Home, Activity, Genres and Rules & Profile pages on the recording
// canvas, from panel fixtures in the bridge's formats.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/status_store.h"
#include "tests/unit/window_test_support.h"
#include "window/home_activity.h"
#include "window/panel_reading.h"
#include "window/widget_kit.h"

namespace {

// The bridge's own golden panel, tests/fixtures/panels/<panel>.txt, published whole.
RowTable publish_golden(const std::string& panel) {
    // The path starts from this source file's own path and climbs from tests/unit to tests/ before
    // going down to the fixtures.
    std::filesystem::path file = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "panels" /
                                 (panel + ".txt");
    // Binary mode publishes the bytes unchanged. load_panels, by contrast, reads line by line,
    // skips lines starting with # and splits one file into several panels.
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A non-fatal check, since GoogleTest's ASSERT macros can't be used in a function that returns
    // a value. After a failure the caller goes on with whatever rows an empty panel gives.
    EXPECT_FALSE(text.empty()) << file;
    status_set(panel, text);
    return panel_rows(panel);
}

// The status store outlives a fixture, so a panel left filled would leak into the next test. A
// panel that a new test publishes has to be added to this list.
void clear_panels() {
    for (const char* p : {"activity", "genres", "genre_detail", "genres_msg", "rules", "rules_detail", "rules_msg"})
        status_set(p, "");
}

// Each test fills panels and ui_state(), calls paint_page, then reads back the drawn ops and the
// hit regions. Nothing is clicked: a region's action name stands for what a click would ask for.
struct PagesTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        clear_panels();
    }
    void TearDown() override {
        clear_panels();
        WindowTest::TearDown();
    }
    // Sets the page directly instead of through select_page, so no refresh commands are sent and
    // open menus stay open. Each call records afresh, so the helpers below see the latest paint
    // alone.
    Canvas& paint_page(int32_t page, int32_t width = 900, int32_t height = 580) {
        ui_state().current_page = page;
        return paint_recorded(width, height);
    }
    // The drawn text ops equal to `text`.
    std::vector<CanvasOp> texts(const std::string& text) const {
        std::vector<CanvasOp> out;
        for (const CanvasOp& op : canvas.ops)
            if (op.kind == CanvasOpKind::text && op.text == text) out.push_back(op);
        return out;
    }
    bool drew(const std::string& text) const { return !texts(text).empty(); }
    // One match in the colour is enough, because the same text may also be drawn elsewhere in
    // another colour.
    bool drew_in(const std::string& text, CanvasColor colour) const {
        for (const CanvasOp& op : texts(text))
            if (same_color(op.color, colour)) return true;
        return false;
    }
    // The Rules page's error banner, right of its list (the sidebar's pill shares its colour).
    bool drew_banner() const {
        // 220 is the left edge of the page and 246 the offset past the list, so fills starting
        // left of 466 are ignored.
        for (const CanvasOp& op : ops_of(CanvasOpKind::fill_rect))
            if (op.rect.l >= 220 + 246 && same_color(op.color, palette(COLOR_ERROR_SOFT))) return true;
        return false;
    }
    // For texts whose tail depends on the current time.
    bool drew_starting(const std::string& start) const {
        for (const CanvasOp& op : canvas.ops)
            if (op.kind == CanvasOpKind::text && op.text.starts_with(start)) return true;
        return false;
    }
};

TEST_F(PagesTest, TimeAgoRoundsAsTheHomePageSays) {
    struct Case {
        int64_t ago;
        const char* text;
    };
    // Minutes round to the nearest: 89 s is 1 min, 90 s is 2 min and 3599 s is 60 min. Hours round
    // down, so 86399 s is still 23 h. A time in the future, here -5, counts as just now.
    const Case cases[] = {
        {-5, "just now"},      {44, "just now"},     {45, "1 min ago"},     {89, "1 min ago"}, {90, "2 min ago"},
        {3599, "60 min ago"}, {3600, "1 h ago"},    {86399, "23 h ago"},   {86400, "1 d ago"}, {200000, "2 d ago"},
    };
    for (const Case& c : cases) EXPECT_EQ(time_ago(1000000 - c.ago, 1000000), c.text) << c.ago;
}

TEST_F(PagesTest, HomeShowsEachBridgeState) {
    struct Case {
        const char* status;
        bool exporting;
        const char* title;
        const char* message;
        bool reconnect;
    };
    // Exporting overrides a ready status with its own title and message. Reconnect is missing from
    // the ready state alone and comes back during an export.
    const Case cases[] = {
        {"not started", false, "PlivetFL can't reach FL Studio yet",
         "Open or reload your project in FL Studio, then press Reconnect.", true},
        {"ready", false, "Connected to FL Studio 2025", "Ready. Ask your assistant to build, mix or recreate a track.",
         false},
        {"ready", true, "FL Studio 2025 is exporting", "PlivetFL waits and changes nothing until the export is done.",
         true},
        {"starting", false, "Starting up", "PlivetFL connects as soon as FL Studio has loaded your project.", true},
    };
    for (const Case& c : cases) {
        set_bridge_status_text(c.status);
        ui_state().exporting = c.exporting;
        ui_state().fl_major_version = 25;
        // The details must be open for the row that shows the raw status text, which is checked at
        // the end of each case.
        ui_state().home_details_open = true;
        paint_page(PAGE_HOME);
        EXPECT_TRUE(drew(c.title)) << c.status;
        EXPECT_TRUE(drew(c.message)) << c.status;
        EXPECT_EQ(region("home:reconnect") != nullptr, c.reconnect) << c.status;
        EXPECT_TRUE(drew_in(c.status, palette(COLOR_TEXT_SECONDARY))) << "the Python row shows " << c.status;
    }
    // These checks read the last case's paint, where the details are still open. No activity was
    // published after SetUp cleared the panels, hence the text for an empty list.
    EXPECT_TRUE(drew("http://127.0.0.1:47800/mcp"));
    EXPECT_NE(region("home:copyurl"), nullptr);
    EXPECT_TRUE(drew("Nothing yet. Ask your assistant to do something in FL Studio."));
    ui_state().home_details_open = false;
    paint_page(PAGE_HOME);
    EXPECT_EQ(region("home:copyurl"), nullptr);
    EXPECT_NE(region("home:details"), nullptr);
}

TEST_F(PagesTest, ActivityRowsShowTheirTextStateAndTime) {
    load_panels("home_activity");
    paint_page(PAGE_ACTIVITY);
    EXPECT_TRUE(drew_in("Added Serum 2", palette(COLOR_TEXT)));
    EXPECT_TRUE(drew_in("Could not load the sample", palette(COLOR_ERROR)));
    // The short row: an empty text in the error colour and a time from field 0.
    EXPECT_TRUE(drew_in("", palette(COLOR_ERROR)));
    // The expected text is worked out against the real clock, not test_now(), which time_ago
    // doesn't read.
    EXPECT_GE(texts(time_ago(1700000200, std::time(nullptr))).size(), 1u);
    EXPECT_EQ(region("act:jump:friendly"), nullptr) << "three rows fit";
    EXPECT_NE(region("act:console"), nullptr);
    // Home's last action is the last row with its time.
    paint_page(PAGE_HOME);
    // Just the separator is matched, because the time behind it changes with the day the test
    // runs.
    EXPECT_TRUE(drew_starting("  ·  "));
}

TEST_F(PagesTest, ActivityScrolledUpOffersJumpToLatest) {
    std::string rows;
    // The rows share one time and differ in their text, so "step 39" can only be the last row.
    for (int i = 0; i < 40; ++i) rows += "1700000000\t1\tstep " + std::to_string(i) + "\n";
    status_set("activity", rows);
    ui_state().follow_bottom["friendly"] = true;
    paint_page(PAGE_ACTIVITY);
    paint_page(PAGE_ACTIVITY);
    EXPECT_TRUE(drew("step 39"));
    EXPECT_EQ(region("act:jump:friendly"), nullptr);
    // Following off and offset 0 hold the view at the first row. With 40 rows the end is then out
    // of sight, which is when the jump is offered.
    ui_state().follow_bottom["friendly"] = false;
    ui_state().scroll_offset["friendly"] = 0;
    paint_page(PAGE_ACTIVITY);
    EXPECT_NE(region("act:jump:friendly"), nullptr);
}

TEST_F(PagesTest, GenresWaitForTheirPanels) {
    paint_page(PAGE_GENRES);
    EXPECT_EQ(texts("Loading…").size(), 2u) << "the list and the detail";
    load_panels("genres_list");
    ui_state().genre_id = "house";  // the detail still shows techno
    paint_page(PAGE_GENRES);
    // The list has arrived, but a detail whose id differs from the selected genre still counts as
    // loading. This keeps one genre's data from appearing under another's name.
    EXPECT_EQ(texts("Loading…").size(), 1u);
    EXPECT_TRUE(drew("Auto (per song)"));
    EXPECT_TRUE(drew("Dance"));
    EXPECT_TRUE(drew("Hip-hop"));
    EXPECT_TRUE(drew_in("mine2.json: tempo must be a number", palette(COLOR_ERROR)));
    // The pointer leads into ui_state().regions, which the next paint replaces, so it must be used
    // before painting again.
    const HitRegion* house = region("gen:sel:house");
    ASSERT_NE(house, nullptr);
    EXPECT_EQ(house->tooltip, "House, 120-128 BPM");
    EXPECT_EQ(region("gen:sel:mine")->tooltip, "") << "no tempo, no tooltip";
}

TEST_F(PagesTest, GenreMenuItemsFollowTheOrigin) {
    load_panels("genres_list");
    struct Case {
        const char* origin;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"built-in", {"Open the genres folder"}},
        {"edited", {"Open the genres folder", "Reset to built-in"}},
        {"learned", {"Open the genres folder", "Remove this genre"}},
        {"yours", {"Open the genres folder", "Remove this genre"}},
    };
    for (const Case& c : cases) {
        // Cell 1 of the head row must equal genre_id, or the page would go on showing that it is
        // loading. Cell 4 is the origin that decides the menu.
        status_set("genre_detail", std::string("head\ttechno\tTechno\tx\t") + c.origin + "\t0\n");
        ui_state().genre_id = "techno";
        ui_state().genre_menu_open = true;
        paint_page(PAGE_GENRES);
        // Labels are collected in the same order as in the cases, so a single comparison catches
        // both missing and extra items.
        std::vector<std::string> shown;
        for (const char* label : {"Open the genres folder", "Reset to built-in", "Remove this genre"})
            if (drew(label)) shown.push_back(label);
        EXPECT_EQ(shown, c.items) << c.origin;
        // The second item, where there is one, undoes or removes something and is drawn in the
        // error colour.
        if (c.items.size() == 2) {
            EXPECT_TRUE(drew_in(c.items[1], palette(COLOR_ERROR))) << c.origin;
        }
    }
    // Auto is the empty id, and the head row's empty cell 1 matches it. genre_menu_open is not
    // reset here, so the missing menu comes from Auto itself, not from a closed flag.
    ui_state().genre_id = "";
    status_set("genre_detail", "head\t\tAuto\tRecreate uses the genre\tauto\t0\n");
    paint_page(PAGE_GENRES);
    EXPECT_FALSE(drew("Open the genres folder")) << "no menu for Auto";
    EXPECT_EQ(region("gen:edit"), nullptr);
    EXPECT_TRUE(drew("Use Auto"));
}

TEST_F(PagesTest, PatternCellsFitTheValueColumnUpTo18) {
    load_panels("genres_list");
    ui_state().genre_id = "techno";
    struct Case {
        int32_t width;
        bool shrinks;
    };
    for (Case c : {Case{660, true}, Case{1400, false}}) {
        paint_page(PAGE_GENRES, c.width, 800);
        // Cells are recognised by shape: corner radius 2 and equal width and height, within a
        // small tolerance for float layout.
        std::vector<CanvasRect> cells;
        for (const CanvasOp& op : ops_of(CanvasOpKind::fill_rect))
            if (op.radius == 2 && std::abs((op.rect.r - op.rect.l) - (op.rect.b - op.rect.t)) < 1e-3f)
                cells.push_back(op.rect);
        // Two rows of 16 steps. Stopping here on a wrong count also protects the indexing below.
        ASSERT_EQ(cells.size(), 32u) << c.width;
        // The pitch is the distance between the left edges of neighbours, so it includes the 2 DIP
        // gap that the cell itself leaves free.
        float pitch = cells[1].l - cells[0].l;
        EXPECT_NEAR(cells[0].r - cells[0].l, pitch - 2, 1e-3) << c.width;
        if (c.shrinks) {
            EXPECT_LT(pitch, 18) << c.width;
            // Sixteen cells span the value column to the usable right edge.
            const HitRegion* menu = region("gen:menu");
            ASSERT_NE(menu, nullptr);
            // At width 660 the pane ends at 220 + 416 = 636, so the cells may reach 628. The last
            // pitch includes its gap, which puts the last cell's own edge at 626.
            float pane_right = 220 + (static_cast<float>(c.width) - 244);
            EXPECT_NEAR(cells[0].l + 16 * pitch, pane_right - 8, 0.01) << c.width;
        } else {
            EXPECT_FLOAT_EQ(pitch, 18) << c.width;
        }
        int accents = 0;
        for (const CanvasOp& op : ops_of(CanvasOpKind::fill_rect))
            if (op.radius == 2 && same_color(op.color, palette(COLOR_ACCENT))) ++accents;
        // The other 24 of the 32 cells are steps without a hit and must not use the accent colour.
        EXPECT_EQ(accents, 8) << "four kicks and four open hats";
    }
}

TEST_F(PagesTest, GenreMessagesAreRedOnlyWhenSomethingFailed) {
    load_panels("genres_list");
    ui_state().genre_id = "techno";
    paint_page(PAGE_GENRES);
    EXPECT_TRUE(drew_in("Could not use: No genre 'x'", palette(COLOR_ERROR)));
    // This message is bare text with no state field beside it, and it must come out in the
    // secondary colour, unlike the failure above.
    status_set("genres_msg", "Trap is in use");
    paint_page(PAGE_GENRES);
    EXPECT_TRUE(drew_in("Trap is in use", palette(COLOR_TEXT_SECONDARY)));
    EXPECT_TRUE(drew("Techno  ·  edited"));
}

TEST_F(PagesTest, RulesShowTheCoreScopeByDefault) {
    // Neither rules_kind nor rules_id is set, so this relies on the defaults of reset_ui_state.
    // Both the list and the detail are still waiting for their panels.
    paint_page(PAGE_RULES);
    EXPECT_EQ(texts("Loading…").size(), 2u);
    load_panels("rules_core");
    paint_page(PAGE_RULES);
    EXPECT_TRUE(drew("PlivetFL rules"));
    EXPECT_TRUE(drew("Your profile"));
    EXPECT_TRUE(drew("dark"));
    EXPECT_TRUE(drew("club"));
    EXPECT_FALSE(drew("Trap")) << "a genre preset is in no section";
    for (const char* title : {"Profile", "Rules", "Saved sets"}) EXPECT_TRUE(drew(title)) << title;
    EXPECT_NE(region("rules:sel:scope:core"), nullptr);
    EXPECT_NE(region("rules:sel:set:club"), nullptr);
    EXPECT_EQ(region("rules:use"), nullptr) << "a scope has no primary button";
    // Each topic once, above its first rule.
    EXPECT_EQ(texts("Bass: facts").size(), 1u);
    EXPECT_EQ(texts("Mix checks: facts").size(), 1u);
}

TEST_F(PagesTest, ASwitchedOffRuleIsMutedAndItsToggleSwitchesItOn) {
    load_panels("rules_core");
    paint_page(PAGE_RULES);
    EXPECT_TRUE(drew_in("Bass notes 30-120 Hz, nothing under 25 Hz", palette(COLOR_TEXT)));
    EXPECT_TRUE(drew_in("Sub layer down to 30 Hz", palette(COLOR_TEXT_MUTED)));
    // The action ends in the state that a click asks for, not the present one: 1 for this rule
    // that is off, 0 for the next one that is on.
    const HitRegion* off = region("rules:toggle:core:bass.sub_layer:1");
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->tooltip, "Switch on (you changed this rule)");
    const HitRegion* on = region("rules:toggle:core:bass.register:0");
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->tooltip, "Switch off");
    EXPECT_FLOAT_EQ(on->rect.r - on->rect.l, 44);
    // An ordinary message gets the secondary colour and no banner. The profile test below covers
    // the failed one.
    EXPECT_TRUE(drew_in("Rule switched off", palette(COLOR_TEXT_SECONDARY)));
    EXPECT_FALSE(drew_banner());
}

TEST_F(PagesTest, ProfileTextRowsAndTheErrorBanner) {
    load_panels("rules_profile");
    // Kind and id select together. The profile's rows are plain text, so an empty profile shows a
    // hint where a scope would list its rules.
    ui_state().rules_kind = "profile";
    ui_state().rules_id = "active";
    paint_page(PAGE_RULES);
    EXPECT_TRUE(drew_in("Your profile is empty. Edit it to tell PlivetFL how you work: favourite plugins, colours, "
                        "levels and workflow.",
                        palette(COLOR_TEXT)));
    EXPECT_NE(region("rules:edit"), nullptr);
    EXPECT_TRUE(drew_in("Could not import: invalid rule set: rules must be a list", palette(COLOR_ERROR)));
    EXPECT_TRUE(drew_banner());
    ui_state().rules_menu_open = true;
    paint_page(PAGE_RULES);
    for (const char* a : {"menu:import", "menu:export", "menu:reset", "menu:open"}) EXPECT_NE(region(a), nullptr) << a;
    EXPECT_TRUE(drew_in("Reset to defaults", palette(COLOR_ERROR)));
}

// The pages read what the bridge's panel code writes.
TEST_F(PagesTest, TheBridgesGoldenPanelsDrawEveryRowTheyHold) {
    RowTable rules = publish_golden("rules");
    RowTable detail = publish_golden("rules_detail");
    publish_golden("rules_msg");
    // The height of 4000 DIPs gives long panels room, so the row checks don't depend on scrolling.
    paint_page(PAGE_RULES, 900, 4000);
    size_t rule_rows = 0;
    for (const PanelRow& row : detail) {
        if (row_cell(row, 0) != "rule") continue;
        ++rule_rows;
        // As in the toggle's action, this is the opposite of the rule's present state: a row with
        // "1" in cell 3 needs a region ending in ":0".
        const char* wanted = row_cell(row, 3) == "1" ? "0" : "1";
        EXPECT_NE(region("rules:toggle:core:" + row_cell(row, 1) + ":" + wanted), nullptr) << row_cell(row, 1);
        EXPECT_TRUE(drew_in(row_cell(row, 4), palette(row_cell(row, 3) == "1" ? COLOR_TEXT : COLOR_TEXT_MUTED)))
            << row_cell(row, 4);
    }
    // Without this, a panel holding no rule rows would pass the loop unchecked.
    EXPECT_GT(rule_rows, 0u);
    for (const PanelRow& row : rules) {
        // Genre presets are published among the sets but appear in no section of the list, so they
        // have no region.
        if (row_cell(row, 0) == "set" && row_cell(row, 1).starts_with("genre:")) continue;
        EXPECT_NE(region("rules:sel:" + row_cell(row, 0) + ":" + row_cell(row, 1)), nullptr) << row_cell(row, 1);
    }

    RowTable genres = publish_golden("genres");
    RowTable genre = publish_golden("genre_detail");
    publish_golden("genres_msg");
    // The id comes from the panel's own first row, so the selection matches the detail whichever
    // genre the fixture holds.
    ui_state().genre_id = row_cell(genre[0], 1);
    paint_page(PAGE_GENRES, 900, 4000);
    for (const PanelRow& row : genres) {
        if (row_cell(row, 0) != "genre") continue;
        EXPECT_NE(region("gen:sel:" + row_cell(row, 1)), nullptr) << row_cell(row, 1);
    }
    EXPECT_TRUE(drew(row_cell(genre[0], 2)));
    for (const PanelRow& row : genre) {
        if (row_cell(row, 0) != "text") continue;
        EXPECT_TRUE(drew(row_cell(row, 1))) << row_cell(row, 1);
    }
}

}  // namespace
