/*
 * Picks windows out of the process's top-level list by class, by a file-name box inside them, or
 * by a disabled owner, and takes the first that is visible and enabled. The modal test rests on
 * the Windows habit of disabling a dialog's owner while the dialog is open. No handle is kept
 * between calls, so each answer describes the windows as they are at that moment.
 */
#include "engine/fl_windows.h"

#include <cctype>

namespace {

constexpr size_t CLASS_CHARS = 64, TITLE_CHARS = 256;
constexpr int FILE_NAME_BOX_ID = 1148;

bool is_class(WindowHandle w, const char* name) { return w && same_text_ignoring_case(window_class(w, CLASS_CHARS), name); }

bool usable(WindowHandle w) { return window_visible(w) && window_enabled(w); }

}  // namespace

bool same_text_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

WindowHandle find_filename_box(WindowHandle dialog) {
    std::vector<WindowHandle> children = window_descendants(dialog);
    // A full pass by control number comes first, so a match by number wins over a nested "Edit"
    // that stands earlier in the list.
    for (WindowHandle c : children)
        if (window_control_id(c) == FILE_NAME_BOX_ID) return c;
    for (WindowHandle c : children) {
        WindowHandle combo = window_parent(c);
        if (is_class(c, "Edit") && window_visible(c) && is_class(combo, "ComboBox") &&
            is_class(window_parent(combo), "FloatNotifySink"))
            return c;
    }
    return 0;
}

WindowHandle match_top_window(const std::string& class_name, bool needs_file_box) {
    // The file-box test comes last because it walks all of a window's descendants.
    for (WindowHandle w : process_top_windows())
        if (usable(w) && same_text_ignoring_case(window_class(w, CLASS_CHARS), class_name) && (!needs_file_box || find_filename_box(w)))
            return w;
    return 0;
}

WindowHandle find_render_window() {
    WindowHandle w = match_top_window("TWAVRenderForm", false);
    return w ? w : match_top_window("TRenderForm", false);
}

WindowHandle match_modal_window() {
    for (WindowHandle w : process_top_windows()) {
        WindowHandle owner = window_owner(w);
        if (usable(w) && owner && !window_enabled(owner)) return w;
    }
    return 0;
}

std::string find_modal_window() {
    WindowHandle w = match_modal_window();
    if (!w) return "";
    std::string title = window_title(w, TITLE_CHARS);
    // The placeholder keeps an untitled modal window distinct from the empty answer for none.
    return title.empty() ? "(a window without a title)" : title;
}
