// The plug-in's child window under Win32: the host's message loop delivers its
// messages; each paint is drawn by Direct2D into an image the size of the
// client area and copied to the window in one go (no flicker).
#include <windows.h>

#include <vector>

#include "platform/window.h"
#include "platform/win32/canvas_pixels.h"
#include "platform/win32/window_handle.h"
#include "platform/win32/wide_text.h"

struct PlatformWindow {
    HWND hwnd = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    WindowCallbacks callbacks;
};

namespace {

const wchar_t* const WINDOW_CLASS = L"PlivetFLBridgeWindow";
constexpr UINT_PTR WINDOW_TIMER_ID = 1;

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

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* w = reinterpret_cast<PlatformWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (w && message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        paint_into(w, dc);
        EndPaint(hwnd, &ps);
        return 0;
    } else if (w && message == WM_TIMER && wparam == WINDOW_TIMER_ID) {
        if (w->callbacks.timer) w->callbacks.timer();
        return 0;
    } else if (w && message == WM_ERASEBKGND) {
        return 1;  // the paint covers everything
    } else if (w && message == WM_SIZE) {
        int32_t width = LOWORD(lparam), height = HIWORD(lparam);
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
    static auto fn = reinterpret_cast<DpiFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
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

void window_destroy(PlatformWindow* w) {
    if (!w) return;
    KillTimer(w->hwnd, WINDOW_TIMER_ID);
    SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(w->hwnd);
    delete w;
}

bool window_reparent(PlatformWindow* w, uint64_t parent) {
    if (!w) return false;
    SetLastError(0);
    return SetParent(w->hwnd, reinterpret_cast<HWND>(static_cast<uintptr_t>(parent))) != nullptr ||
           GetLastError() == 0;
}

void window_move(PlatformWindow* w, int32_t x, int32_t y, int32_t width_px, int32_t height_px) {
    if (!w || width_px < 1 || height_px < 1) return;
    w->width = width_px;
    w->height = height_px;
    MoveWindow(w->hwnd, x, y, width_px, height_px, TRUE);
}

void window_show(PlatformWindow* w, bool visible) {
    if (w) ShowWindow(w->hwnd, visible ? SW_SHOW : SW_HIDE);
}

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
    if (w) UpdateWindow(w->hwnd);
}

float window_dpi_scale(PlatformWindow* w) { return w ? dpi_of(w->hwnd) : screen_dpi_scale(); }

float screen_dpi_scale() {
    HDC screen = GetDC(nullptr);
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
