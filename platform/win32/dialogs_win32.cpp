// The desktop through the shell and the user's message boxes. Every box is
// recorded; a box with a scripted answer (tests, automation) is answered
// without being shown.
#include <windows.h>
#include <shellapi.h>

#include <vector>


#include "platform/dialogs.h"
#include <commdlg.h>

#include "platform/win32/message_box_script.h"
#include "platform/win32/wide_text.h"
#include "platform/win32/window_handle.h"

namespace {

// ShellExecute answers above 32 for success.
bool shell_execute(const wchar_t* program, const std::wstring& file) {
    // With a program, `file` is its argument text; without one, `file` itself is opened by
    // whatever handles its type.
    HINSTANCE rc = program ? ShellExecuteW(nullptr, L"open", program, file.c_str(), nullptr, SW_SHOWNORMAL)
                           : ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(rc) > 32;
}

// Icons other than the question show as a warning, and a default button other than 2 leaves the
// first one as default.
UINT box_style(MessageButtons buttons, MessageIcon icon, int default_button) {
    UINT style = icon == MessageIcon::question ? MB_ICONQUESTION : MB_ICONWARNING;
    if (default_button == 2) style |= MB_DEFBUTTON2;
    if (buttons == MessageButtons::ok_cancel) return style | MB_OKCANCEL;
    if (buttons == MessageButtons::yes_no_cancel) return style | MB_YESNOCANCEL;
    return style | MB_OK;
}

MessageAnswer answer_of(int id) {
    switch (id) {
        case IDOK: return MessageAnswer::ok;
        case IDYES: return MessageAnswer::yes;
        case IDNO: return MessageAnswer::no;
        // Covers IDCANCEL and also 0, which MessageBoxW gives when it cannot show the box; the
        // caller then sees a refusal.
        default: return MessageAnswer::cancel;
    }
}

}  // namespace

bool shell_open(const std::string& path) { return shell_execute(nullptr, wide_of(path)); }

bool shell_open_text_editor(const std::string& path) {
    // The file as one quoted argument of Notepad.
    return shell_execute(L"notepad.exe", L"\"" + wide_of(path) + L"\"");
}

MessageAnswer message_box(PlatformWindow* owner, const std::string& title, const std::string& text,
                          MessageButtons buttons, MessageIcon icon, int default_button) {
    MessageAnswer answer;
    // Asked first, so a scripted answer returns before any window appears.
    if (scripted_message_box({title, text, buttons, icon, default_button}, answer)) return answer;
    int id = MessageBoxW(owner ? platform_window_handle(owner) : nullptr, wide_of(text).c_str(),
                         wide_of(title).c_str(), box_style(buttons, icon, default_button));
    return answer_of(id);
}

// The common open and save dialogs over the owner's top window: open takes
// only an existing file, save a path in an existing folder and asks before
// it replaces a file.
std::string file_dialog(PlatformWindow* owner, bool save, const std::string& title, const FileFilter& filter,
                        const std::string& default_extension) {
    std::string scripted;
    if (scripted_file_dialog({save, title, filter, default_extension}, scripted)) return scripted;
    // Windows wants name and pattern each ended by a NUL and one more NUL after the list: "Text"
    // with "*.txt" becomes Text, NUL, *.txt, NUL, NUL. The NULs are pushed singly because
    // appending a C string would stop at them.
    std::wstring types = wide_of(filter.name);
    types.push_back(L'\0');
    types += wide_of(filter.pattern);
    types.push_back(L'\0');
    types.push_back(L'\0');
    std::wstring caption = wide_of(title), extension = wide_of(default_extension);
    // lpstrDefExt is given without its dot: ".txt" becomes "txt".
    if (!extension.empty() && extension[0] == L'.') extension.erase(0, 1);
    // The dialog reads this buffer as the initial file name and writes the chosen path into it;
    // all zeros means no initial name.
    std::vector<wchar_t> file(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    HWND window = owner ? platform_window_handle(owner) : nullptr;
    ofn.hwndOwner = window ? GetAncestor(window, GA_ROOT) : nullptr;
    ofn.lpstrFilter = types.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = caption.c_str();
    // `types`, `caption`, `extension` and `file` are only pointed to by `ofn`, so they must
    // outlive the dialog call.
    ofn.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER |
                (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    BOOL chosen = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    // Cancelling and a failing dialog both give an empty string.
    return chosen ? utf8_of(file.data()) : std::string();
}

// The live list, not a copy: later boxes show up in it.
std::vector<MessageBoxCall>& recorded_message_boxes() { return message_box_script().calls; }

// Replaces answers still waiting from an earlier script instead of adding to them.
void script_message_box_answers(const std::vector<MessageAnswer>& answers) {
    message_box_script().answers.assign(answers.begin(), answers.end());
}

std::vector<FileDialogCall>& recorded_file_dialogs() { return message_box_script().dialogs; }

// As with the message boxes, paths not yet used are dropped.
void script_file_dialog_answers(const std::vector<std::string>& paths) {
    message_box_script().paths.assign(paths.begin(), paths.end());
}
