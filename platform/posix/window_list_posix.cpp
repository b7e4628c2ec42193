// The process's windows on POSIX: the host program keeps them (FL's dialogs
// and render window in the development host) and exports their functions;
// without such a host the process has no windows.
#include <dlfcn.h>

#include "platform/posix/host_windows.h"
#include "platform/window.h"

namespace {

// The capacity offered to the host when it fills a list of handles; the vectors are made this long
// first and cut to the count it returns.
constexpr size_t MAX_WINDOWS = 4096;

// Looks the export up anew on each call and gives null when the symbol is absent, so callers test
// the result before they use a member.
const HostWindowApi* api() {
    auto fn = reinterpret_cast<HostWindowsFn>(::dlsym(RTLD_DEFAULT, HOST_WINDOWS_SYMBOL));
    return fn ? fn() : nullptr;
}

// The vector needs its full size before the call because the host writes straight into it. The
// returned count must not exceed the capacity passed, or resize would append zero handles.
std::vector<WindowHandle> listed(size_t (*list)(uint64_t*, size_t)) {
    std::vector<WindowHandle> out(MAX_WINDOWS);
    out.resize(list ? list(out.data(), out.size()) : 0);
    return out;
}

// A text cut as a Win32 buffer of `max_chars` characters, its NUL included, cuts it.
std::string cut_text(size_t (*read)(uint64_t, char*, size_t), WindowHandle w, size_t max_chars) {
    // A limit of 0 leaves no room even for the NUL, and max_chars - 1 below would wrap to a huge
    // number.
    if (!read || max_chars == 0) return "";
    // UTF-8 needs at most 4 bytes for a character, so the read itself does not cut a text that
    // fits the limit.
    std::string text(4 * max_chars, '\0');
    text.resize(read(w, text.data(), text.size()));
    size_t units = 0, at = 0;
    // Counts UTF-16 units while walking UTF-8 bytes. With max_chars 4, "a", an emoji and "b" count
    // 1, 3 and then 4, which is over the limit of 3, so the loop stops at byte 5 and the "b" is
    // dropped.
    for (; at < text.size(); ++at) {
        auto c = static_cast<unsigned char>(text[at]);
        // Continuation bytes cost nothing and never stop the loop, so a cut falls before a lead
        // byte and not inside a character.
        if ((c & 0xC0) == 0x80) continue;
        // A four-byte lead stands for a code point above U+FFFF, which UTF-16 writes as a
        // surrogate pair.
        size_t need = (c & 0xF8) == 0xF0 ? 2 : 1;
        if (units + need > max_chars - 1) break;
        units += need;
    }
    text.resize(at);
    return text;
}

}  // namespace

std::vector<WindowHandle> process_top_windows() {
    const HostWindowApi* a = api();
    return a ? listed(a->top_windows) : std::vector<WindowHandle>{};
}

std::vector<WindowHandle> window_descendants(WindowHandle window) {
    const HostWindowApi* a = api();
    std::vector<WindowHandle> out(MAX_WINDOWS);
    out.resize(a ? a->child_windows(window, out.data(), out.size()) : 0);
    return out;
}

std::string window_class(WindowHandle window, size_t max_chars) {
    const HostWindowApi* a = api();
    return a ? cut_text(a->class_name, window, max_chars) : "";
}

std::string window_title(WindowHandle window, size_t max_chars) {
    const HostWindowApi* a = api();
    return a ? cut_text(a->text, window, max_chars) : "";
}

bool window_send_set_text(WindowHandle window, const std::string& text) {
    const HostWindowApi* a = api();
    return a && a->set_text(window, text.c_str()) != 0;
}

std::string window_send_get_text(WindowHandle window, size_t max_chars) { return window_title(window, max_chars); }

bool window_post(WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam) {
    const HostWindowApi* a = api();
    return a && a->post(window, message, wparam, lparam) != 0;
}

WindowHandle window_owner(WindowHandle window) {
    const HostWindowApi* a = api();
    return a ? a->owner(window) : 0;
}

WindowHandle window_parent(WindowHandle window) {
    const HostWindowApi* a = api();
    return a ? a->parent(window) : 0;
}

bool window_enabled(WindowHandle window) {
    const HostWindowApi* a = api();
    return a && a->enabled(window) != 0;
}

bool window_visible(WindowHandle window) {
    const HostWindowApi* a = api();
    return a && a->visible(window) != 0;
}

int window_control_id(WindowHandle window) {
    const HostWindowApi* a = api();
    return a ? a->control_id(window) : 0;
}

WindowHandle focused_window() {
    const HostWindowApi* a = api();
    return a ? a->focus() : 0;
}

WindowHandle foreground_window() {
    const HostWindowApi* a = api();
    return a ? a->foreground() : 0;
}

bool set_foreground_window(WindowHandle window) {
    const HostWindowApi* a = api();
    return a && a->set_foreground(window) != 0;
}

void bring_window_to_top(WindowHandle window) {
    if (const HostWindowApi* a = api()) a->bring_to_top(window);
}

uint32_t send_key_press(uint16_t virtual_key) {
    const HostWindowApi* a = api();
    return a ? a->send_key(virtual_key, 0) + a->send_key(virtual_key, 1) : 0;
}

// Keys outside the switch give 0, which a caller can tell from the codes listed, as none of those
// is 0.
uint32_t virtual_key_scan_code(uint16_t virtual_key) {
    // The scan codes of set 1 for the keys the plug-in presses.
    switch (virtual_key) {
        case VIRTUAL_KEY_RETURN: return 0x1C;
        case VIRTUAL_KEY_ESCAPE: return 0x01;
        case 'Y': return 0x15;
        case 'N': return 0x31;
        default: return 0;
    }
}
