/*
 * Keeps the window's state and the longer-lived process values in separate function statics, built
 * on first use, so resetting the first leaves the second untouched.
 */
#include "window/ui_state.h"

#include "platform/timers.h"

namespace {

uint32_t (*test_clock)() = nullptr;

}  // namespace

UiState& ui_state() {
    static UiState state;
    return state;
}

GuiProcessValues& gui_values() {
    static GuiProcessValues values;
    return values;
}

void reset_ui_state() { ui_state() = UiState{}; }

uint32_t ui_now() { return test_clock ? test_clock() : tick_count_ms(); }

void set_ui_clock_for_tests(uint32_t (*clock)()) { test_clock = clock; }
