// The window's one state record. The host's user-interface thread only: no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/canvas.h"
#include "window/console.h"

struct PlatformWindow;

constexpr int32_t PAGE_HOME = 0;
constexpr int32_t PAGE_RECREATE = 1;
constexpr int32_t PAGE_GENRES = 2;
constexpr int32_t PAGE_RULES = 3;
constexpr int32_t PAGE_COMPONENTS = 4;
constexpr int32_t PAGE_ACTIVITY = 5;
constexpr int32_t PAGE_CONSOLE = 6;

// One area registered during a paint; rect in DIPs.
struct HitRegion {
    std::string action;
    CanvasRect rect;
    bool enabled = true;
    bool clickable = true;  // takes keyboard focus; false = hover and tooltip only
    std::string tooltip;
};

struct UiState {
    PlatformWindow* window = nullptr;
    Canvas* canvas = nullptr;  // only while a paint runs

    float scale = 1;
    int32_t client_width = 0;  // pixels
    int32_t client_height = 0;

    int32_t current_page = PAGE_HOME;

    std::vector<HitRegion> regions;        // of the last paint
    std::vector<HitRegion> building;       // of the paint being drawn

    std::string hovered_action;
    std::string pressed_action;
    std::string focused_action;
    bool focus_ring_visible = false;
    bool shift_down = false;  // as the last input event saw it
    bool mouse_leave_armed = false;
    int32_t mouse_x = -1;  // client pixels
    int32_t mouse_y = -1;
    uint32_t hover_time = 0;
    bool tooltip_shown = false;

    std::map<std::string, float> scroll_offset;  // DIPs, by scroll key
    std::map<std::string, float> scroll_max;
    std::map<std::string, bool> follow_bottom;

    bool home_details_open = false;
    bool rules_menu_open = false;

    ConsoleStore console;
    std::string console_filter;
    bool console_errors_only = false;
    uint64_t console_clear_mark = 0;
    uint64_t console_pause_mark = 0;  // 0 = not paused
    uint64_t console_sel_anchor = 0;
    uint64_t console_sel_end = 0;

    bool six_stems = true;
    bool drum_split = true;
    bool transcribe = true;
    std::string synth_source = "serum";
    std::string rules_kind = "scope";
    std::string rules_id = "core";
    std::string genre_id;
    bool genre_menu_open = false;

    uint64_t last_change_counter = UINT64_MAX;  // the first tick sees a change
    std::string last_bridge_status;
    bool last_exporting = false;

    bool dirty = true;
    uint32_t last_paint_end = 0;
    uint32_t last_separators_request = 0;

    // Job-start watch. Armed is its own flag: a deadline can wrap to 0.
    std::string watch_stamp;
    bool watch_armed = false;
    uint32_t watch_deadline = 0;

    int32_t fl_major_version = 0;
    bool exporting = false;

    bool clip_active = false;
    CanvasRect clip_rect;
};

UiState& ui_state();

// What survives the window's close: the hooks, the host's size, the page to reopen.
struct GuiProcessValues {
    void (*command_hook)(const char* line) = nullptr;
    void (*poll_hook)(int32_t* fl_major_version, bool* exporting) = nullptr;
    bool embedded = false;
    int32_t host_width = 0;  // physical pixels; 0 = not set
    int32_t host_height = 0;
    int32_t remembered_page = PAGE_HOME;
};
GuiProcessValues& gui_values();
// Back to the defaults above (window close).
void reset_ui_state();

// The window's tick count (tick_count_ms unless a test set its own clock).
uint32_t ui_now();
void set_ui_clock_for_tests(uint32_t (*clock)());

// Signed difference of two tick counts: right across the 2^32 wrap.
inline int32_t ticks_between(uint32_t from, uint32_t to) { return static_cast<int32_t>(to - from); }
