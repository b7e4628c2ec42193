/*
 * Drives the window's timer tick with a clock the tests move by hand, and checks when it asks for
 * a repaint, which commands it sends and when a refused job opens a message box. A tick compares
 * the status texts, flags and log with what it saw before and marks the window dirty on a change.
 * It returns true when a repaint is due, but does not paint: the tests call paint_recorded, which
 * clears the mark and restarts the throttle. Commands and message boxes land in recorded lists, so
 * nothing leaves the process.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/status_store.h"
#include "platform/dialogs.h"
#include "tests/unit/window_test_support.h"

namespace {

// SetUp leaves a window that has seen its current state and was just painted, so a later true from
// tick_after comes from what the test changed or from time passing.
struct TimerTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        recorded_message_boxes().clear();
        status_set("separators_error", "");
        // Settle the first tick's change marks and the log cursor.
        ui_timer_tick();
        // Clears dirty and stamps the last paint at the present test time. Commands sent by the
        // settling tick are dropped next, so counts start from zero.
        paint_recorded(900, 580);
        sent_commands().clear();
    }
    // Moves the clock by ms and ticks.
    bool tick_after(uint32_t ms) {
        test_now() += ms;
        return ui_timer_tick();
    }
    size_t count_sent(const std::string& line) const {
        size_t n = 0;
        // The comparison adds 1 for an equal line and 0 otherwise.
        for (const std::string& l : sent_commands()) n += l == line;
        return n;
    }
};

const char* const SEPARATORS_STATUS = "{\"cmd\": \"separators\", \"quiet\": true, \"args\": {\"action\": \"status\"}}";

TEST_F(TimerTest, FirstTickSeesAChange) {
    // Throws away the marks that SetUp settled. The clock then moves 1000 ms so that the throttle
    // can't hold the repaint back.
    reset_ui_state();
    test_now() += 1000;
    EXPECT_TRUE(ui_timer_tick());
}

TEST_F(TimerTest, QuietWindowIsNotRepainted) {
    EXPECT_FALSE(tick_after(100));
    EXPECT_FALSE(tick_after(100));
}

TEST_F(TimerTest, ChangesRepaintThroughTheThrottle) {
    status_set("activity", "1\t1\tadded a channel");
    EXPECT_FALSE(tick_after(50)) << "only 50 ms after the last paint";
    // The change is kept, not lost: the next tick past 90 ms shows it.
    EXPECT_TRUE(ui_state().dirty);
    // 100 ms after the last paint. The case below shows that exactly 90 ms is already enough.
    EXPECT_TRUE(tick_after(50));

    paint_recorded(900, 580);
    set_bridge_status_text("ready");
    EXPECT_TRUE(tick_after(90));

    paint_recorded(900, 580);
    ui_state().exporting = true;  // no poll hook: the flag stays as set
    EXPECT_TRUE(tick_after(120));
}

TEST_F(TimerTest, NewLogLinesRepaintOnlyTheConsolePage) {
    log_line("window test: a line on Home");
    EXPECT_FALSE(tick_after(100));
    // Set directly, because select_page would mark the window dirty and hide what is tested. The
    // line logged on Home was consumed by the tick there, though it caused no repaint.
    ui_state().current_page = PAGE_CONSOLE;
    EXPECT_FALSE(tick_after(100)) << "that line was already read";
    log_line("window test: a line on the Console");
    EXPECT_TRUE(tick_after(100));
}

TEST_F(TimerTest, PendingTooltipRepaintsAfter600ms) {
    ui_state().hovered_action = "pill";
    ui_state().hover_time = test_now();
    EXPECT_FALSE(tick_after(500));
    // 500 + 100 reaches the 600 ms exactly, with no other change to cause the repaint.
    EXPECT_TRUE(tick_after(100));
}

TEST_F(TimerTest, SeparatorsStatusEvery1500msOnPages124) {
    struct Case {
        int32_t page;
        bool polls;
    };
    for (Case c : {Case{PAGE_RECREATE, true}, Case{PAGE_GENRES, true}, Case{PAGE_COMPONENTS, true},
                   Case{PAGE_HOME, false}, Case{PAGE_RULES, false}, Case{PAGE_ACTIVITY, false},
                   Case{PAGE_CONSOLE, false}}) {
        ui_state().current_page = c.page;
        // Restarts the interval for each page, so that time from the previous case doesn't count.
        ui_state().last_separators_request = test_now();
        sent_commands().clear();
        // 14 ticks make 1400 ms, still too early. The next one reaches 1500 ms and sends the first
        // request, and 15 more reach 3000 ms and the second.
        for (int i = 0; i < 14; ++i) tick_after(100);
        EXPECT_EQ(count_sent(SEPARATORS_STATUS), 0u) << "page " << c.page << " before 1.5 s";
        tick_after(100);
        EXPECT_EQ(count_sent(SEPARATORS_STATUS), c.polls ? 1u : 0u) << "page " << c.page;
        for (int i = 0; i < 15; ++i) tick_after(100);
        EXPECT_EQ(count_sent(SEPARATORS_STATUS), c.polls ? 2u : 0u) << "page " << c.page;
    }
}

TEST_F(TimerTest, SelectPageSendsTheRefreshesOfThatPage) {
    struct Case {
        int32_t page;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {PAGE_HOME, {}},
        {PAGE_RECREATE, {SEPARATORS_STATUS}},
        {PAGE_COMPONENTS, {SEPARATORS_STATUS}},
        {PAGE_GENRES,
         {"{\"cmd\": \"genres\", \"quiet\": true, \"args\": {\"action\": \"status\"}}",
          "{\"cmd\": \"genres\", \"quiet\": true, \"args\": {\"action\": \"detail\", \"id\": \"house \\\"x\\\"\"}}",
          SEPARATORS_STATUS}},
        {PAGE_RULES,
         {"{\"cmd\": \"rules\", \"quiet\": true, \"args\": {\"action\": \"status\"}}",
          "{\"cmd\": \"rules\", \"quiet\": true, \"args\": {\"action\": \"detail\", \"kind\": \"scope\", \"id\": \"core\"}}"}},
        {PAGE_ACTIVITY, {}},
        {9, {}},
    };
    // The quotes check that the id is escaped in the JSON: house "x" has to appear as house \"x\"
    // in the detail request.
    ui_state().genre_id = "house \"x\"";
    for (const Case& c : cases) {
        sent_commands().clear();
        // Open menus and a cleared dirty mark, so the checks below prove that select_page changes
        // them. Page 9 is outside the table, yet it is kept as given and sends nothing.
        ui_state().rules_menu_open = ui_state().genre_menu_open = true;
        ui_state().dirty = false;
        select_page(c.page);
        EXPECT_EQ(sent_commands(), c.lines) << "page " << c.page;
        EXPECT_EQ(ui_state().current_page, c.page);
        EXPECT_EQ(gui_values().remembered_page, c.page);
        EXPECT_FALSE(ui_state().rules_menu_open || ui_state().genre_menu_open);
        EXPECT_TRUE(ui_state().dirty);
    }
}

TEST_F(TimerTest, NoHookDropsCommandsSilently) {
    gui_values().command_hook = nullptr;
    select_page(PAGE_GENRES);
    EXPECT_TRUE(sent_commands().empty());
}

TEST_F(TimerTest, JobStartWatchShowsANewRefusalOnce) {
    status_set("separators_error", "17\tbuild\told refusal");
    // Arming remembers the stamp 17, so this older entry is not taken for an answer to the new
    // job.
    arm_job_start_watch();
    tick_after(100);
    EXPECT_TRUE(recorded_message_boxes().empty()) << "the text present before arming";

    // The new stamp 18 makes this entry count. The second field picks the title, and the message
    // gets a capital first letter.
    status_set("separators_error", "18\tsimilar\tanother build is running");
    tick_after(100);
    ASSERT_EQ(recorded_message_boxes().size(), 1u);
    EXPECT_EQ(recorded_message_boxes()[0].title, "Make similar didn't start");
    EXPECT_EQ(recorded_message_boxes()[0].text, "Another build is running");
    EXPECT_EQ(recorded_message_boxes()[0].icon, MessageIcon::warning);
    EXPECT_FALSE(ui_state().watch_armed);

    status_set("separators_error", "19\tbuild\tstill refused");
    tick_after(100);
    EXPECT_EQ(recorded_message_boxes().size(), 1u) << "the watch ends at its first entry";
}

TEST_F(TimerTest, JobStartWatchFormsOfThePanel) {
    struct Case {
        const char* panel;
        const char* title;
        const char* text;
    };
    // With no second tab, the rest after the stamp is the message and the title falls back to
    // Recreate. An empty message still opens a box, since the new stamp alone marks a refusal.
    const Case cases[] = {
        {"5\tbuild\tno job", "Recreate didn't start", "No job"},
        {"6\tno second tab", "Recreate didn't start", "No second tab"},
        {"7\t\t", "Recreate didn't start", ""},
    };
    for (const Case& c : cases) {
        recorded_message_boxes().clear();
        // The order matters: the panel is emptied before arming, so the stamp published afterwards
        // differs from the remembered one.
        status_set("separators_error", "");
        arm_job_start_watch();
        status_set("separators_error", c.panel);
        tick_after(100);
        ASSERT_EQ(recorded_message_boxes().size(), 1u) << c.panel;
        EXPECT_EQ(recorded_message_boxes()[0].title, c.title) << c.panel;
        EXPECT_EQ(recorded_message_boxes()[0].text, c.text) << c.panel;
    }
}

TEST_F(TimerTest, JobStartWatchEndsAfter20s) {
    arm_job_start_watch();
    tick_after(19999);
    EXPECT_TRUE(ui_state().watch_armed);
    // The watch ends at exactly 20000 ms, not one tick later, and an entry after that is ignored.
    tick_after(1);
    EXPECT_FALSE(ui_state().watch_armed);
    status_set("separators_error", "8\tbuild\ttoo late");
    tick_after(100);
    EXPECT_TRUE(recorded_message_boxes().empty());
}

TEST_F(TimerTest, JobStartWatchIsRightAcrossTheTickWrap) {
    struct Case {
        uint32_t armed_at;
        const char* name;
    };
    // A deadline that lands exactly on 0, and one past the wrap.
    for (Case c : {Case{0u - 20000u, "deadline 0"}, Case{0xFFFFF000u, "deadline past the wrap"}}) {
        recorded_message_boxes().clear();
        status_set("separators_error", "");
        test_now() = c.armed_at;
        arm_job_start_watch();
        tick_after(100);
        tick_after(9900);
        EXPECT_TRUE(ui_state().watch_armed) << c.name << ": 10 s in, the watch still runs";
        status_set("separators_error", "9\tbuild\trefused");
        tick_after(100);
        EXPECT_EQ(recorded_message_boxes().size(), 1u) << c.name;

        status_set("separators_error", "");
        // Sets the clock back and arms again, because the refusal above ended the first watch. One
        // step of 20000 ms then lands on the deadline.
        test_now() = c.armed_at;
        arm_job_start_watch();
        tick_after(20000);
        EXPECT_FALSE(ui_state().watch_armed) << c.name << ": ends at 20 s";
    }
}

TEST_F(TimerTest, ErrorStampIsTheTextBeforeTheFirstTab) {
    struct Case {
        const char* panel;
        const char* stamp;
    };
    // Without a tab the whole text is the stamp. A leading tab gives an empty stamp, the same as
    // an empty panel.
    for (Case c : {Case{"", ""}, Case{"12", "12"}, Case{"12\tbuild\tx", "12"}, Case{"\tx", ""}}) {
        status_set("separators_error", c.panel);
        EXPECT_EQ(separators_error_stamp(), c.stamp) << c.panel;
    }
}

}  // namespace
