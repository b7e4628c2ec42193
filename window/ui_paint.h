// The paint pass, the 100 ms timer, page selection and the sidebar's state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/canvas.h"

constexpr int32_t BRIDGE_CONNECTED = 0;
constexpr int32_t BRIDGE_EXPORTING = 1;
constexpr int32_t BRIDGE_STARTING = 2;
constexpr int32_t BRIDGE_NOT_READY = 3;

// Draws the sidebar and the current page; the regions drawn become the ones input sees.
void paint_window(Canvas& canvas);
// Answers whether it asked for a repaint.
bool ui_timer_tick();
void select_page(int32_t page);
// True once the page has the panels the bridge publishes for it (a page that
// shows none, or a window without FL's Python, is ready as it is); until then
// it asks for them again now and then.
bool page_panels_ready(int32_t page);

int32_t bridge_state();
std::string fl_studio_label();

// Before a build or similar request: a refusal shows a box within 20 s.
void arm_job_start_watch();
std::string separators_error_stamp();

// Marks the window for a repaint.
void invalidate_window();
