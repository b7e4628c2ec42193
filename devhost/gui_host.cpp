// The plug-in's window in the development host: an X11 top-level window that
// the plug-in's child window is parented into, the timer and fd support the
// plug-in drives its window with, and the PNG snapshot of a page.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devhost/engine/host_timers.h"
#include "devhost/host.h"
#include "window/gui_extension.h"

namespace {

using Clock = std::chrono::steady_clock;

// A timer belongs to the clap_host_t that registered it; removal needs both host and id to match.
struct HostTimer {
    const clap_host_t* host;
    clap_id id;
    std::chrono::milliseconds period;
    Clock::time_point due;
};

struct HostFd {
    const clap_host_t* host;
    int fd;
    clap_posix_fd_flags_t flags;
};

// The main thread's timers and watched descriptors, for every instance.
struct GuiLoop {
    std::vector<HostTimer> timers;
    std::vector<HostFd> fds;
    // One counter for all instances, so two plug-ins do not get the same id.
    clap_id next_timer_id = 1;
};

GuiLoop& gui_loop() {
    static GuiLoop loop;
    return loop;
}

// Refuses a null id pointer and a period of 0, which would be due on every turn. The first tick
// comes one full period after registration.
bool register_timer(const clap_host_t* host, uint32_t period_ms, clap_id* id) {
    GuiLoop& loop = gui_loop();
    if (!id || period_ms == 0) return false;
    *id = loop.next_timer_id++;
    auto period = std::chrono::milliseconds(period_ms);
    loop.timers.push_back({host, *id, period, Clock::now() + period});
    return true;
}

bool unregister_timer(const clap_host_t* host, clap_id id) {
    auto& timers = gui_loop().timers;
    return std::erase_if(timers, [&](const HostTimer& t) { return t.host == host && t.id == id; }) > 0;
}

bool register_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags) {
    gui_loop().fds.push_back({host, fd, flags});
    return true;
}

bool modify_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags) {
    for (HostFd& f : gui_loop().fds)
        if (f.host == host && f.fd == fd) f.flags = flags;
    return true;
}

bool unregister_fd(const clap_host_t* host, int fd) {
    auto& fds = gui_loop().fds;
    return std::erase_if(fds, [&](const HostFd& f) { return f.host == host && f.fd == fd; }) > 0;
}

const clap_host_timer_support_t TIMER_SUPPORT = {register_timer, unregister_timer};
const clap_host_posix_fd_support_t FD_SUPPORT = {register_fd, modify_fd, unregister_fd};

// Matches by the address of the instance's own clap_host_t. Null means the instance is no longer
// in the list, and callers then skip the entry they hold.
const clap_plugin_t* plugin_of(Host& host, const clap_host_t* h) {
    for (auto& inst : host.instances)
        if (&inst->host == h) return inst->plugin;
    return nullptr;
}

void fire_due_timers(Host& host) {
    // One reading serves the whole pass, so time spent in callbacks makes no further timer due
    // until the next pass.
    Clock::time_point now = Clock::now();
    // A callback may register or remove timers: work on a copy.
    std::vector<HostTimer> timers = gui_loop().timers;
    for (const HostTimer& t : timers) {
        if (now < t.due) continue;
        // The live entry is rescheduled before its callback, counting from now and not from the
        // missed time, so late ticks are not made up: a 30 ms timer due at 100 and served at 175
        // fires once and is next due at 205.
        for (HostTimer& live : gui_loop().timers)
            if (live.host == t.host && live.id == t.id) live.due = now + t.period;
        // Looked up afresh for each timer, since an earlier callback may have closed the instance.
        const clap_plugin_t* plugin = plugin_of(host, t.host);
        auto* ext = plugin ? static_cast<const clap_plugin_timer_support_t*>(
                                 plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT))
                           : nullptr;
        if (ext) ext->on_timer(plugin, t.id);
    }
}

// The host's watched descriptors and the window's connection, polled while
// FL's main thread waits; what became ready is served after the wait.
struct PolledFds {
    // The two lists are offset by one: polled[0] is the window's own connection and polled[i]
    // belongs to fds[i - 1].
    std::vector<HostFd> fds;
    std::vector<pollfd> polled;
};

void wait_for_fds(PolledFds& p, int own_fd, int timeout_ms) {
    // A copy, so that a plug-in adding or removing descriptors while they are served does not
    // shift the indexes.
    p.fds = gui_loop().fds;
    p.polled.assign(1, pollfd{own_fd, POLLIN, 0});
    for (const HostFd& f : p.fds) p.polled.push_back({f.fd, POLLIN, 0});
    // On a timeout or a failed poll the list is emptied, and serve_ready_fds then has nothing to
    // do.
    if (poll(p.polled.data(), p.polled.size(), timeout_ms) <= 0) p.polled.clear();
}

