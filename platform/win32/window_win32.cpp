// The plug-in's child window under Win32: the host's message loop delivers its
// messages; each paint is drawn by Direct2D into an image the size of the
// client area and copied to the window in one go (no flicker).
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/window.h"
#include "platform/win32/canvas_pixels.h"
#include "platform/win32/window_handle.h"
#include "platform/win32/wide_text.h"

// State of one child window, allocated by window_create_child and freed by window_destroy. The
// window keeps a pointer to it in GWLP_USERDATA, which is how window_procedure finds it. Width and
// height are the client area in pixels and are also the size of the painted image.
struct PlatformWindow {
    HWND hwnd = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    WindowCallbacks callbacks;
};

namespace {

const wchar_t* const WINDOW_CLASS = L"PlivetFLBridgeWindow";
constexpr UINT_PTR WINDOW_TIMER_ID = 1;

// Looks up the module that contains this function's own address, so code in a DLL gets the DLL's
// handle and not that of the host's executable. The reference count stays unchanged, so there is
// nothing to release.
HINSTANCE own_instance() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_instance), &module);
    return module;
}

// Draws the client area into an image and copies its pixels to the device context.
void paint_into(PlatformWindow* w, HDC dc) {
    if (!w->callbacks.paint || w->width < 1 || w->height < 1) return;
    Canvas canvas;
    std::string error;
    if (!canvas_open_image(canvas, w->width, w->height, 1, error)) return;
    w->callbacks.paint(canvas);
    std::vector<uint32_t> pixels;
    // The pixels leave the canvas before it is closed, and the canvas is closed whether or not the
    // copy worked.
    bool copied = canvas_copy_pixels(canvas, pixels);
    canvas_close(canvas);
    if (!copied) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w->width;
    info.bmiHeader.biHeight = -w->height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(w->width), static_cast<DWORD>(w->height), 0, 0, 0,
                      static_cast<UINT>(w->height), pixels.data(), &info, DIB_RGB_COLORS);
}

// GetKeyState answers for the moment of the message being handled, not for the keyboard right now,
// so a modifier matches the click or key it came with. The high bit means down.
bool key_down(int virtual_key) { return (GetKeyState(virtual_key) & 0x8000) != 0; }

// Fills only kind, position and modifiers; the caller adds the wheel, key or text field. The
// position is packed as x in the low word and y in the high word, both signed: with the mouse
// captured, 0xFFFB in the low word is x = -5, left of the window.
InputEvent event_of(InputKind kind, LPARAM lparam) {
    InputEvent e;
    e.kind = kind;
    e.x = static_cast<int16_t>(LOWORD(lparam));
    e.y = static_cast<int16_t>(HIWORD(lparam));
    e.shift = key_down(VK_SHIFT);
    e.ctrl = key_down(VK_CONTROL);
    return e;
}

// Virtual key codes of letters equal their upper-case ASCII codes, so 'C' matches with or without
// Shift. Keys outside the list still produce an event, as KEY_OTHER.
int32_t key_of(WPARAM virtual_key) {
    switch (virtual_key) {
        case VK_TAB: return KEY_TAB;
        case VK_RETURN: return KEY_ENTER;
        case VK_SPACE: return KEY_SPACE;
        case VK_ESCAPE: return KEY_ESCAPE;
        case VK_BACK: return KEY_BACKSPACE;
        case VK_INSERT: return KEY_INSERT;
        case 'C': return KEY_C;
        case 'V': return KEY_V;
        default: return KEY_OTHER;
    }
}

// WM_CHAR brings one UTF-16 unit per message, so the first half of a pair has to outlast the
// message that delivered it.
struct Typing {
    wchar_t high_surrogate = 0;  // the first half of a character beyond the BMP
};

