// The 100 ms timer, page selection and the job-start watch.
#include <cctype>

#include "core/bridge_status.h"
#include "core/json_text.h"
#include "core/status_store.h"
#include "platform/dialogs.h"
#include "platform/window.h"
#include "window/bridge_commands.h"
#include "window/ui_paint.h"
#include "window/ui_state.h"

namespace {

// Counted from the end of the last paint, so a slow paint still leaves a pause before the next.
constexpr uint32_t REPAINT_THROTTLE_MS = 90;
constexpr uint32_t TOOLTIP_DELAY_MS = 600;
constexpr uint32_t SEPARATORS_REFRESH_MS = 1500;
constexpr uint32_t JOB_WATCH_MS = 20000;

bool polls_separators(int32_t page) {
    return page == PAGE_RECREATE || page == PAGE_GENRES || page == PAGE_COMPONENTS;
}

// Compares and stores in one go, so a change is reported once; a second call in the same tick
// would answer false.
bool marks_changed(UiState& s) {
    uint64_t counter = 0;
    status_get("activity", &counter);
    std::string status = bridge_status_text();
    bool changed = counter != s.last_change_counter || status != s.last_bridge_status ||
                   s.exporting != s.last_exporting;
    s.last_change_counter = counter;
    s.last_bridge_status = status;
    s.last_exporting = s.exporting;
    return changed;
}

// The panel's form: stamp, tab, action, tab, message.
void show_refused_start(const std::string& panel) {
    // The caller has already found a tab, so first is valid. "17", "similar" and "no file" joined
    // by tabs give tabs at 2 and 10, hence action "similar" and message "no file". With a single
    // tab the action is empty and everything after the tab is the message.
    size_t first = panel.find('\t');
    size_t second = panel.find('\t', first + 1);
    std::string action = second == std::string::npos ? "" : panel.substr(first + 1, second - first - 1);
    std::string message = panel.substr((second == std::string::npos ? first : second) + 1);
    if (!message.empty()) message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    const char* title = action == "similar" ? "Make similar didn't start" : "Recreate didn't start";
    message_box(ui_state().window, title, message, MessageButtons::ok, MessageIcon::warning);
}

// True when the watch fired (a box was shown).
bool check_job_start_watch(UiState& s, uint32_t now) {
    if (!s.watch_armed) return false;
    // The signed difference keeps the test right across the wrap: with a deadline of 5 and now at
    // 0xFFFFFFF0 it is -21, so the watch is still running.
    if (ticks_between(s.watch_deadline, now) >= 0) {
        s.watch_armed = false;
        return false;
    }
    std::string panel = status_get("separators_error");
    size_t tab = panel.find('\t');
    // The stamp seen at arming belongs to an older refusal, which must not be reported again.
    if (tab == std::string::npos || panel.substr(0, tab) == s.watch_stamp) return false;
    // Disarmed before the box opens, so a tick that runs while it is up can't open a second one.
    s.watch_armed = false;
    show_refused_start(panel);
    return true;
}

}  // namespace

void invalidate_window() {
    UiState& s = ui_state();
    s.dirty = true;
    window_invalidate(s.window);
}

// Gathers every reason to repaint into the dirty flag, then paints at most once per throttle
// interval. The host poll has to come first, because marks_changed compares the exporting flag
// that the poll writes.
bool ui_timer_tick() {
    UiState& s = ui_state();
    uint32_t now = ui_now();
    if (GuiProcessValues& g = gui_values(); g.poll_hook) g.poll_hook(&s.fl_major_version, &s.exporting);
    bool changed = marks_changed(s);
    // The console is polled on every page so that its store keeps filling, but new lines call for
    // a repaint only while the Console page shows.
    if (console_poll(s.console, true) && s.current_page == PAGE_CONSOLE) changed = true;
    // Nothing else may change while the pointer rests, so the tooltip needs this repaint to appear
    // once its delay is over.
    if (!s.hovered_action.empty() && !s.tooltip_shown && now - s.hover_time >= TOOLTIP_DELAY_MS) changed = true;
    if (polls_separators(s.current_page) && now - s.last_separators_request >= SEPARATORS_REFRESH_MS)
        request_separators_status();
    if (check_job_start_watch(s, now)) changed = true;
    // A change inside the throttle stays pending as the dirty flag, so that a
    // later tick still shows it.
    if (changed) s.dirty = true;
    if (!s.dirty || now - s.last_paint_end < REPAINT_THROTTLE_MS) return false;
    invalidate_window();
    return true;
}

// Switches the page at once and sends the requests for its panels; page_panels_ready waits for the
// answers. Calling it for the page already shown is allowed and simply repeats the requests. The
// page is also noted in the process values, which outlive reset_ui_state.
void select_page(int32_t page) {
    UiState& s = ui_state();
    gui_values().remembered_page = page;
    s.current_page = page;
    s.rules_menu_open = false;
    s.genre_menu_open = false;
    if (page == PAGE_RECREATE || page == PAGE_COMPONENTS) {
        request_separators_status();
    } else if (page == PAGE_GENRES) {
        send_bridge_command("genres", "\"action\": \"status\"", true);
        request_genre_detail();
        request_separators_status();
    } else if (page == PAGE_RULES) {
        // Two requests: the overall status, then the detail of the rule chosen by rules_kind and
        // rules_id.
        send_bridge_command("rules", "\"action\": \"status\"", true);
        send_bridge_command("rules",
                            "\"action\": \"detail\", \"kind\": " + json_quote(s.rules_kind) +
                                ", \"id\": " + json_quote(s.rules_id),
                            true);
    }
    invalidate_window();
}

namespace {

// The status key that must be filled before the page counts as ready; null means the page waits
// for none.
const char* page_panel(int32_t page) {
    if (page == PAGE_RECREATE || page == PAGE_COMPONENTS) return "separators";
    if (page == PAGE_GENRES) return "genres";
    if (page == PAGE_RULES) return "rules";
    return nullptr;
}

}  // namespace

bool page_panels_ready(int32_t page) {
    static uint32_t last_request = 0;
    const char* panel = page_panel(page);
    // Once binding FL's Python has failed no panel comes: the page is ready as it is.
    if (!panel || !status_get(panel).empty() || bridge_status_text().rfind("unavailable", 0) == 0) return true;
    // A request sent before the bridge was loaded found nobody: ask again.
    UiState& s = ui_state();
    uint32_t now = ui_now();
    // A page that isn't current is selected at once; otherwise the request is repeated at most
    // every 1500 ms. As select_page makes the page current, the following calls fall under that
    // limit.
    if (s.current_page != page || now - last_request >= SEPARATORS_REFRESH_MS) {
        last_request = now;
        select_page(page);
    }
    return false;
}

// The text before the first tab; without a tab it is the whole panel, so a missing panel gives an
// empty stamp.
std::string separators_error_stamp() {
    std::string panel = status_get("separators_error");
    return panel.substr(0, panel.find('\t'));
}

// Call it before sending the request: the stamp taken here is the baseline, and a refusal that
// arrived earlier would be mistaken for an old one. Arming again replaces the running watch.
void arm_job_start_watch() {
    UiState& s = ui_state();
    s.watch_stamp = separators_error_stamp();
    s.watch_deadline = ui_now() + JOB_WATCH_MS;
    s.watch_armed = true;
}
