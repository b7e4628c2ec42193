// The child window under X11: its own display connection, drawn through an
// offscreen image that is copied to the window in one go (no flicker).
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <cstdlib>
#include <cstring>

#include "platform/window.h"

struct PlatformWindow {
    Display* display = nullptr;
    Window window = 0;
    cairo_surface_t* target = nullptr;  // the window as a cairo surface
    int32_t width = 0;
    int32_t height = 0;
    bool needs_paint = true;
    WindowCallbacks callbacks;
};

namespace {

// X errors of one call are answered false instead of ending the host.
template <typename F>
bool without_x_errors(Display* d, F call) {
    XSync(d, False);
    static bool failed;
    failed = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
        failed = true;
        return 0;
    });
    call();
    XSync(d, False);
    XSetErrorHandler(previous);
    return !failed;
}

// Xft.dpi from the server's resources; 96 when it is not set.
float display_scale(Display* d) {
    const char* resources = XResourceManagerString(d);
    if (!resources) return 1;
    const char* key = std::strstr(resources, "Xft.dpi:");
    if (!key) return 1;
    double dpi = std::atof(key + std::strlen("Xft.dpi:"));
    return dpi > 0 ? static_cast<float>(dpi / 96.0) : 1;
}

void paint_now(PlatformWindow* w) {
    w->needs_paint = false;
    if (!w->callbacks.paint || w->width < 1 || w->height < 1) return;
    Canvas canvas;
    std::string error;
    if (!canvas_open_image(canvas, w->width, w->height, 1, error)) return;
    w->callbacks.paint(canvas);
    cairo_t* cr = cairo_create(w->target);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(canvas.surface), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(w->target);
    canvas_close(canvas);
    XFlush(w->display);
}

void handle_event(PlatformWindow* w, const XEvent& e) {
    if (e.xany.window != w->window) return;
    if (e.type == Expose && e.xexpose.count == 0) w->needs_paint = true;
    if (e.type == ConfigureNotify &&
        (e.xconfigure.width != w->width || e.xconfigure.height != w->height)) {
        w->width = e.xconfigure.width;
        w->height = e.xconfigure.height;
        cairo_xlib_surface_set_size(w->target, w->width, w->height);
        if (w->callbacks.resized) w->callbacks.resized(w->width, w->height);
        w->needs_paint = true;
    }
}

}  // namespace

const char* window_api_name() { return "x11"; }

bool window_has_own_timer() { return false; }

PlatformWindow* window_create_child(uint64_t parent, const char* title, int32_t width_px, int32_t height_px,
                                    const WindowCallbacks& callbacks, std::string& error) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        error = "cannot open the X display";
        return nullptr;
    }
    XSetWindowAttributes attrs{};
    attrs.background_pixmap = None;  // the paint covers everything
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    Window win = 0;
    if (!without_x_errors(d, [&] {
            win = XCreateWindow(d, static_cast<Window>(parent), 0, 0, width_px < 1 ? 1 : width_px,
                                height_px < 1 ? 1 : height_px, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixmap | CWEventMask, &attrs);
        }) || !win) {
        error = "cannot make the window under the host's window";
        XCloseDisplay(d);
        return nullptr;
    }
    auto* w = new PlatformWindow;
    w->display = d;
    w->window = win;
    w->width = width_px < 1 ? 1 : width_px;
    w->height = height_px < 1 ? 1 : height_px;
    w->callbacks = callbacks;
    w->target = cairo_xlib_surface_create(d, win, DefaultVisual(d, DefaultScreen(d)), w->width, w->height);
    XStoreName(d, win, title);
    XMapWindow(d, win);
    XFlush(d);
    return w;
}

void window_destroy(PlatformWindow* w) {
    if (!w) return;
    cairo_surface_destroy(w->target);
    XDestroyWindow(w->display, w->window);
    XCloseDisplay(w->display);
    delete w;
}

bool window_reparent(PlatformWindow* w, uint64_t parent) {
    if (!w) return false;
    bool ok = without_x_errors(w->display, [&] { XReparentWindow(w->display, w->window, parent, 0, 0); });
    XFlush(w->display);
    return ok;
}

void window_move(PlatformWindow* w, int32_t x, int32_t y, int32_t width_px, int32_t height_px) {
    if (!w || width_px < 1 || height_px < 1) return;
    XMoveResizeWindow(w->display, w->window, x, y, static_cast<unsigned>(width_px), static_cast<unsigned>(height_px));
    w->width = width_px;
    w->height = height_px;
    cairo_xlib_surface_set_size(w->target, width_px, height_px);
    w->needs_paint = true;
    XFlush(w->display);
}

void window_show(PlatformWindow* w, bool visible) {
    if (!w) return;
    if (visible) XMapWindow(w->display, w->window);
    else XUnmapWindow(w->display, w->window);
    XFlush(w->display);
}

void window_invalidate(PlatformWindow* w) {
    if (w) w->needs_paint = true;
}

void window_client_size(PlatformWindow* w, int32_t& width_px, int32_t& height_px) {
    width_px = w ? w->width : 0;
    height_px = w ? w->height : 0;
}

int window_event_fd(PlatformWindow* w) { return w ? ConnectionNumber(w->display) : -1; }

void window_pump(PlatformWindow* w) {
    if (!w) return;
    while (XPending(w->display) > 0) {
        XEvent e;
        XNextEvent(w->display, &e);
        handle_event(w, e);
    }
    if (w->needs_paint) paint_now(w);
}

float window_dpi_scale(PlatformWindow* w) { return w ? display_scale(w->display) : screen_dpi_scale(); }

float screen_dpi_scale() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    float scale = display_scale(d);
    XCloseDisplay(d);
    return scale;
}

bool window_capture_png(PlatformWindow* w, const std::string& path, std::string& error) {
    if (!w) {
        error = "there is no window to capture";
        return false;
    }
    Canvas canvas;
    if (!canvas_open_image(canvas, w->width, w->height, 1, error)) return false;
    bool read = without_x_errors(w->display, [&] {
        cairo_t* cr = cairo_create(static_cast<cairo_surface_t*>(canvas.surface));
        cairo_set_source_surface(cr, w->target, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
    });
    bool ok = read && canvas_write_png(canvas, path, error);
    if (!read) error = "cannot read the window's pixels";
    canvas_close(canvas);
    return ok;
}