void serve_ready_fds(Host& host, const PolledFds& p) {
    // Starts at 1 because the X connection in slot 0 is read by handle_top_events.
    for (size_t i = 1; i < p.polled.size(); ++i) {
        short revents = p.polled[i].revents;
        if (!(revents & (POLLIN | POLLERR | POLLHUP))) continue;
        const clap_plugin_t* plugin = plugin_of(host, p.fds[i - 1].host);
        auto* ext = plugin ? static_cast<const clap_plugin_posix_fd_support_t*>(
                                 plugin->get_extension(plugin, CLAP_EXT_POSIX_FD_SUPPORT))
                           : nullptr;
        // Readable data goes before an error: POLLIN with POLLHUP is reported as a read, so the
        // plug-in can take what is left, while POLLHUP alone is reported as an error.
        clap_posix_fd_flags_t flags = (revents & POLLIN) ? CLAP_POSIX_FD_READ : CLAP_POSIX_FD_ERROR;
        if (ext) ext->on_fd(plugin, p.fds[i - 1].fd, flags);
    }
}

// An instance that is going away keeps no timer and no watch of the host.
void forget_instances(const Host& host) {
    for (auto& inst : host.instances) {
        // Has to run while the instances are still in the list, since their host addresses are the
        // keys. An entry left behind would go on being polled or timed with no plug-in to serve
        // it.
        std::erase_if(gui_loop().timers, [&](const HostTimer& t) { return t.host == &inst->host; });
        std::erase_if(gui_loop().fds, [&](const HostFd& f) { return f.host == &inst->host; });
    }
}

struct TopWindow {
    Display* display = nullptr;
    Window window = 0;
    Atom delete_atom = 0;
};

// Fails only when no display can be opened. After success the caller owns both the window and the
// connection.
bool open_top_window(TopWindow& top, uint32_t width, uint32_t height) {
    top.display = XOpenDisplay(nullptr);
    if (!top.display) return false;
    int screen = DefaultScreen(top.display);
    top.window = XCreateSimpleWindow(top.display, RootWindow(top.display, screen), 0, 0, width, height, 0, 0,
                                     BlackPixel(top.display, screen));
    XStoreName(top.display, top.window, "PlivetFL MCP Bridge (plivetfl-host)");
    top.delete_atom = XInternAtom(top.display, "WM_DELETE_WINDOW", False);
    // With this protocol set, the window manager's close button sends a ClientMessage instead of
    // cutting the connection.
    XSetWMProtocols(top.display, top.window, &top.delete_atom, 1);
    // Brings the ConfigureNotify events that carry resizes; ClientMessage needs no mask.
    XSelectInput(top.display, top.window, StructureNotifyMask);
    XMapWindow(top.display, top.window);
    // Waits until the server has handled the requests, so the window id is valid for other
    // connections too before the plug-in gets it as a parent.
    XSync(top.display, False);
    return true;
}

// The plug-in's window inside the top window, on the instance it was made for.
struct ShownWindow {
    // Null while no window is shown; the main loop's events step takes that as the sign to make
    // one.
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
};

const clap_plugin_gui_t* gui_of(const clap_plugin_t* plugin) {
    return plugin ? static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI)) : nullptr;
}

bool show_window_of(ShownWindow& shown, const clap_plugin_t* plugin, const TopWindow& top) {
    const clap_plugin_gui_t* gui = gui_of(plugin);
    clap_window_t parent{};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = top.window;
    if (!gui) return false;
    if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return false;
    // Recorded as soon as create succeeds: if set_parent fails, close_shown_window can still
    // destroy what was made.
    shown = ShownWindow{plugin, gui};
    if (!gui->set_parent(plugin, &parent)) return false;
    gui->show(plugin);
    return true;
}

// As FL does before it destroys an instance: the window is hidden and destroyed first.
void close_shown_window(ShownWindow& shown) {
    if (!shown.plugin) return;
    shown.gui->hide(shown.plugin);
    shown.gui->destroy(shown.plugin);
    // Clearing the record makes a second call harmless and lets the window be made again on a new
    // instance.
    shown = ShownWindow{};
}

// The top window's own events: a resize goes to the plug-in, a close ends the host.
void handle_top_events(Host& host, TopWindow& top, const ShownWindow& shown) {
    // Drains everything, because events Xlib has already read into its own queue would not wake
    // the poll on the connection.
    while (XPending(top.display) > 0) {
        XEvent e;
        XNextEvent(top.display, &e);
        if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == top.delete_atom) host.quit.store(true);
        if (e.type == ConfigureNotify && e.xconfigure.window == top.window && shown.plugin) {
            uint32_t w = static_cast<uint32_t>(e.xconfigure.width), h = static_cast<uint32_t>(e.xconfigure.height);
            // The plug-in may change w and h to a size it supports, and set_size then gets the
            // adjusted pair. X sends ConfigureNotify for moves as well, so the size can be the
            // same as before.
            shown.gui->adjust_size(shown.plugin, &w, &h);
            shown.gui->set_size(shown.plugin, w, h);
        }
    }
}

}  // namespace

