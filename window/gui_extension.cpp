// The gui table, the one child window, its size rules and its DPI scale.
#include "window/gui_extension.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/instance_registry.h"
#include "core/json_text.h"
#include "core/log.h"
#include "platform/window.h"
#include "window/bridge_commands.h"
#include "window/input.h"
#include "window/ui_paint.h"
#include "window/ui_state.h"

namespace {

// Implements the CLAP gui table for one embedded child window shared by the whole process. The
// host calls create, which only records whether its window type suits, and then set_parent, which
// builds the window, sizes it, starts the host-side timer and connection watch, and asks the
// bridge for its first status. Timer ticks and connection events then pump the window, and destroy
// undoes this in reverse. UiState lasts as long as the window, while gui_values carries the page
// and host size over to the next one. Snapshot functions write the painted page to image files.
constexpr float DEFAULT_WIDTH = 900;
constexpr float DEFAULT_HEIGHT = 580;
constexpr float MIN_WIDTH = 640;
constexpr float MIN_HEIGHT = 420;
constexpr uint32_t TIMER_PERIOD_MS = 100;

// Above 0 it replaces the real screen and window scale, with 96 as scale 1: 144 gives 1.5.
int32_t screen_dpi_override = 0;

// How the host drives the window: its timer and its watch on the X connection.
struct WindowDriver {
    const clap_host_t* host = nullptr;
    // The invalid id and the -1 below mean "not registered"; stop_driver relies on them to undo
    // only what start_driver achieved.
    clap_id timer_id = CLAP_INVALID_ID;
    int fd = -1;
};

WindowDriver& driver() {
    static WindowDriver d;
    return d;
}

float screen_scale() {
    return screen_dpi_override > 0 ? static_cast<float>(screen_dpi_override) / 96.0f : screen_dpi_scale();
}

// Truncates to whole pixels: 900 at a scale of 1.25 gives 1125.
int32_t scaled(float dips, float scale) { return static_cast<int32_t>(dips * scale); }

// The size the window opens with, in pixels.
void opening_size(float scale, int32_t& width, int32_t& height) {
    const GuiProcessValues& g = gui_values();
    // A size set by the host is already in pixels and is used unscaled; 0 means the host has set
    // none, and the default is scaled instead.
    width = g.host_width != 0 ? g.host_width : scaled(DEFAULT_WIDTH, scale);
    height = g.host_height != 0 ? g.host_height : scaled(DEFAULT_HEIGHT, scale);
}

void on_window_resized(int32_t width, int32_t height) {
    UiState& s = ui_state();
    s.client_width = width;
    s.client_height = height;
    invalidate_window();
}

// One tick of the window's 100 ms timer, whichever timer runs it.
void window_timer_tick() {
    PlatformWindow* w = ui_state().window;
    if (!w) return;
    window_pump(w);
    ui_timer_tick();
    // The window is looked up again instead of reusing w, so this does not depend on the pointer
    // taken before the tick.
    window_pump(ui_state().window);
}

void start_driver(const clap_plugin_t* plugin) {
    WindowDriver& d = driver();
    // Without plugin data there is no host to ask, so the window opens with neither a host timer
    // nor a connection watch.
    d.host = plugin && plugin->plugin_data ? static_cast<PluginInstance*>(plugin->plugin_data)->host : nullptr;
    if (!d.host || !d.host->get_extension) return;
    // A window with a timer of its own (SetTimer on Windows) needs none from the host.
    auto* timers = static_cast<const clap_host_timer_support_t*>(d.host->get_extension(d.host, CLAP_EXT_TIMER_SUPPORT));
    // A window with its own timer short-circuits the test, so the host is not asked to register
    // one. A failed registration resets the id, and the window stays open.
    if (!window_has_own_timer() && (!timers || !timers->register_timer(d.host, TIMER_PERIOD_MS, &d.timer_id))) {
        d.timer_id = CLAP_INVALID_ID;
        log_line("window: the host offers no timer; the window will not refresh on its own");
    }
    auto* fds = static_cast<const clap_host_posix_fd_support_t*>(d.host->get_extension(d.host, CLAP_EXT_POSIX_FD_SUPPORT));
    int fd = window_event_fd(ui_state().window);
    // The descriptor is kept only once the host has accepted it. A negative one means the window
    // has nothing to watch.
    if (fds && fd >= 0 && fds->register_fd(d.host, fd, CLAP_POSIX_FD_READ)) d.fd = fd;
}

void stop_driver() {
    WindowDriver& d = driver();
    if (d.host && d.host->get_extension) {
        auto* timers =
            static_cast<const clap_host_timer_support_t*>(d.host->get_extension(d.host, CLAP_EXT_TIMER_SUPPORT));
        if (timers && d.timer_id != CLAP_INVALID_ID) timers->unregister_timer(d.host, d.timer_id);
        auto* fds =
            static_cast<const clap_host_posix_fd_support_t*>(d.host->get_extension(d.host, CLAP_EXT_POSIX_FD_SUPPORT));
        if (fds && d.fd >= 0) fds->unregister_fd(d.host, d.fd);
    }
    // Back to defaults, so a second call finds no host and nothing to unregister.
    d = WindowDriver{};
}

bool create_plugin_window(const clap_plugin_t* plugin, uint64_t parent) {
    UiState& s = ui_state();
    // UiState was reset when the last window closed, so the page is restored from the process
    // values and both logs start out following their newest lines.
    s.current_page = gui_values().remembered_page;
    s.follow_bottom["friendly"] = true;
    s.follow_bottom["console"] = true;
    std::string error;
    const WindowCallbacks callbacks{paint_window, on_window_resized, handle_input, cursor_at, window_timer_tick,
                                    TIMER_PERIOD_MS};
    // Opened at a token 10 by 10, because the final size depends on the scale, and
    // update_dpi_scale can ask the window for its own only once it exists. The move below gives
    // the real size.
    s.window = window_create_child(parent, "PlivetFL MCP Bridge", 10, 10, callbacks, error);
    if (!s.window) {
        log_line("window: " + error);
        return false;
    }
    float scale = update_dpi_scale();
    int32_t width = 0, height = 0;
    opening_size(scale, width, height);
    window_move(s.window, 0, 0, width, height);
    invalidate_window();
    // Must come after the window exists, since its event descriptor is what the host is asked to
    // watch.
    start_driver(plugin);
    send_bridge_command("rules", "\"action\": \"status\"", true);
    send_bridge_command("genres", "\"action\": \"status\"", true);
    request_separators_status();
    select_page(s.current_page);
    return true;
}

bool api_accepted(const char* api, bool floating) {
    // Only embedding is offered: a floating request, a null name or another window system's name
    // is refused.
    return !floating && api && std::strcmp(api, window_api_name()) == 0;
}

bool gui_is_api_supported(const clap_plugin_t*, const char* api, bool floating) {
    return api_accepted(api, floating);
}

bool gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* floating) {
    if (api) *api = window_api_name();
    if (floating) *floating = false;
    return true;
}

