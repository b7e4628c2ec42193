// The Console's store on real files with real modification times, its levels,
// and what its view shows and copies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "tests/unit/window_test_support.h"
#include "window/actions.h"
#include "window/console.h"
#include "window/widget_kit.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a store that looks for its logs under a folder in TMPDIR, set through
// base_override before the first poll.
struct ConsoleTest : WindowTest {
    void SetUp() override {
        WindowTest::SetUp();
        base = fs::path(std::getenv("TMPDIR")) / "PlivetFL";
        fs::create_directories(base / "separators" / "logs");
        store().base_override = base.string();
    }
    ConsoleStore& store() { return ui_state().console; }

    // A worker log last written `age` ago.
    fs::path write_log(const std::string& name, const std::string& text, std::chrono::seconds age) {
        // The time is set after the stream has closed, since writing would move it back to now.
        // That is also why append makes an old log recent again.
        fs::path p = base / "separators" / "logs" / name;
        std::ofstream(p, std::ios::binary) << text;
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
        return p;
    }
    void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::app) << text; }

    // The tailed lines without their time stamp.
    std::vector<std::string> tailed() {
        std::vector<std::string> out;
        // Lines start with a time stamp of 8 characters and a space, so the text begins at
        // position 9. The size check keeps substr from throwing on short lines, and the "sep "
        // check leaves out the program's own log lines.
        for (const ConsoleLine& l : store().lines)
            if (l.text.size() > 9 && l.text.substr(9, 4) == "sep ") out.push_back(l.text.substr(9));
        return out;
    }
    // Polls past the one-second gap between file polls.
    void poll() {
        test_now() += 1000;
        console_poll(store(), true);
    }
    fs::path base;
};

// Each line takes width + 6 bytes: "line ", the padded number and the newline. The width must not
// be smaller than the longest number, because the unsigned subtraction would wrap.
std::string numbered_lines(int from, int to, size_t width) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        std::string n = std::to_string(i);
        text += "line " + std::string(width - n.size(), '0') + n + "\n";
    }
    return text;
}

TEST_F(ConsoleTest, FirstPollTakesTheEndOfRecentLogsAndNothingOfOldOnes) {
    // 500 lines of 20 bytes, 10,000 in all: the last 4096 bytes start inside line 296.
    write_log("recent.log", numbered_lines(1, 500, 14), std::chrono::seconds(60));
    fs::path old = write_log("old.log", numbered_lines(1, 1000, 4), std::chrono::seconds(3600));
    write_log("small.log", "one\ntwo\n", std::chrono::seconds(60));
    console_poll(store(), true);
    std::vector<std::string> lines = tailed();
    std::vector<std::string> recent, small;
    for (const std::string& l : lines) {
        if (l.starts_with("sep recent: ")) recent.push_back(l.substr(12));
        if (l.starts_with("sep small: ")) small.push_back(l.substr(11));
        EXPECT_FALSE(l.starts_with("sep old: ")) << l;
    }
    ASSERT_EQ(recent.size(), 204u);
    EXPECT_EQ(recent.front(), "line 00000000000297");
    EXPECT_EQ(recent.back(), "line 00000000000500");
    EXPECT_EQ(small, (std::vector<std::string>{"one", "two"}));
    // The old log shows what it gains.
    append(old, "fresh\n");
    poll();
    EXPECT_EQ(tailed().back(), "sep old: fresh");
}

TEST_F(ConsoleTest, LaterPollsReadNewFilesWholeShrunkOnesAgainAndJoinSplitLines) {
    // This poll finds no logs, so late.log counts as new afterwards and is read from its start
    // although it is an hour old.
    console_poll(store(), true);
    fs::path log = write_log("late.log", "a\nb\n", std::chrono::seconds(3600));
    poll();
    EXPECT_EQ(tailed(), (std::vector<std::string>{"sep late: a", "sep late: b"}));
    // The file shrinks from 4 bytes to 2, below what was already read, and so is read again from
    // the start.
    std::ofstream(log, std::ios::binary) << "x\n";  // a new run rewrote it
    poll();
    EXPECT_EQ(tailed().back(), "sep late: x");
    // Without a newline the text is held back; the next poll joins it with the rest. The carriage
    // return is stripped and the blank line dropped, so the total is 4: a, b, x and the joined
    // line.
    append(log, "half of ");
    poll();
    EXPECT_EQ(tailed().back(), "sep late: x");
    append(log, "a line\r\n\r\n");
    poll();
    EXPECT_EQ(tailed().back(), "sep late: half of a line");
    EXPECT_EQ(tailed().size(), 4u);
}