// Mouse, wheel and keyboard messages as the window's input events; true when handled.
bool handle_input_message(PlatformWindow* w, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    static Typing typing;
    // Without an input callback these messages fall through to the rest of window_procedure and
    // its default handling.
    if (!w->callbacks.input) return false;
    switch (message) {
        case WM_MOUSEMOVE: {
            // A leave request is used up once WM_MOUSELEAVE has been sent, so each move asks
            // again; without this no leave event would arrive.
            TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
            TrackMouseEvent(&track);
            w->callbacks.input(event_of(InputKind::move, lparam));
            return true;
        }
        // A leave has no position of its own; x and y are 0 here and do not say where the pointer
        // went.
        case WM_MOUSELEAVE: w->callbacks.input(event_of(InputKind::leave, 0)); return true;
        case WM_LBUTTONDOWN: w->callbacks.input(event_of(InputKind::press, lparam)); return true;
        case WM_LBUTTONUP: w->callbacks.input(event_of(InputKind::release, lparam)); return true;
        case WM_MOUSEWHEEL: {
            // Unlike the other mouse messages, the wheel message carries screen coordinates. They
            // are converted to client pixels and packed again so that event_of can unpack them
            // like the rest.
            POINT at{static_cast<int16_t>(LOWORD(lparam)), static_cast<int16_t>(HIWORD(lparam))};
            ScreenToClient(hwnd, &at);
            InputEvent e = event_of(InputKind::wheel, MAKELPARAM(at.x, at.y));
            // The signed high word of wparam: 120 for one notch away from the user, -120 for one
            // notch towards them.
            e.wheel_delta = GET_WHEEL_DELTA_WPARAM(wparam);
            w->callbacks.input(e);
            return true;
        }
        // Reports the key itself. Any character it types comes separately as WM_CHAR, so one key
        // press can give both a key and a text event.
        case WM_KEYDOWN: {
            InputEvent e = event_of(InputKind::key, 0);
            e.key = key_of(wparam);
            w->callbacks.input(e);
            return true;
        }
        case WM_CHAR: {
            wchar_t c = static_cast<wchar_t>(wparam);
            // A high surrogate alone is no character: it is kept, and no event goes out until the
            // next WM_CHAR.
            if (c >= 0xD800 && c < 0xDC00) {
                typing.high_surrogate = c;
                return true;
            }
            InputEvent e = event_of(InputKind::text, 0);
            // Joins the two halves into one code point. For 0xD83D then 0xDE00: 0x3D << 10 is
            // 0xF400, plus 0x200 is 0xF600, plus 0x10000 gives 0x1F600. Other units are passed on
            // unchanged.
            e.codepoint = c >= 0xDC00 && c < 0xE000 && typing.high_surrogate
                              ? 0x10000 + ((typing.high_surrogate - 0xD800) << 10) + (c - 0xDC00)
                              : c;
            // Cleared after each text event, so an old first half cannot join a later character.
            typing.high_surrogate = 0;
            w->callbacks.input(e);
            return true;
        }
        default: return false;
    }
}

// The IDC_ values are numeric ids dressed as string pointers, and their type follows the UNICODE
// setting; the cast makes them fit LoadCursorW either way. Shapes other than hand and ibeam give
// the arrow.
LPCWSTR cursor_name(WindowCursor c) {
    if (c == WindowCursor::hand) return reinterpret_cast<LPCWSTR>(IDC_HAND);
    return reinterpret_cast<LPCWSTR>(c == WindowCursor::ibeam ? IDC_IBEAM : IDC_ARROW);
}

