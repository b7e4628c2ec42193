// Kept apart from the tests: Xlib's macros collide with GoogleTest's names.
#include <X11/Xlib.h>

#include <cstdint>

uint64_t x11_root_window_for_tests() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    uint64_t root = RootWindow(d, DefaultScreen(d));
    XCloseDisplay(d);
    return root;
}