TEST_F(ConsoleTest, OnePollAppendsAtMost400LinesAndSkipsTheRest) {
    console_poll(store(), true);
    write_log("many.log", numbered_lines(1, 1000, 4), std::chrono::seconds(1));
    poll();
    std::vector<std::string> lines = tailed();
    ASSERT_EQ(lines.size(), 400u);
    // The first 400 lines are kept, not the last. The next poll adds nothing, so the other 600
    // count as read.
    EXPECT_EQ(lines.back(), "sep many: line 0400");
    poll();
    EXPECT_EQ(tailed().size(), 400u);
}

TEST_F(ConsoleTest, FilePollsWaitASecondButLogLinesDoNot) {
    console_poll(store(), true);
    write_log("w.log", "one\n", std::chrono::seconds(1));
    // One millisecond short of the gap: the log line must come through while w.log stays unread.
    // One more millisecond lets the file in.
    test_now() += 999;
    log_line("console test line");
    console_poll(store(), true);
    EXPECT_TRUE(tailed().empty());
    EXPECT_TRUE(store().lines.back().text.ends_with("console test line"));
    test_now() += 1;
    console_poll(store(), true);
    EXPECT_EQ(tailed().size(), 1u);
}

// Every job writes a file called worker.log, so the lines take their label from the folder, here
// job7.
TEST_F(ConsoleTest, JobLogsAreTailedWithTheirFolderName) {
    fs::create_directories(base / "cache" / "separations" / "job7");
    console_poll(store(), true);
    std::ofstream(base / "cache" / "separations" / "job7" / "worker.log") << "step 1\n";
    poll();
    ASSERT_FALSE(store().lines.empty());
    EXPECT_EQ(store().lines.back().text.substr(9), "job job7: step 1");
}

TEST_F(ConsoleTest, StoreKeepsTheNewest5000) {
    // One line over the limit pushes out the oldest. Sequence numbers are not reassigned, so the
    // first line left is 2 and the newest 5001.
    for (int i = 0; i < 5001; ++i) console_append(store(), "x");
    EXPECT_EQ(store().lines.size(), 5000u);
    EXPECT_EQ(store().lines.front().seq, 2u);
    EXPECT_EQ(console_newest_seq(store()), 5001u);
}

