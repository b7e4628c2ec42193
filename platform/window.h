// The plug-in's child window inside the host's window.
//
// The window lives on the host's user-interface thread. Its events are handed
// to it by window_pump, which the caller runs on that thread whenever
// window_event_fd is readable and on every timer tick; a paint asked for with
// window_invalidate happens inside the next pump.
#pragma once

#include <cstdint>
#include <string>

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
