/*
 * Turns window events into changes of the shared UiState and requests a repaint, which then shows
 * the result. Mouse positions arrive in pixels and are divided by the scale before they are tested
 * against the regions of the last paint. A click takes two steps: the press remembers an enabled
 * action, and the release runs it through dispatch_action only if the pointer is still on it.
 * Keyboard focus walks the same regions, and the name "con:filter" as focused action decides
 * whether typing and pasting reach the Console filter.
 */
#include "window/input.h"

#include <algorithm>

#include "window/actions.h"
#include "window/console.h"
#include "window/text_units.h"
#include "window/ui_paint.h"
#include "window/widget_kit.h"

namespace {

constexpr float WHEEL_NOTCH_DIPS = 54;

// Regions are in DIPs: at scale 1.5, pixel 300 is tested as 200.
const HitRegion* region_under_mouse() {
    const UiState& s = ui_state();
    return hit_test(static_cast<float>(s.mouse_x) / s.scale, static_cast<float>(s.mouse_y) / s.scale);
}

std::string action_under_mouse() {
    const HitRegion* r = region_under_mouse();
    return r ? r->action : "";
}

// An open popup menu swallows a press outside its items and its button.
bool closes_menu(bool& open, const HitRegion* r, const char* prefix, const char* button) {
    // A press on the menu's own items or button passes through. True tells on_press to drop the
    // pressed action, so the release after it runs nothing.
    if (!open || (r && (r->action.starts_with(prefix) || r->action == button))) return false;
    open = false;
    return true;
}

void on_move(const InputEvent& e) {
    UiState& s = ui_state();
    s.mouse_x = e.x;
    s.mouse_y = e.y;
    s.mouse_leave_armed = true;
    set_hovered_action(action_under_mouse());
    // An open tooltip needs a repaint on every move, even when the hovered action stays the same.
    if (s.tooltip_shown) invalidate_window();
}

void on_leave() {
    UiState& s = ui_state();
    s.mouse_leave_armed = false;
    if (s.hovered_action.empty()) return;
    s.hovered_action.clear();
    s.hover_time = ui_now();
    invalidate_window();
}

void on_press(const InputEvent& e) {
    UiState& s = ui_state();
    window_take_focus(s.window);
    // Capture lets the release arrive even when the button comes up outside the window.
    window_capture_mouse(s.window, true);
    s.mouse_x = e.x;
    s.mouse_y = e.y;
    const HitRegion* r = region_under_mouse();
    s.pressed_action = r && r->enabled ? r->action : "";
    s.focus_ring_visible = false;
    // Must follow the assignment of pressed_action above, or the swallowed press would be armed
    // again.
    if (closes_menu(s.rules_menu_open, r, "menu:", "rules:menu")) s.pressed_action.clear();
    if (closes_menu(s.genre_menu_open, r, "gmenu:", "gen:menu")) s.pressed_action.clear();
    if (s.focused_action == "con:filter" && (!r || r->action != "con:filter")) s.focused_action.clear();
    invalidate_window();
}

void on_release(const InputEvent& e) {
    UiState& s = ui_state();
    window_capture_mouse(s.window, false);
    s.mouse_x = e.x;
    s.mouse_y = e.y;
    std::string taken;
    // Emptied before dispatch, so the press is over whatever the action does and cannot fire
    // twice.
    taken.swap(s.pressed_action);
    const HitRegion* r = region_under_mouse();
    if (r && r->enabled && !taken.empty() && r->action == taken) {
        s.focused_action = taken;
        // Passes the local copy rather than r->action, since r points into a list that a repaint
        // replaces.
        dispatch_action(taken);
    }
    invalidate_window();
}

void on_key(const InputEvent& e) {
    UiState& s = ui_state();
    bool filter_focused = s.focused_action == "con:filter";
    if (e.key == KEY_TAB) return cycle_focus(e.shift);
    // The filter is excepted so that Enter and Space do not run it as an action; a space still
    // arrives as text.
    if ((e.key == KEY_ENTER || e.key == KEY_SPACE) && !s.focused_action.empty() && !filter_focused)
        return dispatch_action(s.focused_action);
    if (e.key == KEY_ESCAPE) {
        s.rules_menu_open = false;
        s.genre_menu_open = false;
        if (filter_focused) s.focused_action.clear();
        return invalidate_window();
    }
    if (e.key != KEY_C) {
        if ((e.key == KEY_V && e.ctrl) || (e.key == KEY_INSERT && e.shift)) paste_into_filter();
        return;
    }
    // Ctrl+C copies the console text only on the Console page and not while the filter has focus.
    if (e.ctrl && s.current_page == PAGE_CONSOLE && !filter_focused) copy_to_clipboard(console_copy_text());
}

// Typing never splits a character: it goes in whole or not at all.
void on_text(const InputEvent& e) {
    UiState& s = ui_state();
    if (s.focused_action != "con:filter") return;
    // Code 8 is backspace; the other control codes up to 31 are ignored.
    if (e.codepoint == 8) {
        pop_last_character(s.console_filter);
    } else if (e.codepoint > 31) {
        std::string ch = utf8_of_codepoint(e.codepoint);
        // A character outside the basic plane counts 2 units, so at 79 it is refused while a
        // one-unit character still fits.
        if (utf16_units(s.console_filter) + utf16_units(ch) <= FILTER_MAX_UNITS) s.console_filter += ch;
    } else {
        return;
    }
    s.follow_bottom["console"] = true;
    invalidate_window();
}

}  // namespace

