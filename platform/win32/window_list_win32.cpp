// The process's own windows through user32: EnumWindows filtered by
// GetWindowThreadProcessId, their texts, states and messages, SendInput.
#include <windows.h>

#include "platform/win32/wide_text.h"
#include "platform/window.h"

namespace {

HWND hwnd_of(WindowHandle window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }

WindowHandle handle_of(HWND window) { return static_cast<WindowHandle>(reinterpret_cast<uintptr_t>(window)); }

// `context` is the caller's vector, still alive because the enumeration finishes before
// EnumWindows returns. Returning TRUE carries on with the next window; FALSE would stop the list
// there.
BOOL CALLBACK add_if_own(HWND window, LPARAM context) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) reinterpret_cast<std::vector<WindowHandle>*>(context)->push_back(handle_of(window));
    return TRUE;
}

// Unlike add_if_own, takes each window without looking at its process.
BOOL CALLBACK add_window(HWND window, LPARAM context) {
    reinterpret_cast<std::vector<WindowHandle>*>(context)->push_back(handle_of(window));
    return TRUE;
}

// `max_chars` includes the closing NUL: with 4, the title "Mixer" comes back as "Mix". `read`
// returns the characters copied without that NUL; zero or less becomes a count of 0, since -1
// would tell utf8_of to look for a NUL.
template <typename Read>
std::string read_text(size_t max_chars, Read read) {
    if (max_chars == 0) return "";
    std::wstring text(max_chars, L'\0');
    int n = read(text.data(), static_cast<int>(max_chars));
    return utf8_of(text.data(), n > 0 ? n : 0);
}

INPUT key_input(uint16_t virtual_key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

}  // namespace

// EnumWindows lists top-level windows in Z order, front first.
std::vector<WindowHandle> process_top_windows() {
    std::vector<WindowHandle> out;
    EnumWindows(add_if_own, reinterpret_cast<LPARAM>(&out));
    return out;
}

std::vector<WindowHandle> window_descendants(WindowHandle window) {
    std::vector<WindowHandle> out;
    // The system walks down through children of children, so the list holds descendants of every
    // depth.
    EnumChildWindows(hwnd_of(window), add_window, reinterpret_cast<LPARAM>(&out));
    return out;
}

std::string window_class(WindowHandle window, size_t max_chars) {
    return read_text(max_chars, [&](wchar_t* into, int n) { return GetClassNameW(hwnd_of(window), into, n); });
}

std::string window_title(WindowHandle window, size_t max_chars) {
    // For a window of another process GetWindowTextW reads only the stored caption and sends no
    // message; window_send_get_text does send one and so also reaches the text of edit controls
    // there.
    return read_text(max_chars, [&](wchar_t* into, int n) { return GetWindowTextW(hwnd_of(window), into, n); });
}

bool window_send_set_text(WindowHandle window, const std::string& text) {
    std::wstring wide = wide_of(text);
    // SendMessageW returns only after the window has handled the message, so `wide` lives long
    // enough. It also means that a window that hangs holds up the caller.
    return SendMessageW(hwnd_of(window), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str())) != 0;
}

std::string window_send_get_text(WindowHandle window, size_t max_chars) {
    return read_text(max_chars, [&](wchar_t* into, int n) {
        return static_cast<int>(SendMessageW(hwnd_of(window), WM_GETTEXT, static_cast<WPARAM>(n),
                                             reinterpret_cast<LPARAM>(into)));
    });
}

// Returns as soon as the message is queued, so true does not mean it was handled, and a pointer in
// `lparam` must stay valid until it is.
bool window_post(WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam) {
    return PostMessageW(hwnd_of(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)) != 0;
}

WindowHandle window_owner(WindowHandle window) { return handle_of(GetWindow(hwnd_of(window), GW_OWNER)); }

// GetAncestor's parent, which unlike GetParent never answers the owner.
WindowHandle window_parent(WindowHandle window) {
    HWND parent = GetAncestor(hwnd_of(window), GA_PARENT);
    // A top-level window has the desktop as its parent; that is reported as 0, so a walk up the
    // parents ends there.
    return parent == GetDesktopWindow() ? 0 : handle_of(parent);
}

bool window_enabled(WindowHandle window) { return IsWindowEnabled(hwnd_of(window)) != 0; }

bool window_visible(WindowHandle window) { return IsWindowVisible(hwnd_of(window)) != 0; }

int window_control_id(WindowHandle window) { return GetDlgCtrlID(hwnd_of(window)); }

// GetFocus sees only windows of the calling thread's message queue and gives 0 when the focus is
// elsewhere, whereas the foreground window is system-wide.
WindowHandle focused_window() { return handle_of(GetFocus()); }

WindowHandle foreground_window() { return handle_of(GetForegroundWindow()); }

// The system may refuse to hand over the foreground, and the result is then false.
bool set_foreground_window(WindowHandle window) { return SetForegroundWindow(hwnd_of(window)) != 0; }

void bring_window_to_top(WindowHandle window) { BringWindowToTop(hwnd_of(window)); }

uint32_t send_key_press(uint16_t virtual_key) {
    // Press and release go in one call, so no other input can fall between them. The result is the
    // number of events inserted: 2 when both went in, 0 when input was blocked.
    INPUT inputs[2] = {key_input(virtual_key, false), key_input(virtual_key, true)};
    return SendInput(2, inputs, sizeof(INPUT));
}

uint32_t virtual_key_scan_code(uint16_t virtual_key) { return MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC); }