// The user pointer is null before WM_NCCREATE stores it and again once window_destroy clears it.
// Each branch but the first therefore tests w, and messages outside that span get the default
// handling.
LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* w = reinterpret_cast<PlatformWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        // lpCreateParams is the PlatformWindow given to CreateWindowExW. The branch does not
        // return: DefWindowProcW must still answer WM_NCCREATE, as a zero result would cancel the
        // creation.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (w && message == WM_PAINT) {
        PAINTSTRUCT ps;
        // BeginPaint marks the area as painted. It runs even when paint_into draws nothing,
        // because otherwise Windows would keep sending WM_PAINT.
        HDC dc = BeginPaint(hwnd, &ps);
        paint_into(w, dc);
        EndPaint(hwnd, &ps);
        return 0;
    } else if (w && message == WM_TIMER && wparam == WINDOW_TIMER_ID) {
        if (w->callbacks.timer) w->callbacks.timer();
        return 0;
    } else if (w && handle_input_message(w, hwnd, message, wparam, lparam)) {
        return 0;
    } else if (w && message == WM_SETCURSOR && LOWORD(lparam) == HTCLIENT && w->callbacks.cursor) {
        // WM_SETCURSOR carries a hit-test code but no position, so the pointer is asked for and
        // converted to client pixels.
        POINT at{};
        GetCursorPos(&at);
        ScreenToClient(hwnd, &at);
        SetCursor(LoadCursorW(nullptr, cursor_name(w->callbacks.cursor(at.x, at.y))));
        // TRUE ends the handling here; DefWindowProcW would put the class's arrow back.
        return TRUE;
    } else if (w && message == WM_GETDLGCODE) {
        // A host that runs its messages through dialog handling would otherwise use Tab, Enter,
        // Escape and the arrow keys for its own navigation.
        return DLGC_WANTALLKEYS | DLGC_WANTCHARS;
    } else if (w && message == WM_ERASEBKGND) {
        return 1;  // the paint covers everything
    } else if (w && message == WM_SIZE) {
        int32_t width = LOWORD(lparam), height = HIWORD(lparam);
        // Only a size that differs from the stored one is reported. window_move stores its size
        // before MoveWindow, so the WM_SIZE it causes compares equal and does not call resized.
        if (width != w->width || height != w->height) {
            w->width = width;
            w->height = height;
            if (w->callbacks.resized) w->callbacks.resized(width, height);
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Runs for each window created. From the second one on the class is already registered, and that
// error counts as success.
bool register_class() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = own_instance();
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// GetDpiForWindow exists from Windows 10 1607 on; older systems answer the screen's.
float dpi_of(HWND hwnd) {
    using DpiFn = UINT(WINAPI*)(HWND);
    // Looked up at run time and kept for later calls; a direct import would stop the module from
    // loading where user32.dll lacks the function.
    static auto fn = reinterpret_cast<DpiFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    // 96 dpi is scale 1, so 144 gives 1.5. A missing function, a null window or an answer of 0
    // falls back to the screen's scale.
    UINT dpi = fn && hwnd ? fn(hwnd) : 0;
    return dpi > 0 ? static_cast<float>(dpi) / 96.0f : screen_dpi_scale();
}

}  // namespace

HWND platform_window_handle(PlatformWindow* window) { return window ? window->hwnd : nullptr; }

const char* window_api_name() { return "win32"; }

bool window_has_own_timer() { return true; }

PlatformWindow* window_create_child(uint64_t parent, const char* title, int32_t width_px, int32_t height_px,
                                    const WindowCallbacks& callbacks, std::string& error) {
    if (!register_class()) {
        error = "cannot register the window class";
        return nullptr;
    }
    auto* w = new PlatformWindow;
    w->width = width_px < 1 ? 1 : width_px;
    w->height = height_px < 1 ? 1 : height_px;
    // Set before CreateWindowExW because messages already reach window_procedure during that call.
    // The hwnd field is still null until it returns.
    w->callbacks = callbacks;
    w->hwnd = CreateWindowExW(0, WINDOW_CLASS, wide_of(title ? title : "").c_str(),
                              WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0, w->width, w->height,
                              reinterpret_cast<HWND>(static_cast<uintptr_t>(parent)), nullptr, own_instance(), w);
    if (!w->hwnd) {
        error = "cannot make the window under the host's window";
        delete w;
        return nullptr;
    }
    // Timer 1 runs until the window goes; its WM_TIMER calls the timer callback.
    if (callbacks.timer && callbacks.timer_ms > 0) SetTimer(w->hwnd, WINDOW_TIMER_ID, callbacks.timer_ms, nullptr);
    return w;
}

// The order matters: the user pointer is cleared first, so messages sent by DestroyWindow find no
// PlatformWindow and run no callbacks, and the memory is freed last. Null is ignored.
void window_destroy(PlatformWindow* w) {
    if (!w) return;
    KillTimer(w->hwnd, WINDOW_TIMER_ID);
    SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(w->hwnd);
    delete w;
}

bool window_reparent(PlatformWindow* w, uint64_t parent) {
    if (!w) return false;
    // SetParent returns the previous parent, so null can mean either failure or no earlier parent.
    // Clearing the last error first lets the two be told apart.
    SetLastError(0);
    return SetParent(w->hwnd, reinterpret_cast<HWND>(static_cast<uintptr_t>(parent))) != nullptr ||
           GetLastError() == 0;
}

// A width or height below 1 drops the whole call, position included. The new size is stored before
// the window moves, so a paint during the move already uses it.
void window_move(PlatformWindow* w, int32_t x, int32_t y, int32_t width_px, int32_t height_px) {
    if (!w || width_px < 1 || height_px < 1) return;
    w->width = width_px;
    w->height = height_px;
    MoveWindow(w->hwnd, x, y, width_px, height_px, TRUE);
}

void window_show(PlatformWindow* w, bool visible) {
    if (w) ShowWindow(w->hwnd, visible ? SW_SHOW : SW_HIDE);
}

// Only marks the client area as out of date; the drawing happens at the next WM_PAINT, which
// window_pump can bring on at once.
void window_invalidate(PlatformWindow* w) {
    if (w) InvalidateRect(w->hwnd, nullptr, FALSE);
}

void window_client_size(PlatformWindow* w, int32_t& width_px, int32_t& height_px) {
    width_px = w ? w->width : 0;
    height_px = w ? w->height : 0;
}

// The host's message loop brings the window's messages: nothing to watch.
int window_event_fd(PlatformWindow*) { return -1; }

// A paint asked for is done now rather than at the loop's next idle moment.
void window_pump(PlatformWindow* w) {
    // Sends WM_PAINT straight to the window procedure, and does nothing when no area is marked as
    // out of date.
    if (w) UpdateWindow(w->hwnd);
}

float window_dpi_scale(PlatformWindow* w) { return w ? dpi_of(w->hwnd) : screen_dpi_scale(); }

float screen_dpi_scale() {
    HDC screen = GetDC(nullptr);
    // Without a screen context 96 is assumed, which gives scale 1; 120 gives 1.25.
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<float>(dpi) / 96.0f : 1.0f;
}

// What the window shows is what its paint draws: the same paint, into an image.
bool window_capture_png(PlatformWindow* w, const std::string& path, std::string& error) {
    if (!w) {
        error = "there is no window to capture";
        return false;
    }
    Canvas canvas;
    if (!canvas_open_image(canvas, w->width, w->height, 1, error)) return false;
    if (w->callbacks.paint) w->callbacks.paint(canvas);
    bool ok = canvas_write_png(canvas, path, error);
    canvas_close(canvas);
    return ok;
}

void window_take_focus(PlatformWindow* w) {
    if (w) SetFocus(w->hwnd);
}

void window_capture_mouse(PlatformWindow* w, bool capture) {
    if (!w) return;
    // Capture is released only while this window holds it, so a capture taken by another window of
    // the thread stays in place.
    if (capture) SetCapture(w->hwnd);
    else if (GetCapture() == w->hwnd) ReleaseCapture();
}

namespace {

// The clipboard may be held by another program for a moment: a bounded wait.
bool open_clipboard(PlatformWindow* w) {
    // At most 20 tries with 10 ms after each, so the calling thread waits about 200 ms before
    // giving up.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (OpenClipboard(w ? w->hwnd : nullptr)) return true;
        Sleep(10);
    }
    return false;
}

}  // namespace