void handle_input(const InputEvent& e) {
    // Set before dispatch for every kind of event, so handlers that read the shared state see the
    // current Shift key.
    ui_state().shift_down = e.shift;
    switch (e.kind) {
        case InputKind::move: return on_move(e);
        case InputKind::leave: return on_leave();
        case InputKind::press: return on_press(e);
        case InputKind::release: return on_release(e);
        case InputKind::wheel: {
            UiState& s = ui_state();
            s.mouse_x = e.x;
            s.mouse_y = e.y;
            return scroll_wheel(e.wheel_delta);
        }
        case InputKind::key: return on_key(e);
        case InputKind::text: return on_text(e);
    }
}

WindowCursor cursor_at(int32_t x_px, int32_t y_px) {
    const UiState& s = ui_state();
    const HitRegion* r = hit_test(static_cast<float>(x_px) / s.scale, static_cast<float>(y_px) / s.scale);
    if (!r) return WindowCursor::arrow;
    if (r->action == "con:filter") return WindowCursor::ibeam;
    return r->enabled && r->clickable ? WindowCursor::hand : WindowCursor::arrow;
}

// Hover time restarts only when the action changes; moving within one region keeps it running.
void set_hovered_action(const std::string& action) {
    UiState& s = ui_state();
    if (action == s.hovered_action) return;
    s.hovered_action = action;
    s.hover_time = ui_now();
    invalidate_window();
}

// Tab order is the order of registration in the last paint. With nothing focused, or a focused
// action no longer on the page, it starts at the first candidate, or at the last when going
// backwards.
void cycle_focus(bool backwards) {
    UiState& s = ui_state();
    std::vector<const HitRegion*> candidates;
    for (const HitRegion& r : s.regions)
        if (r.enabled && r.clickable && !r.action.starts_with("scroll:")) candidates.push_back(&r);
    if (candidates.empty()) return;
    size_t n = candidates.size();
    size_t next = backwards ? n - 1 : 0;
    for (size_t k = n; k-- > 0;) {
        if (candidates[k]->action != s.focused_action) continue;
        // Adding n before subtracting keeps the unsigned index from wrapping: with 5 candidates,
        // backwards from 0 gives 4 and forwards from 4 gives 0.
        next = backwards ? (k + n - 1) % n : (k + 1) % n;
        break;
    }
    s.focused_action = candidates[next]->action;
    s.focus_ring_visible = true;
    invalidate_window();
}

void scroll_wheel(int32_t delta) {
    UiState& s = ui_state();
    float x = static_cast<float>(s.mouse_x) / s.scale, y = static_cast<float>(s.mouse_y) / s.scale;
    // Searching from the back finds the innermost area when one was registered over another.
    auto it = std::find_if(s.regions.rbegin(), s.regions.rend(), [&](const HitRegion& r) {
        return r.action.starts_with("scroll:") && x >= r.rect.l && x < r.rect.r && y >= r.rect.t && y < r.rect.b;
    });
    if (it == s.regions.rend()) return;
    // Drops the 7 characters of "scroll:", leaving the key that begin_scroll_area was given.
    std::string key = it->action.substr(7);
    float maximum = s.scroll_max[key];
    float& offset = s.scroll_offset[key];
    // One notch is 120, so a delta of 120 moves an offset of 100 to 46 and -120 moves it to 154,
    // before clamping.
    offset -= static_cast<float>(delta) / 120.0f * WHEEL_NOTCH_DIPS;
    offset = std::min(std::max(offset, 0.0f), maximum);
    // Following resumes within 1 DIP of the end and stops once the user scrolls further up.
    s.follow_bottom[key] = maximum - 1 <= offset;
    invalidate_window();
}

// A paste adds at most 80 units of whole characters, even past 80 in all.
void paste_into_filter() {
    UiState& s = ui_state();
    if (s.focused_action != "con:filter") return;
    std::string text;
    if (!clipboard_get_text(s.window, text)) return;
    s.console_filter += utf8_prefix_units(text, FILTER_MAX_UNITS);
    s.follow_bottom["console"] = true;
    invalidate_window();
}

void copy_to_clipboard(const std::string& utf8) { clipboard_set_text(ui_state().window, utf8); }
