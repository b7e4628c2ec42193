// Input: hover, press and release against the last paint's regions, the wheel,
// keyboard focus and keys, the Console filter's typing and the clipboard.
// Fed with platform-neutral events; input never draws, it only repaints.
#pragma once

#include <string>

#include "platform/window.h"

void handle_input(const InputEvent& event);
// The pointer over a client position: the I-beam on the filter, the hand on
// an enabled clickable region, else the arrow.
WindowCursor cursor_at(int32_t x_px, int32_t y_px);

void set_hovered_action(const std::string& action);
void cycle_focus(bool backwards);
void scroll_wheel(int32_t delta);
void paste_into_filter();
void copy_to_clipboard(const std::string& utf8);

// The most the filter takes from typing and from one paste, in UTF-16 units.
constexpr size_t FILTER_MAX_UNITS = 80;