bool gui_create(const clap_plugin_t*, const char* api, bool floating) {
    // No window is made yet, as the parent is still unknown; gui_set_parent checks this flag
    // before creating one.
    gui_values().embedded = api_accepted(api, floating);
    return gui_values().embedded;
}

void gui_destroy(const clap_plugin_t*) {
    // Cleared even when no window was ever opened, so set_parent is refused until the next
    // successful create.
    gui_values().embedded = false;
    UiState& s = ui_state();
    if (!s.window) return;
    // The timer and descriptor are unregistered while the window still exists, so the host is not
    // left watching a closed connection. The current page is saved before reset_ui_state discards
    // it.
    stop_driver();
    window_destroy(s.window);
    canvas_release_fonts();
    gui_values().remembered_page = s.current_page;
    reset_ui_state();
}

// False tells the host that its scale is not used; the scale comes from the window or the screen.
bool gui_set_scale(const clap_plugin_t*, double) { return false; }

bool gui_get_size(const clap_plugin_t*, uint32_t* width, uint32_t* height) {
    int32_t w = 0, h = 0;
    if (ui_state().window) window_client_size(ui_state().window, w, h);
    else opening_size(screen_scale(), w, h);
    if (width) *width = static_cast<uint32_t>(std::max(w, 0));
    if (height) *height = static_cast<uint32_t>(std::max(h, 0));
    return true;
}

