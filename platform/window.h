// The plug-in's child window inside the host's window.
//
// The window lives on the host's user-interface thread. Its events are handed
// to it by window_pump, which the caller runs on that thread whenever
// window_event_fd is readable and on every timer tick; a paint asked for with
// window_invalidate happens inside the next pump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/canvas.h"

struct PlatformWindow;

// Input as the window sees it, whatever the platform: positions in client
// pixels, one wheel notch is 120, typed text one code point per event.
enum class InputKind { move, leave, press, release, wheel, key, text };
enum InputKey : int32_t { KEY_OTHER, KEY_TAB, KEY_ENTER, KEY_SPACE, KEY_ESCAPE, KEY_BACKSPACE, KEY_INSERT, KEY_C, KEY_V };

struct InputEvent {
    InputKind kind = InputKind::move;
    int32_t x = 0;  // move, press, release, wheel
    int32_t y = 0;
    int32_t wheel_delta = 0;   // positive: turned away from the user
    int32_t key = KEY_OTHER;   // key
    uint32_t codepoint = 0;    // text; control characters too (8 for Backspace)
    bool shift = false;
    bool ctrl = false;
};

enum class WindowCursor { arrow, hand, ibeam };

struct WindowCallbacks {
    void (*paint)(Canvas& canvas) = nullptr;                  // the whole client area, every time
    void (*resized)(int32_t width_px, int32_t height_px) = nullptr;
    void (*input)(const InputEvent& event) = nullptr;
    // The pointer's shape over a client position.
    WindowCursor (*cursor)(int32_t x, int32_t y) = nullptr;
    // Every timer_ms on the window's thread, where the window has a timer of its own.
    void (*timer)() = nullptr;
    uint32_t timer_ms = 0;
};

// The host's window kind this back-end embeds into ("x11" here, "win32" on Windows).
const char* window_api_name();

// Whether the window runs its own timer (SetTimer on Windows); otherwise the
// host's timer drives it (CLAP's timer support under X11).
bool window_has_own_timer();

// A visible child of `parent` (the host's native window id) at (0, 0).
PlatformWindow* window_create_child(uint64_t parent, const char* title, int32_t width_px, int32_t height_px,
                                    const WindowCallbacks& callbacks, std::string& error);
void window_destroy(PlatformWindow* window);
bool window_reparent(PlatformWindow* window, uint64_t parent);
void window_move(PlatformWindow* window, int32_t x, int32_t y, int32_t width_px, int32_t height_px);
void window_show(PlatformWindow* window, bool visible);
void window_invalidate(PlatformWindow* window);
void window_client_size(PlatformWindow* window, int32_t& width_px, int32_t& height_px);

// -1 when this back-end has nothing to watch.
int window_event_fd(PlatformWindow* window);
void window_pump(PlatformWindow* window);

// Physical pixels per DIP of the window's screen; of the default screen without a window.
float window_dpi_scale(PlatformWindow* window);
float screen_dpi_scale();

// Keyboard focus and mouse capture (under X11 a press grabs the pointer itself).
void window_take_focus(PlatformWindow* window);
void window_capture_mouse(PlatformWindow* window, bool capture);

// The system clipboard's text, UTF-8 on this side. A paste waits a bounded
// time for the owner; false when there is no text.
bool clipboard_set_text(PlatformWindow* window, const std::string& utf8);
bool clipboard_get_text(PlatformWindow* window, std::string& utf8);

// The pixels the window shows now, as a PNG file.
bool window_capture_png(PlatformWindow* window, const std::string& path, std::string& error);

// The process's own windows, as Win32 lists them for the current process:
// top-level windows front to back, a window's descendants, their classes and
// texts, owners and states, the focus and the foreground, and messages and
// key input sent to them. A window is an opaque nonzero number.
using WindowHandle = uint64_t;

constexpr uint32_t WINDOW_MSG_SETTEXT = 0x000C, WINDOW_MSG_GETTEXT = 0x000D, WINDOW_MSG_KEYDOWN = 0x0100,
                   WINDOW_MSG_KEYUP = 0x0101, WINDOW_MSG_CHAR = 0x0102, WINDOW_MSG_COMMAND = 0x0111;
constexpr uint16_t VIRTUAL_KEY_RETURN = 0x0D, VIRTUAL_KEY_ESCAPE = 0x1B;

std::vector<WindowHandle> process_top_windows();
std::vector<WindowHandle> window_descendants(WindowHandle window);
// GetClassNameW and GetWindowTextW with buffers of `max_chars` characters (NUL included).
std::string window_class(WindowHandle window, size_t max_chars);
std::string window_title(WindowHandle window, size_t max_chars);
// WM_SETTEXT, then WM_GETTEXT with `max_chars` characters.
bool window_send_set_text(WindowHandle window, const std::string& text);
std::string window_send_get_text(WindowHandle window, size_t max_chars);
bool window_post(WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam);
WindowHandle window_owner(WindowHandle window);
WindowHandle window_parent(WindowHandle window);
bool window_enabled(WindowHandle window);
bool window_visible(WindowHandle window);
int window_control_id(WindowHandle window);
WindowHandle focused_window();
WindowHandle foreground_window();
bool set_foreground_window(WindowHandle window);
void bring_window_to_top(WindowHandle window);
// SendInput of a key pressed and let go: the events inserted (2 when all were).
uint32_t send_key_press(uint16_t virtual_key);
// MapVirtualKeyW with MAPVK_VK_TO_VSC; 0 for a key without a scan code.
uint32_t virtual_key_scan_code(uint16_t virtual_key);