bool clipboard_set_text(PlatformWindow* w, const std::string& utf8) {
    std::wstring text = wide_of(utf8);
    // CF_UNICODETEXT needs a closing NUL, hence the extra character: "abc" takes 4 * 2 = 8 bytes.
    // SetClipboardData requires movable memory.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    if (!memory) return false;
    auto* into = static_cast<wchar_t*>(GlobalLock(memory));
    std::memcpy(into, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory);
    // The text is ready before the clipboard is opened, which keeps the time other programs are
    // shut out short. If it cannot be opened, the memory is still ours to free.
    if (!open_clipboard(w)) {
        GlobalFree(memory);
        return false;
    }
    EmptyClipboard();
    bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    CloseClipboard();
    if (!set) GlobalFree(memory);  // the clipboard owns it only once it is set
    return set;
}

bool clipboard_get_text(PlatformWindow* w, std::string& utf8) {
    // The format is checked first, so a clipboard without text returns at once instead of waiting
    // for its holder.
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !open_clipboard(w)) return false;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    const auto* text = data ? static_cast<const wchar_t*>(GlobalLock(data)) : nullptr;
    // Copied while the clipboard is open and the memory locked. The handle stays the clipboard's
    // and is not freed. Without text, utf8 keeps its old value.
    if (text) utf8 = utf8_of(text);
    if (data) GlobalUnlock(data);
    CloseClipboard();
    return text != nullptr;
}
