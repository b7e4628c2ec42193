// The Components page on the recording canvas, from "separators" panels in
// the bridge's row format.
#include <gtest/gtest.h>

#include "core/status_store.h"
#include "tests/unit/window_test_support.h"
#include "window/widget_kit.h"

namespace {

// Joins one panel row with tabs: the word "component", seven fields, and a last tab that leaves an
// empty ninth field. Rows of a panel are separated by line breaks.
std::string component_row(const std::string& id, const std::string& title, const std::string& state,
                          const std::string& text, const std::string& progress, const std::string& size,
                          const std::string& tech) {
    return "component\t" + id + "\t" + title + "\t" + state + "\t" + text + "\t" + progress + "\t" + size + "\t" +
           tech + "\t";
}

const std::string DEMUCS_INSTALLING =
    component_row("demucs", "Stem separator", "installing", "Installing demucs", "0.420", "about 6.2 GB", "");
const std::string DEMUCS_INSTALLED =
    component_row("demucs", "Stem separator", "installed", "Splits a song", "-1.000", "about 6.2 GB", "CPU");
const std::string DRUMSEP_NEEDS = component_row("drumsep", "Drum splitter", "not_installed", "Splits the drums",
                                                "-1.000", "about 0.5 GB", "Needs the Stem separator");
const std::string TRANSCRIBER_FAILED = component_row("transcriber", "MIDI transcriber", "failed",
                                                     "Install failed: Download failed", "-1.000", "about 0.3 GB", "");
const std::string VOCALGEN_NOT = component_row("vocalgen", "Vocal generator", "not_installed", "Sings your lyrics",
                                               "-1.000", "about 16 GB", "");

// The status store outlives a single test, so both keys are emptied before and after each one;
// otherwise a panel left by one test would show up in the next.
struct ComponentsPageTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        status_set("separators", "");
        status_set("separators_msg", "");
    }
    void TearDown() override {
        status_set("separators", "");
        status_set("separators_msg", "");
        WindowTest::TearDown();
    }
    // The page takes its rows from the status store, so the panel is stored and the page selected
    // before the paint. Pointers from region() and text_op() describe the last paint and have to
    // be fetched again after another.
    void paint(const std::string& panel) {
        status_set("separators", panel);
        ui_state().current_page = PAGE_COMPONENTS;
        paint_recorded(900, 700);
    }
    // Matches the whole drawn string, not a part of it, and returns the first such operation, or
    // null when the text was not drawn.
    const CanvasOp* text_op(const std::string& text) const {
        for (const CanvasOp& op : canvas.ops)
            if (op.kind == CanvasOpKind::text && op.text == text) return &op;
        return nullptr;
    }
};

TEST_F(ComponentsPageTest, CardsFollowEachComponentState) {
    struct Case {
        const char* what;
        std::string panel;
        std::vector<std::string> drawn;
        std::vector<std::string> actions;  // enabled regions
        std::vector<std::string> absent;   // regions not registered
    };
    // The drum splitter's Install button is in neither region list: it is registered but disabled,
    // so it would fail both checks. Its state has a test of its own below.
    const Case cases[] = {
        {"installing at 0.42", DEMUCS_INSTALLING, {"42%", "Installing demucs"}, {"comp:cancel:demucs"},
         {"comp:install:demucs", "comp:remove:demucs"}},
        {"installed", DEMUCS_INSTALLED, {"✓ Installed", "about 6.2 GB  ·  CPU"}, {"comp:remove:demucs"},
         {"comp:install:demucs", "comp:cancel:demucs"}},
        {"failed", TRANSCRIBER_FAILED, {"Try again", "Install failed: Download failed"}, {"comp:install:transcriber"},
         {"comp:cancel:transcriber"}},
        {"needs the separator", DRUMSEP_NEEDS, {"Install", "about 0.5 GB  ·  Needs the Stem separator"}, {},
         {"comp:remove:drumsep"}},
    };
    for (const Case& c : cases) {
        paint(c.panel);
        for (const std::string& t : c.drawn) EXPECT_NE(text_op(t), nullptr) << c.what << ": " << t;
        for (const std::string& a : c.actions) {
            ASSERT_NE(region(a), nullptr) << c.what << ": " << a;
            EXPECT_TRUE(region(a)->enabled) << c.what << ": " << a;
        }
        for (const std::string& a : c.absent) EXPECT_EQ(region(a), nullptr) << c.what << ": " << a;
        // The folder button does not depend on the state of a component, so it must be there for
        // every panel.
        ASSERT_NE(region("comp:folder"), nullptr) << c.what;
    }
}

