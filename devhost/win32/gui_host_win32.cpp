// The plug-in's window in the Windows development host: a top-level window of
// the host's own that the plug-in's child window sits in, the host's message
// loop, and the PNG snapshot of a page. The window's own timer (SetTimer)
// drives it, so the host offers no CLAP timer.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "devhost/host.h"
#include "devhost/host_os.h"

namespace {

using Clock = std::chrono::steady_clock;

const wchar_t* const HOST_WINDOW_CLASS = L"PlivetFLHostWindow";

struct GuiHost {
    Host* host = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
};

GuiHost& gui_host() {
    static GuiHost g;
    return g;
}

// A close ends the host; a resize goes to the plug-in.
LRESULT CALLBACK host_window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    GuiHost& g = gui_host();
    if (message == WM_CLOSE && g.host) {
        g.host->quit.store(true);
        return 0;
    }
    if (message == WM_SIZE && g.gui && g.plugin) {
        uint32_t w = LOWORD(lparam), h = HIWORD(lparam);
        if (w > 0 && h > 0 && g.gui->adjust_size(g.plugin, &w, &h)) g.gui->set_size(g.plugin, w, h);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND open_top_window(uint32_t width, uint32_t height) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = host_window_procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = HOST_WINDOW_CLASS;
    RegisterClassW(&wc);
    RECT frame{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    return CreateWindowExW(0, HOST_WINDOW_CLASS, L"PlivetFL MCP Bridge (plivetfl-host)",
                           WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                           frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// The plug-in's window inside the top window, on the instance it was made for.
bool show_window_of(const clap_plugin_t* plugin, HWND top) {
    GuiHost& g = gui_host();
    auto* gui = plugin ? static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI)) : nullptr;
    clap_window_t parent{};
    parent.api = CLAP_WINDOW_API_WIN32;
    parent.win32 = top;
    if (!gui || !gui->create(plugin, CLAP_WINDOW_API_WIN32, false)) return false;
    g.plugin = plugin;
    g.gui = gui;
    if (!gui->set_parent(plugin, &parent)) return false;
    gui->show(plugin);
    return true;
}

// As FL does before it destroys an instance: the window is hidden and destroyed first.
void close_shown_window() {
    GuiHost& g = gui_host();
    if (!g.plugin) return;
    g.gui->hide(g.plugin);
    g.gui->destroy(g.plugin);
    g.plugin = nullptr;
    g.gui = nullptr;
}

}  // namespace

int run_host_window(Host& host) {
    const HostOptions& o = host.options;
    const clap_plugin_t* first = live_plugin(host);
    auto* first_gui = static_cast<const clap_plugin_gui_t*>(first->get_extension(first, CLAP_EXT_GUI));
    uint32_t width = 0, height = 0;
    first_gui->get_size(first, &width, &height);
    HWND top = open_top_window(width, height);
    if (!top) {
        std::fprintf(stderr, "plivetfl-host: cannot open a window (error %lu)\n", GetLastError());
        return 1;
    }
    GuiHost& g = gui_host();
    g.host = &host;
    int status = 0;
    if (!show_window_of(first, top)) {
        std::fprintf(stderr, "plivetfl-host: the plug-in made no window\n");
        status = 1;
    } else {
        host.closing_instances = close_shown_window;
        LoopWindow window;
        // A project opened while the window is shown: the window follows the instance FL made again.
        window.events = [&] {
            const clap_plugin_t* live = live_plugin(host);
            if (!g.plugin && live && !show_window_of(live, top)) {
                std::fprintf(stderr, "plivetfl-host: the plug-in made no window again after the project opened\n");
                close_shown_window();
                status = 1;
                host.quit.store(true);
            }
        };
        window.wait = [](int timeout_ms) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(timeout_ms), QS_ALLINPUT);
        };
        // A snapshot waits for a few timer ticks so that the window has painted.
        const double seconds = o.snapshot_file.empty() ? o.run_seconds : 0.5;
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
        const bool timed = !o.snapshot_file.empty() || o.run_seconds > 0;
        run_main_loop_until(
            host, [&] { return timed && g.plugin && window_wait_over(g.plugin, o, end); }, 0, &window);
        if (!o.snapshot_file.empty() && g.plugin && !write_page_snapshot(g.plugin, o)) status = 1;
        host.closing_instances = nullptr;
    }
    close_shown_window();
    g = GuiHost{};
    DestroyWindow(top);
    pump_host_messages();
    return status;
}


const void* gui_host_extension(const char*) { return nullptr; }
