// Shared by the window's tests: a clean window state, a clock the test moves,
// the commands the window sends, and paints on a recording canvas.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bridge_status.h"
#include "core/status_store.h"
#include "platform/canvas.h"
#include "tests/support/test_folder.h"
#include "window/gui_extension.h"
#include "window/ui_paint.h"
#include "window/ui_state.h"

// The X display's root window (0 without a display), standing in for the host's window.
uint64_t x11_root_window_for_tests();

inline uint32_t& test_now() {
    static uint32_t now = 0;
    return now;
}

inline std::vector<std::string>& sent_commands() {
    static std::vector<std::string> lines;
    return lines;
}

inline void record_command(const char* line) { sent_commands().push_back(line); }

struct WindowTest : ::testing::Test {
    void SetUp() override {
        reset_ui_state();
        gui_values() = GuiProcessValues{};
        gui_values().command_hook = record_command;
        sent_commands().clear();
        test_now() = 100000;
        set_ui_clock_for_tests([] { return test_now(); });
        set_screen_dpi_for_tests(96);
        set_bridge_status_text("not started");
        // The log file goes to a private folder (a fresh one when a table of
        // cases calls SetUp again for each row).
        temp.reset();
        temp = std::make_unique<TestFolder>("plivetfl-window-test", TestFolder::as_tmpdir);
        ASSERT_TRUE(temp->made());
    }
    void TearDown() override {
        set_ui_clock_for_tests(nullptr);
        set_screen_dpi_for_tests(0);
        gui_values() = GuiProcessValues{};
        reset_ui_state();
        temp.reset();
    }

    // One paint of a window of that many DIPs at scale 1; the canvas keeps its calls.
    Canvas& paint_recorded(int32_t width, int32_t height) {
        canvas_open_recording(canvas, width, height, 1);
        paint_window(canvas);
        return canvas;
    }

    // The recorded calls of one kind in paint order.
    std::vector<CanvasOp> ops_of(CanvasOpKind kind) const {
        std::vector<CanvasOp> out;
        for (const CanvasOp& op : canvas.ops)
            if (op.kind == kind) out.push_back(op);
        return out;
    }

    const HitRegion* region(const std::string& action) const {
        for (const HitRegion& r : ui_state().regions)
            if (r.action == action) return &r;
        return nullptr;
    }

    Canvas canvas;
    std::unique_ptr<TestFolder> temp;
};

inline bool same_color(CanvasColor a, CanvasColor b) {
    auto near = [](float x, float y) { return x - y < 1e-4f && y - x < 1e-4f; };
    return near(a.r, b.r) && near(a.g, b.g) && near(a.b, b.b) && near(a.a, b.a);
}

// Publishes every panel of tests/fixtures/panels/<name>.txt.
inline void load_panels(const std::string& name) {
    std::filesystem::path file = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "panels" /
                                 (name + ".txt");
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::string line, panel, text;
    auto flush = [&] {
        if (!text.empty()) text.pop_back();  // rows are separated, not ended, by line feeds
        if (!panel.empty()) status_set(panel, text);
    };
    while (std::getline(in, line)) {
        if (line.starts_with("#")) continue;
        if (line.starts_with("[") && line.ends_with("]")) {
            flush();
            panel = line.substr(1, line.size() - 2);
            text.clear();
        } else {
            text += line + "\n";
        }
    }
    flush();
}