TEST_F(ConsoleTest, LevelsComeFromWordsAnywhereInAnyCase) {
    struct Case {
        const char* text;
        int32_t level;
    };
    // 2 is an error, 1 a warning and 0 plain. When both kinds of word occur, as in "errors and
    // busy", the error wins.
    const Case cases[] = {
        {"12:00:00 Traceback (most recent call last)", 2}, {"ERROR in step", 2}, {"render failed", 2},
        {"an Exception", 2}, {"crashed", 2}, {"FL is busy", 1}, {"Warning: slow", 1}, {"request refused", 1},
        {"job abandoned", 1}, {"not ready yet", 1}, {"timed out", 1}, {"timeout", 1}, {"all fine", 0},
        {"errors and busy", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(console_line_level(c.text), c.level) << c.text;
}

TEST_F(ConsoleTest, ViewAndCopyFollowPauseClearFilterAndSelection) {
    UiState& s = ui_state();
    // The number in each text equals its sequence number, which makes the marks below easy to
    // follow.
    for (int i = 1; i <= 130; ++i) console_append(store(), "10:00:00 mcp line " + std::to_string(i));
    s.console_pause_mark = 120;
    paint_recorded(900, 580);
    ui_state().current_page = PAGE_CONSOLE;
    // Paints again on every call, so each check sees the state set just before it.
    auto drew = [&](const std::string& text) {
        for (const CanvasOp& op : paint_recorded(900, 580).ops)
            if (op.kind == CanvasOpKind::text && op.text == text) return true;
        return false;
    };
    EXPECT_TRUE(drew("Paused · 10 new lines"));
    EXPECT_EQ(console_visible_lines().size(), 120u);
    // Lines after the mark count as new: 130 less 120 is 10, and 130 less 129 is 1, which needs
    // the singular.
    s.console_pause_mark = 129;
    EXPECT_TRUE(drew("Paused · 1 new line"));
    s.console_pause_mark = 0;

    // Clear, then one error: the chip counts only it.
    s.console_clear_mark = console_newest_seq(store());
    console_append(store(), "10:00:01 cmd failed");
    EXPECT_TRUE(drew("Errors (1)"));
    EXPECT_EQ(console_visible_lines().size(), 1u);
    s.console_clear_mark = 0;

    // The filter ignores case, and the error line lacks "mcp", so 130 of the 131 lines remain.
    s.console_filter = "MCP";
    EXPECT_EQ(console_visible_lines().size(), 130u);
    s.console_filter = "line 12";
    EXPECT_EQ(console_visible_lines().size(), 11u);  // 12 and 120 to 129
    s.console_filter.clear();

    // Selected from the bottom up: the copy must still run from 3 to 5, with a CRLF after each
    // line.
    s.console_sel_anchor = 5;
    s.console_sel_end = 3;
    s.console_errors_only = false;
    EXPECT_EQ(console_copy_text(), "10:00:00 mcp line 3\r\n10:00:00 mcp line 4\r\n10:00:00 mcp line 5\r\n");
    // The selected lines are not errors and are hidden by this switch, so there is nothing to
    // copy.
    s.console_errors_only = true;
    EXPECT_EQ(console_copy_text(), "");
}

TEST_F(ConsoleTest, PageDrawsItsRowsTimesAndColours) {
    UiState& s = ui_state();
    s.current_page = PAGE_CONSOLE;
    s.follow_bottom["console"] = true;
    Canvas& empty = paint_recorded(900, 580);
    bool waiting = false;
    for (const CanvasOp& op : empty.ops) waiting |= op.kind == CanvasOpKind::text && op.text == "Waiting for the bridge…";
    EXPECT_TRUE(waiting);
    // The three lines cover a worker line with its own colour, a line with no time stamp, drawn
    // whole, and a warning. The stamp is drawn as a separate text, so it is looked up apart from
    // the rest.
    console_append(store(), "10:00:00 sep demucs: 50%");
    console_append(store(), "no time here");
    console_append(store(), "10:00:02 warn: slow");
    Canvas& drawn = paint_recorded(900, 580);
    struct Want {
        const char* text;
        CanvasColor colour;
    };
    const Want wants[] = {
        {"sep demucs: 50%", rgb_hex(0x8FD8CC)},
        {"10:00:00", palette(COLOR_TEXT_MUTED)},
        {"no time here", palette(COLOR_TEXT_SECONDARY)},
        {"warn: slow", palette(COLOR_WARNING)},
    };
    for (const Want& w : wants) {
        bool found = false;
        for (const CanvasOp& op : drawn.ops)
            if (op.kind == CanvasOpKind::text && op.text == w.text) found = same_color(op.color, w.colour);
        EXPECT_TRUE(found) << w.text;
    }
    const HitRegion* line = region("con:line:2");
    ASSERT_NE(line, nullptr);
    // A line has a hit region for selecting, yet it is not marked as clickable.
    EXPECT_FALSE(line->clickable);
    EXPECT_FLOAT_EQ(line->rect.b - line->rect.t, 18);
}

// Log lines are held in a ring outside the UI state, so resetting the state empties the store but
// the next poll fills it again. Nothing may be logged between the two polls, or the counts would
// differ.
TEST_F(ConsoleTest, AReopenedWindowReadsTheRingAgain) {
    log_line("ring line for reopening");
    console_poll(store(), false);
    size_t held = store().lines.size();
    ASSERT_GT(held, 0u);
    reset_ui_state();
    console_poll(ui_state().console, false);
    EXPECT_EQ(ui_state().console.lines.size(), held);
    EXPECT_TRUE(ui_state().console.lines.back().text.ends_with("ring line for reopening"));
}

}  // namespace

namespace {

TEST_F(ConsoleTest, OpenLogHandsTheLogPathToTheDesktopOpener) {
    fs::path bin = base / "bin";
    fs::create_directories(bin);
    fs::path opened = base / "opened.txt";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string old_path = std::getenv("PATH");
    // The folder goes in front so that this script is found before an installed xdg-open; PATH is
    // put back right after the action for the tests that follow.
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    dispatch_action("con:open");
    setenv("PATH", old_path.c_str(), 1);
    // The opener runs on its own: wait for what it wrote.
    std::string got;
    // Waits up to about 5 s, 500 rounds of 10 ms, and compares the whole text because an early
    // read may find the file absent or still empty.
    for (int i = 0; i < 500 && got != log_file_path(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(opened);
        got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(got, log_file_path());
    EXPECT_TRUE(sent_commands().empty());
}

}  // namespace
