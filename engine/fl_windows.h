// Finding FL's own windows among the process's windows: its save dialog with
// the file-name box, its render window, and whatever modal window it shows.
#pragma once

#include <string>

#include "platform/window.h"

// Window classes and texts compared as Windows compares them (ASCII letters without case).
bool same_text_ignoring_case(const std::string& a, const std::string& b);
// A visible, enabled top-level window of the class (compared without case);
// with `needs_file_box`, only one that holds a file-name box. 0 when none.
WindowHandle match_top_window(const std::string& class_name, bool needs_file_box);
// The dialog's file-name box: control 1148, else a visible "Edit" in a
// "ComboBox" in a "FloatNotifySink". 0 when none.
WindowHandle find_filename_box(WindowHandle dialog);
// FL's render window ("TWAVRenderForm", else "TRenderForm"), 0 when none.
WindowHandle find_render_window();
// A visible, enabled top-level window whose owner exists and is disabled; 0 when none.
WindowHandle match_modal_window();
// Its title, "(a window without a title)" for an empty one, "" when no modal window shows.
std::string find_modal_window();