bool gui_can_resize(const clap_plugin_t*) { return true; }

bool gui_get_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t* hints) {
    // Both directions resize freely and no aspect ratio is kept, so the trailing 1, 1 has no
    // effect.
    if (hints) *hints = {true, true, false, 1, 1};
    return true;
}

bool gui_adjust_size(const clap_plugin_t*, uint32_t* width, uint32_t* height) {
    float s = ui_state().window ? ui_state().scale : screen_scale();
    // Only a lower bound: at a scale of 1.5 a request of 800 pixels becomes 960, while larger
    // sizes pass unchanged.
    if (width) *width = std::max(*width, static_cast<uint32_t>(scaled(MIN_WIDTH, s)));
    if (height) *height = std::max(*height, static_cast<uint32_t>(scaled(MIN_HEIGHT, s)));
    return true;
}

bool gui_set_size(const clap_plugin_t*, uint32_t width, uint32_t height) {
    GuiProcessValues& g = gui_values();
    // Stored even without a window, so a size set before set_parent becomes the opening size.
    // gui_destroy leaves it alone, and the next window opens equally large.
    g.host_width = static_cast<int32_t>(width);
    g.host_height = static_cast<int32_t>(height);
    if (PlatformWindow* w = ui_state().window) {
        window_move(w, 0, 0, g.host_width, g.host_height);
        invalidate_window();
    }
    return true;
}

bool gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* parent) {
    if (!gui_values().embedded || !parent) return false;
    UiState& s = ui_state();
    // The union read at its pointer width: an X window id, or an HWND (where
    // the x11 member, an unsigned long, has only 32 bits).
    const uint64_t native = reinterpret_cast<uintptr_t>(parent->ptr);
    // A repeated call moves the existing window to the new parent and so keeps its state; only the
    // first call builds one.
    if (s.window) window_reparent(s.window, native);
    else if (!create_plugin_window(plugin, native)) return false;
    // The new parent may sit on a screen with another scale, so it is read again before
    // repainting.
    update_dpi_scale();
    invalidate_window();
    return s.window != nullptr;
}

bool gui_set_transient(const clap_plugin_t*, const clap_window_t*) { return false; }
void gui_suggest_title(const clap_plugin_t*, const char*) {}

bool gui_show_or_hide(bool visible) {
    PlatformWindow* w = ui_state().window;
    if (w) window_show(w, visible);
    return w != nullptr;
}

bool gui_show(const clap_plugin_t*) { return gui_show_or_hide(true); }
bool gui_hide(const clap_plugin_t*) { return gui_show_or_hide(false); }

const clap_plugin_gui_t GUI = {
    gui_is_api_supported, gui_get_preferred_api, gui_create,       gui_destroy,     gui_set_scale,
    gui_get_size,         gui_can_resize,        gui_get_resize_hints, gui_adjust_size, gui_set_size,
    gui_set_parent,       gui_set_transient,     gui_suggest_title, gui_show,        gui_hide,
};

void on_timer(const clap_plugin_t*, clap_id timer_id) {
    // Ignores timers other than the one registered for this window.
    if (timer_id == driver().timer_id) window_timer_tick();
}

void on_fd(const clap_plugin_t*, int, clap_posix_fd_flags_t) { window_pump(ui_state().window); }

bool snapshot_offscreen(const char* path, std::string& error) {
    // Without a window the page is painted into an image of the opening size, through the same
    // paint_window as on screen.
    float scale = update_dpi_scale();
    int32_t width = 0, height = 0;
    opening_size(scale, width, height);
    Canvas canvas;
    if (!canvas_open_image(canvas, width, height, scale, error)) return false;
    paint_window(canvas);
    bool ok = canvas_write_png(canvas, path, error);
    canvas_close(canvas);
    return ok;
}

bool write_snapshot(const clap_plugin_t*, int32_t page, const char* path) {
    if (!path) return false;
    // The page stays selected after the snapshot; the previous one is not restored.
    select_page(page);
    std::string error;
    PlatformWindow* w = ui_state().window;
    bool ok = false;
    if (w) {
        // Pending window events are handled before the capture, so that it does not show an
        // outdated state.
        window_pump(w);
        ok = window_capture_png(w, path, error);
    } else {
        ok = snapshot_offscreen(path, error);
    }
    if (!ok) log_line("window: snapshot: " + error);
    return ok;
}

