/*
 * Finds the modal window now showing, collects its texts and answers it with one key. The texts
 * are read first, because the key may close the window.
 */
#include "engine/fl_dialog.h"

#include "core/log.h"
#include "engine/fl_windows.h"

namespace {

constexpr size_t TEXT_CHARS = 512, LOGGED_BYTES = 80;
constexpr uint16_t KEY_Y = 'Y', KEY_N = 'N';

uint16_t virtual_key_of(const std::string& key) {
    if (key == "ok" || key == "enter") return VIRTUAL_KEY_RETURN;
    if (key == "cancel" || key == "escape") return VIRTUAL_KEY_ESCAPE;
    if (key == "yes") return KEY_Y;
    if (key == "no") return KEY_N;
    return 0;
}

// The key as messages to the window, as its message loop would have made them.
void post_key(WindowHandle window, uint16_t vk) {
    // Bits 16 to 23 carry the scan code and the low word a repeat count of 1: scan code 0x15 gives
    // 0x150001.
    int64_t down = static_cast<int64_t>(virtual_key_scan_code(vk)) << 16 | 1;
    window_post(window, WINDOW_MSG_KEYDOWN, vk, down);
    // Only letters need the character message, in lower case: 'Y' is sent as 'y'.
    if (vk != VIRTUAL_KEY_RETURN && vk != VIRTUAL_KEY_ESCAPE)
        window_post(window, WINDOW_MSG_CHAR, static_cast<uint64_t>(vk - 'A' + 'a'), down);
    // Bits 30 and 31 say that the key was down and is now released.
    window_post(window, WINDOW_MSG_KEYUP, vk, down | 0xC0000000);
}

}  // namespace

std::string dialog_texts(WindowHandle window) {
    std::string out;
    std::vector<WindowHandle> all{window};
    for (WindowHandle c : window_descendants(window)) all.push_back(c);
    for (WindowHandle w : all) {
        std::string text = window_title(w, TEXT_CHARS);
        if (text.empty()) continue;
        if (!out.empty()) out += " | ";
        out += text;
    }
    return out;
}

bool fl_dialog(const std::string& key, std::string& texts) {
    WindowHandle window = match_modal_window();
    if (!window) return false;
    texts = dialog_texts(window);
    uint16_t vk = virtual_key_of(key);
    if (!vk) return true;
    set_foreground_window(window);
    bring_window_to_top(window);
    // A simulated key press goes to whichever window has the focus, and Windows may refuse the
    // change of foreground, so otherwise the key is posted to this window directly.
    if (foreground_window() == window) send_key_press(vk);
    else post_key(window, vk);
    log_line("dialog '" + texts.substr(0, LOGGED_BYTES) + "' <- " + key);
    return true;
}
