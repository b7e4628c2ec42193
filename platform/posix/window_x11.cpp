// The child window under X11: its own display connection, drawn through an
// offscreen image that is copied to the window in one go (no flicker).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/window.h"

// The state of one window and of the connection it owns. Width and height follow the last size set
// or reported, and the cairo surface must be resized along with them. Events and calls merely
// raise needs_paint; window_pump does the painting.
struct PlatformWindow {
    Display* display = nullptr;
    Window window = 0;
    cairo_surface_t* target = nullptr;  // the window as a cairo surface
    int32_t width = 0;
    int32_t height = 0;
    bool needs_paint = true;
    WindowCallbacks callbacks;
    Cursor cursors[3] = {0, 0, 0};  // arrow, hand, I-beam
    // Matches no index into cursors, so the first shape the callback names is always sent to the
    // server.
    int shown_cursor = -1;
    std::string clipboard;  // what the window offers while it owns CLIPBOARD
    bool owns_clipboard = false;
    // atom_paste names the property on our own window into which another program's clipboard text
    // is delivered.
    Atom atom_clipboard = 0, atom_targets = 0, atom_utf8 = 0, atom_paste = 0;
};

namespace {

// X errors of one call are answered false instead of ending the host.
template <typename F>
bool without_x_errors(Display* d, F call) {
    // Errors arrive asynchronously. This first sync lets those of earlier requests reach the
    // previous handler; the one after the call waits until its own errors have come in, before the
    // handler is restored.
    XSync(d, False);
    // Static because the handler is a plain function pointer: its lambda can capture nothing, but
    // can still reach a static.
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
    // atof skips the blanks after the colon and stops at the line's end: a value of 144 gives 144
    // / 96 = 1.5. Text that is no number reads as 0 and falls back to 1.
    double dpi = std::atof(key + std::strlen("Xft.dpi:"));
    return dpi > 0 ? static_cast<float>(dpi / 96.0) : 1;
}

void paint_now(PlatformWindow* w) {
    // Cleared before the callback runs, so a window_invalidate made while painting survives and
    // brings another paint at the next pump.
    w->needs_paint = false;
    if (!w->callbacks.paint || w->width < 1 || w->height < 1) return;
    Canvas canvas;
    std::string error;
    if (!canvas_open_image(canvas, w->width, w->height, 1, error)) return;
    w->callbacks.paint(canvas);
    cairo_t* cr = cairo_create(w->target);
    // SOURCE replaces the window's pixels instead of blending over them, so nothing of the
    // previous frame shows through where the image is transparent.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(canvas.surface), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo may still hold drawing back; it has to be handed to Xlib before XFlush can send it to
    // the server.
    cairo_surface_flush(w->target);
    canvas_close(canvas);
    XFlush(w->display);
}

// Keysyms of Latin-1 are their code points; 0x01000000 + u is any other.
uint32_t keysym_codepoint(KeySym sym, const char* bytes, int count) {
    // Control codes come from the translated bytes and not the keysym: Ctrl+C gives 3 and Return
    // gives 13.
    if (count == 1 && static_cast<unsigned char>(bytes[0]) < 0x20) return static_cast<unsigned char>(bytes[0]);
    if (sym == XK_BackSpace) return 8;
    if (sym == XK_Delete || sym == XK_KP_Delete) return 0;  // Delete types nothing, as on Windows
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<uint32_t>(sym);
    // For example, keysym 0x01001E9E gives U+1E9E.
    if (sym >= 0x01000100 && sym <= 0x0110FFFF) return static_cast<uint32_t>(sym - 0x01000000);
    if (sym == XK_KP_Space) return ' ';
    return 0;
}

int32_t key_of(KeySym sym) {
    switch (sym) {
        // Shift+Tab usually arrives as ISO_Left_Tab, so it has to count as Tab too; the shift flag
        // tells the two apart.
        case XK_Tab: case XK_ISO_Left_Tab: case XK_KP_Tab: return KEY_TAB;
        case XK_Return: case XK_KP_Enter: return KEY_ENTER;
        case XK_space: case XK_KP_Space: return KEY_SPACE;
        case XK_Escape: return KEY_ESCAPE;
        case XK_BackSpace: return KEY_BACKSPACE;
        case XK_Insert: case XK_KP_Insert: return KEY_INSERT;
        case XK_c: case XK_C: return KEY_C;
        case XK_v: case XK_V: return KEY_V;
        default: return KEY_OTHER;
    }
}

// X reports the modifiers as they were just before the event, so the press of Shift itself still
// carries shift as false.
void send_input(PlatformWindow* w, InputEvent event, unsigned state) {
    event.shift = (state & ShiftMask) != 0;
    event.ctrl = (state & ControlMask) != 0;
    if (w->callbacks.input) w->callbacks.input(event);
}

// Asks the callback for the shape under the pointer and sends a request only when it changes. The
// shape indexes cursors, so it must be 0, 1 or 2.
void update_cursor(PlatformWindow* w, int32_t x, int32_t y) {
    if (!w->callbacks.cursor) return;
    int shape = static_cast<int>(w->callbacks.cursor(x, y));
    if (shape == w->shown_cursor) return;
    w->shown_cursor = shape;
    XDefineCursor(w->display, w->window, w->cursors[shape]);
}

// One press gives a key event and then, if it types something, a text event. Ctrl+C therefore
// sends KEY_C with ctrl set, followed by text with code point 3.
void handle_key(PlatformWindow* w, XKeyEvent key) {
    char bytes[16];
    KeySym sym = NoSymbol;
    int count = XLookupString(&key, bytes, sizeof bytes, &sym, nullptr);
    // The key's letter whatever Shift and Control did to it.
    KeySym plain = XLookupKeysym(&key, 0);
    InputEvent down;
    down.kind = InputKind::key;
    // The symbol with modifiers applied is tried first; the unmodified one is the fallback when
    // that maps to no known key.
    down.key = key_of(sym) != KEY_OTHER ? key_of(sym) : key_of(plain);
    send_input(w, down, key.state);
    uint32_t cp = keysym_codepoint(sym, bytes, count);
    if (cp == 0) return;
    InputEvent text;
    text.kind = InputKind::text;
    text.codepoint = cp;
    send_input(w, text, key.state);
}

// STRING is Latin-1: characters beyond it become '?'.
std::string latin1_of(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length of the sequence, so a longer character is skipped whole
        // and yields one '?'.
        size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Leads up to 0xC3 cover the two-byte characters through U+00FF. The bytes C3 A9 give (3
        // << 6) | 0x29 = 0xE9. A sequence cut off at the end of the text becomes '?'.
        if (n == 2 && i + 1 < utf8.size() && c <= 0xC3)
            out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
        else
            out += n == 1 && c < 0x80 ? static_cast<char>(c) : '?';
        i += n;
    }
    return out;
}

// Another program asks for the clipboard we own.
void answer_selection_request(PlatformWindow* w, const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // Older clients may name no property; the convention is then to use the target's atom as its
    // name.
    Atom property = r.property != None ? r.property : r.target;
    // None tells the requestor it was refused; it stays so unless a branch below has stored the
    // data.
    reply.property = None;
    if (w->owns_clipboard && r.selection == w->atom_clipboard) {
        if (r.target == w->atom_targets) {
            // A TARGETS request asks which formats are on offer. Xlib takes format 32 data as an
            // array of longs, which is what Atom is.
            Atom targets[3] = {w->atom_targets, w->atom_utf8, XA_STRING};
            XChangeProperty(w->display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets), 3);
            reply.property = property;
        } else if (r.target == w->atom_utf8 || r.target == XA_STRING) {
            std::string bytes = r.target == XA_STRING ? latin1_of(w->clipboard) : w->clipboard;
            XChangeProperty(w->display, r.requestor, property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            reply.property = property;
        }
    }
    // Sent for refusals as well, since the requestor would otherwise wait until its own timeout.
    XSendEvent(w->display, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(w->display);
}

// Selection events are dealt with first and touch no input, which lets wait_for_selection pass
// them here in the middle of a paste. The rest must belong to our window.
void handle_event(PlatformWindow* w, const XEvent& e) {
    if (e.type == SelectionRequest) return answer_selection_request(w, e.xselectionrequest);
    if (e.type == SelectionClear && e.xselectionclear.selection == w->atom_clipboard) {
        w->owns_clipboard = false;
        return;
    }
    if (e.xany.window != w->window) return;
    InputEvent in;
    switch (e.type) {
        case MotionNotify:
            in.kind = InputKind::move;
            in.x = e.xmotion.x;
            in.y = e.xmotion.y;
            send_input(w, in, e.xmotion.state);
            update_cursor(w, in.x, in.y);
            return;
        case LeaveNotify:
            // A grab that starts elsewhere moves no pointer; the end of our own
            // press's grab outside the window does.
            if (e.xcrossing.mode == NotifyGrab) return;
            in.kind = InputKind::leave;
            send_input(w, in, e.xcrossing.state);
            return;
        case ButtonPress:
        case ButtonRelease: {
            const XButtonEvent& b = e.xbutton;
            in.x = b.x;
            in.y = b.y;
            // X reports a wheel step as a press and a release of button 4 or 5. Only the press
            // counts, worth 120 either way as on Windows, so three steps up send three events of
            // 120.
            if (b.button == Button4 || b.button == Button5) {
                if (e.type == ButtonRelease) return;
                in.kind = InputKind::wheel;
                in.wheel_delta = b.button == Button4 ? 120 : -120;
            } else if (b.button == Button1) {
                in.kind = e.type == ButtonPress ? InputKind::press : InputKind::release;
            } else {
                return;
            }
            send_input(w, in, b.state);
            update_cursor(w, in.x, in.y);
            return;
        }
        case KeyPress: return handle_key(w, e.xkey);
        default: break;
    }
    // The count tells how many Expose events still follow, so a run of them asks for a paint at
    // its last one.
    if (e.type == Expose && e.xexpose.count == 0) w->needs_paint = true;
    // This event also comes for plain moves, so the sizes are compared. After window_move they
    // already match, and the resized callback is not called for it.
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

// Nothing here runs by itself: events are handled and paints made when the caller runs
// window_pump.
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
    attrs.event_mask = ExposureMask | StructureNotifyMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                       LeaveWindowMask | KeyPressMask;
    Window win = 0;
    // A bad parent is reported only as a later X error, while XCreateWindow still returns an id,
    // so both are checked. Sizes below 1 are raised to 1 because X refuses empty windows.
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
    w->cursors[0] = XCreateFontCursor(d, XC_left_ptr);
    w->cursors[1] = XCreateFontCursor(d, XC_hand2);
    w->cursors[2] = XCreateFontCursor(d, XC_xterm);
    w->atom_clipboard = XInternAtom(d, "CLIPBOARD", False);
    w->atom_targets = XInternAtom(d, "TARGETS", False);
    w->atom_utf8 = XInternAtom(d, "UTF8_STRING", False);
    w->atom_paste = XInternAtom(d, "PLIVETFL_PASTE", False);
    XStoreName(d, win, title);
    XMapWindow(d, win);
    XFlush(d);
    return w;
}

// The surface, cursors and window belong to the connection, so they are released before it is
// closed.
void window_destroy(PlatformWindow* w) {
    if (!w) return;
    cairo_surface_destroy(w->target);
    for (Cursor c : w->cursors) XFreeCursor(w->display, c);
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
    // Empty sizes are ignored, and the window keeps its last position and size.
    if (!w || width_px < 1 || height_px < 1) return;
    XMoveResizeWindow(w->display, w->window, x, y, static_cast<unsigned>(width_px), static_cast<unsigned>(height_px));
    // Stored at once instead of on the server's notice, so window_client_size and the next paint
    // already use the new size.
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

// Only marks the window, so several calls before the next pump cost a single paint.
void window_invalidate(PlatformWindow* w) {
    if (w) w->needs_paint = true;
}

void window_client_size(PlatformWindow* w, int32_t& width_px, int32_t& height_px) {
    width_px = w ? w->width : 0;
    height_px = w ? w->height : 0;
}

// Lets the caller wait for events. Those already read into Xlib's queue no longer make the
// descriptor readable, so run window_pump before waiting again.
int window_event_fd(PlatformWindow* w) { return w ? ConnectionNumber(w->display) : -1; }

void window_pump(PlatformWindow* w) {
    if (!w) return;
    while (XPending(w->display) > 0) {
        XEvent e;
        XNextEvent(w->display, &e);
        handle_event(w, e);
    }
    // Painting after the queue is drained turns a burst of resizes and exposures into one frame at
    // the final size.
    if (w->needs_paint) paint_now(w);
}

// The connection keeps the resources it read when it was opened, so a window's scale stays as it
// was then; screen_dpi_scale opens a new connection and reads the present value.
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
    // Reads back what the server shows, not a fresh paint. The server can refuse this, for
    // instance for an unmapped window, and the error then becomes a false result.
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

void window_take_focus(PlatformWindow* w) {
    if (!w) return;
    // X refuses focus to a window that is not viewable; the error is absorbed and the focus stays
    // where it was.
    without_x_errors(w->display, [&] { XSetInputFocus(w->display, w->window, RevertToParent, CurrentTime); });
}

// The press's implicit grab already sends the release here.
void window_capture_mouse(PlatformWindow*, bool) {}

bool clipboard_set_text(PlatformWindow* w, const std::string& utf8) {
    if (!w) return false;
    w->clipboard = utf8;
    XSetSelectionOwner(w->display, w->atom_clipboard, w->window, CurrentTime);
    // Claiming a selection returns no result, so the owner is read back to learn whether the claim
    // held.
    w->owns_clipboard = XGetSelectionOwner(w->display, w->atom_clipboard) == w->window;
    XFlush(w->display);
    return w->owns_clipboard;
}

namespace {

// Limits the whole wait, not each poll.
constexpr int PASTE_WAIT_MS = 1000;

// Waits for the owner's answer; false on timeout. Requests for our own
// clipboard are served meanwhile; every other event waits its turn, so no
// input runs inside the paste.
bool wait_for_selection(PlatformWindow* w, XEvent& reply) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(PASTE_WAIT_MS);
    std::vector<XEvent> later;
    bool answered = false;
    while (!answered) {
        // Empties Xlib's queue before polling, because an answer already read from the socket
        // would not wake poll.
        while (!answered && XPending(w->display) > 0) {
            XEvent e;
            XNextEvent(w->display, &e);
            if (e.type == SelectionNotify && e.xselection.requestor == w->window) {
                reply = e;
                answered = true;
            } else if (e.type == SelectionRequest || e.type == SelectionClear) {
                handle_event(w, e);
            } else {
                later.push_back(e);
            }
        }
        // Measured against a fixed end, so unrelated events cannot stretch the wait: after 300 ms
        // the next poll lasts at most 700.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (answered || left.count() <= 0) break;
        pollfd p{ConnectionNumber(w->display), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
    // XPutBackEvent puts an event at the head of the queue, so going backwards restores the order:
    // for A, B it puts back B, then A, and A is read first.
    for (auto it = later.rbegin(); it != later.rend(); ++it) XPutBackEvent(w->display, &*it);
    return answered;
}

}  // namespace

bool clipboard_get_text(PlatformWindow* w, std::string& utf8) {
    utf8.clear();
    if (!w) return false;
    Window owner = XGetSelectionOwner(w->display, w->atom_clipboard);
    if (owner == None) return false;
    // Our own text is returned directly; no request needs to go through the server.
    if (owner == w->window && w->owns_clipboard) {
        utf8 = w->clipboard;
        return true;
    }
    // Removes what an earlier paste may have left, so old data cannot be taken for the new answer.
    XDeleteProperty(w->display, w->window, w->atom_paste);
    XConvertSelection(w->display, w->atom_clipboard, w->atom_utf8, w->atom_paste, w->window, CurrentTime);
    XFlush(w->display);
    XEvent reply;
    // A None property is the owner's refusal to convert.
    if (!wait_for_selection(w, reply) || reply.xselection.property == None) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 20 reads up to 4 MiB. True deletes the property once
    // it has been read to its end.
    int rc = XGetWindowProperty(w->display, w->window, w->atom_paste, 0, 1 << 20, True, AnyPropertyType, &type,
                                &format, &count, &after, &data);
    // Other types are refused, among them INCR, with which an owner announces a transfer in
    // pieces.
    bool ok = rc == Success && data && format == 8 && (type == w->atom_utf8 || type == XA_STRING);
    if (ok) utf8.assign(reinterpret_cast<char*>(data), count);
    // Xlib can hand out a buffer even when the type or format is not accepted, so it is freed
    // whatever ok says.
    if (data) XFree(data);
    return ok;
}