// The option wins, then a non-empty TMPDIR, then /tmp. A trailing slash is not doubled:
// "/var/tmp/" gives "/var/tmp/plivetfl-window".
std::string dump_prefix(const HostOptions& o) {
    if (!o.dump_prefix.empty()) return o.dump_prefix;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    return dir + (dir.back() == '/' ? "" : "/") + "plivetfl-window";
}

void dump_window(const clap_plugin_t* plugin, const HostOptions& o) {
    auto* ext = static_cast<const plivetfl_window_snapshot_t*>(plugin->get_extension(plugin, PLIVETFL_EXT_WINDOW_SNAPSHOT));
    std::string prefix = dump_prefix(o);
    if (!ext || !ext->dump(plugin, (prefix + ".png").c_str(), (prefix + ".json").c_str()))
        std::fprintf(stderr, "plivetfl-host: the plug-in wrote no dump (see its log)\n");
}

// Needs a live instance that offers the GUI extension, which run_gui_host checks first; the
// extension is used here without a test. Returns 0, or 1 when a window or the snapshot failed.
int run_host_window(Host& host) {
    const HostOptions& o = host.options;
    const clap_plugin_t* first = live_plugin(host);
    uint32_t width = 0, height = 0;
    gui_of(first)->get_size(first, &width, &height);
    TopWindow top;
    if (!open_top_window(top, width, height)) {
        std::fprintf(stderr, "plivetfl-host: --gui needs an X display (set DISPLAY or run under xvfb-run)\n");
        return 1;
    }
    ShownWindow shown;
    int status = 0;
    if (!show_window_of(shown, first, top)) {
        std::fprintf(stderr, "plivetfl-host: the plug-in made no window\n");
        status = 1;
    } else {
        // This hook and the pump below hold references to locals of this function, so both are
        // taken back before it returns.
        host.closing_instances = [&] {
            close_shown_window(shown);
            forget_instances(host);
        };
        // Serves the top window's events and the timers, but not the watched descriptors.
        pump_modal_loops_with(host, [&] {
            handle_top_events(host, top, shown);
            fire_due_timers(host);
        });
        // Filled by the wait step and read by the woken step, so it has to outlive a single turn
        // of the loop.
        PolledFds polled;
        LoopWindow window;
        // A project opened while the window is shown: the window follows the instance FL made again.
        window.events = [&] {
            const clap_plugin_t* live = live_plugin(host);
            // The plug-in is null here after the closing hook ran, and a live one means FL has an
            // instance again.
            if (!shown.plugin && live && !show_window_of(shown, live, top)) {
                std::fprintf(stderr, "plivetfl-host: the plug-in made no window again after the project opened\n");
                // Removes a window that was created but could not be parented.
                close_shown_window(shown);
                status = 1;
                host.quit.store(true);
            }
            handle_top_events(host, top, shown);
        };
        window.wait = [&](int timeout_ms) { wait_for_fds(polled, ConnectionNumber(top.display), timeout_ms); };
        window.woken = [&] {
            serve_ready_fds(host, polled);
            fire_due_timers(host);
            // The window is tested first, so a dump requested while none is shown stays pending
            // instead of being used up.
            if (shown.plugin && host.dump_requested.exchange(false)) dump_window(shown.plugin, o);
        };
        // A snapshot waits for a few timer ticks so that the window has painted.
        Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                   o.snapshot_file.empty() ? o.run_seconds : 0.5));
        // Without a snapshot file and with run_seconds at 0 there is no deadline, and the
        // condition below stays false.
        bool timed = !o.snapshot_file.empty() || o.run_seconds > 0;
        run_main_loop_until(
            host, [&] { return timed && shown.plugin && window_wait_over(shown.plugin, o, end); }, 0, &window);
        pump_modal_loops_with(host, nullptr);
        // Written while the plug-in's window is still open, before the clean-up below.
        if (!o.snapshot_file.empty() && shown.plugin && !write_page_snapshot(shown.plugin, o)) status = 1;
        host.closing_instances = nullptr;
    }
    // The plug-in's window goes first: destroying the top window would take its child windows with
    // it. A failed start comes through here too.
    close_shown_window(shown);
    XDestroyWindow(top.display, top.window);
    XCloseDisplay(top.display);
    return status;
}


const void* gui_host_extension(const char* id) {
    // Compared as text, not by pointer; a null id becomes an empty name and matches neither
    // extension.
    std::string name = id ? id : "";
    if (name == CLAP_EXT_TIMER_SUPPORT) return &TIMER_SUPPORT;
    if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &FD_SUPPORT;
    return nullptr;
}