std::string regions_json() {
    const UiState& s = ui_state();
    // Converts layout units to the pixels of the image, rounding to the nearest: 10.5 at a scale
    // of 1.25 is 13.125 and becomes 13.
    auto px = [&](float dips) { return std::to_string(static_cast<int32_t>(dips * s.scale + 0.5f)); };
    std::string out = "{\"page\": " + std::to_string(s.current_page) + ", \"scale\": " + std::to_string(s.scale) +
                      ", \"focused\": " + json_quote(s.focused_action) + ", \"filter\": " +
                      json_quote(s.console_filter) + ", \"regions\": [";
    for (size_t i = 0; i < s.regions.size(); ++i) {
        const HitRegion& r = s.regions[i];
        out += std::string(i ? ", " : "") + "{\"action\": " + json_quote(r.action) + ", \"rect\": [" + px(r.rect.l) +
               ", " + px(r.rect.t) + ", " + px(r.rect.r) + ", " + px(r.rect.b) + "], \"enabled\": " +
               (r.enabled ? "true" : "false") + ", \"clickable\": " + (r.clickable ? "true" : "false") +
               ", \"tooltip\": " + json_quote(r.tooltip) + "}";
    }
    return out + "]}";
}

// The regions file is written last and whole, so a reader that sees it sees both.
bool write_dump(const clap_plugin_t*, const char* png_path, const char* regions_path) {
    PlatformWindow* w = ui_state().window;
    if (!w || !png_path || !regions_path) return false;
    window_pump(w);
    std::string error;
    if (!window_capture_png(w, png_path, error)) {
        log_line("window: dump: " + error);
        return false;
    }
    // Written under a temporary name and renamed at the end, so a reader never finds a
    // half-written regions file.
    std::string tmp = std::string(regions_path) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    std::string text = regions_json();
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the test so that the file is closed even after a short write. Its own
    // result counts as well, because buffered data may fail to reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), regions_path) == 0;
}

const clap_plugin_timer_support_t TIMER_SUPPORT = {on_timer};
const clap_plugin_posix_fd_support_t FD_SUPPORT = {on_fd};
bool snapshot_page_ready(const clap_plugin_t*, int32_t page) { return page_panels_ready(page); }

const plivetfl_window_snapshot_t SNAPSHOT = {write_snapshot, write_dump, snapshot_page_ready};

}  // namespace

// The hooks are kept in the process-wide values, so a later call replaces them for all instances.
const clap_plugin_gui_t* install_gui_hooks(GuiCommandHook command_hook, GuiPollHook poll_hook) {
    gui_values().command_hook = command_hook;
    gui_values().poll_hook = poll_hook;
    return &GUI;
}

void close_window_of_host(const clap_host_t* host) {
    // The window belongs to the instance whose host started the driver; when another instance goes
    // away it stays open. The host must still be callable here, because gui_destroy unregisters
    // the timer and descriptor through it.
    if (!host || !ui_state().window || driver().host != host) return;
    log_line("window: closed with its instance (the host destroyed the instance first)");
    gui_destroy(nullptr);
}

// The returned tables are constants with static lifetime, so the caller must not free them.
// Unknown ids and null give null.
const void* window_extension(const char* id) {
    if (!id) return nullptr;
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &TIMER_SUPPORT;
    if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &FD_SUPPORT;
    if (std::strcmp(id, PLIVETFL_EXT_WINDOW_SNAPSHOT) == 0) return &SNAPSHOT;
    return nullptr;
}

float update_dpi_scale() {
    UiState& s = ui_state();
    float scale = screen_scale();
    // The test override comes first, then the window's own scale, then the screen's. A window
    // answer of 0 or less counts as unknown and leaves the screen's value in place.
    if (s.window && screen_dpi_override == 0) {
        float window_scale = window_dpi_scale(s.window);
        if (window_scale > 0) scale = window_scale;
    }
    s.scale = scale;
    return scale;
}

// Takes effect in the stored scale at the next update_dpi_scale; 0 or less returns to the real
// screen.
void set_screen_dpi_for_tests(int32_t dpi) { screen_dpi_override = dpi; }