TEST_F(ComponentsPageTest, InstallingShowsTheBarAndCancelAtTheirPlaces) {
    paint(DEMUCS_INSTALLING);
    const HitRegion* cancel = region("comp:cancel:demucs");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->rect.r - cancel->rect.l, 90);
    EXPECT_EQ(cancel->rect.b - cancel->rect.t, 28);
    EXPECT_EQ(cancel->tooltip, "");
    // The bar runs from the cancel button's left edge 150 DIPs to the right, 16 above it.
    bool bar = false;
    // Left, top and bottom are enough to pick out the bar, which is 6 DIPs high: from 16 to 10
    // above the button. Its width is not compared.
    for (const CanvasOp& op : ops_of(CanvasOpKind::fill_rect))
        if (op.rect.l == cancel->rect.l && op.rect.t == cancel->rect.t - 16 && op.rect.b == cancel->rect.t - 10)
            bar = true;
    EXPECT_TRUE(bar);
    const CanvasOp* pct = text_op("42%");
    ASSERT_NE(pct, nullptr);
    // The percentage is aligned to its trailing edge, so that edge stays put as the number gains
    // digits.
    EXPECT_EQ(pct->align, ALIGN_TRAILING);
    EXPECT_TRUE(same_color(pct->color, palette(COLOR_TEXT_SECONDARY)));
}

TEST_F(ComponentsPageTest, TheDrumSplitterWaitsForTheStemSeparator) {
    paint(DRUMSEP_NEEDS);
    const HitRegion* install = region("comp:install:drumsep");
    ASSERT_NE(install, nullptr);
    // The button is still drawn and registered while disabled, so that its tooltip can tell why.
    // That text is the row's tech field; an enabled button gets "Download " and the size field
    // instead.
    EXPECT_FALSE(install->enabled);
    EXPECT_EQ(install->tooltip, "Needs the Stem separator");
    EXPECT_EQ(install->rect.r - install->rect.l, 140);
    // Paints a second panel, after which the install pointer above must not be used.
    paint(VOCALGEN_NOT);
    EXPECT_EQ(region("comp:install:vocalgen")->tooltip, "Download about 16 GB");
    EXPECT_TRUE(region("comp:install:vocalgen")->enabled);
}

TEST_F(ComponentsPageTest, AFailedInstallIsRedAndTheRemoveButtonExplainsItself) {
    // The two components share one panel, so this also shows that the error colour stays with the
    // failed card and does not spread to the other.
    paint(TRANSCRIBER_FAILED + "\n" + DEMUCS_INSTALLED);
    EXPECT_TRUE(same_color(text_op("Install failed: Download failed")->color, palette(COLOR_ERROR)));
    EXPECT_TRUE(same_color(text_op("Splits a song")->color, palette(COLOR_TEXT_SECONDARY)));
    EXPECT_EQ(region("comp:remove:demucs")->tooltip, "Delete this component and its downloads");
}

TEST_F(ComponentsPageTest, CardsKeepTheirOrderAndAMissingRowLeavesNoGap) {
    // The rows come in reverse on purpose: the page has its own card order and must not follow the
    // panel's.
    paint(VOCALGEN_NOT + "\n" + DRUMSEP_NEEDS + "\n" + DEMUCS_INSTALLED);
    float demucs = region("comp:remove:demucs")->rect.t - 58;  // card top: the badge row's anchor less 28 + 30
    // An install button sits 26 below the top of its card, so taking that off gives card tops that
    // can be compared with each other.
    float drumsep = region("comp:install:drumsep")->rect.t - 26;
    float vocalgen = region("comp:install:vocalgen")->rect.t - 26;
    // Cards are 116 apart. Had the transcriber kept an empty place, the next distance would be
    // 232.
    EXPECT_EQ(drumsep - demucs, 116);
    EXPECT_EQ(vocalgen - drumsep, 116) << "no card for the missing transcriber";
    const HitRegion* folder = region("comp:folder");
    ASSERT_NE(folder, nullptr);
    // The folder row starts 4 below the last card's 116, and its region reaches 3 above the row.
    // With the last card at 300 the region's top is 300 + 116 + 4 - 3 = 417.
    EXPECT_EQ(folder->rect.t, vocalgen + 116 + 4 - 3);
    EXPECT_NE(text_op("Downloaded into your user folder, never part of the installer."), nullptr);
}

TEST_F(ComponentsPageTest, BeforeThePanelOnlyTheLoadingLineShows) {
    // An empty panel means that no list has arrived yet, which is not the same as a list without
    // components: even the folder button is left out.
    paint("");
    EXPECT_NE(text_op("Loading… (the list appears once FL Studio's Python is connected)"), nullptr);
    EXPECT_EQ(region("comp:folder"), nullptr);
    status_set("separators_msg", "Installing the Stem separator");
    paint(DEMUCS_INSTALLING);
    EXPECT_EQ(text_op("Loading… (the list appears once FL Studio's Python is connected)"), nullptr);
    const CanvasOp* msg = text_op("Installing the Stem separator");
    ASSERT_NE(msg, nullptr);
    // Adding 3 undoes the region's overhang and gives the row itself; the message stands 28 below
    // that.
    EXPECT_EQ(msg->rect.t, region("comp:folder")->rect.t + 3 + 28);
}

}  // namespace
