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

}  // namespace

int run_host_window(Host& host, const clap_plugin_t* plugin, const clap_plugin_gui_t* gui) {
    const HostOptions& o = host.options;
    uint32_t width = 0, height = 0;
    gui->get_size(plugin, &width, &height);
    HWND top = open_top_window(width, height);
    if (!top) {
        std::fprintf(stderr, "plivetfl-host: cannot open a window (error %lu)\n", GetLastError());
        return 1;
    }
    clap_window_t parent{};
    parent.api = CLAP_WINDOW_API_WIN32;
    parent.win32 = top;
    int status = 0;
    if (!gui->create(plugin, CLAP_WINDOW_API_WIN32, false) || !gui->set_parent(plugin, &parent)) {
        std::fprintf(stderr, "plivetfl-host: the plug-in made no window\n");
        status = 1;
    } else {
        gui_host() = GuiHost{&host, plugin, gui};
        gui->show(plugin);
        // A snapshot waits for a few timer ticks so that the window has painted.
        const double seconds = o.snapshot_file.empty() ? o.run_seconds : 0.5;
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
        const bool timed = !o.snapshot_file.empty() || o.run_seconds > 0;
        while (!host.quit.load() && !(timed && window_wait_over(plugin, o, end))) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
            run_main_thread_callbacks(host);
        }
        if (!o.snapshot_file.empty() && !write_page_snapshot(plugin, o)) status = 1;
        gui_host() = GuiHost{};
        gui->hide(plugin);
    }
    gui->destroy(plugin);
    DestroyWindow(top);
    pump_host_messages();
    return status;
}


const void* gui_host_extension(const char*) { return nullptr; }
