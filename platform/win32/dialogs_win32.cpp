// The desktop through the shell and the user's message boxes. Every box is
// recorded; a box with a scripted answer (tests, automation) is answered
// without being shown.
#include <windows.h>
#include <shellapi.h>


#include "platform/dialogs.h"
#include "platform/message_box_script.h"
#include "platform/win32/wide_text.h"
#include "platform/win32/window_handle.h"

namespace {

// ShellExecute answers above 32 for success.
bool shell_execute(const wchar_t* program, const std::wstring& file) {
    HINSTANCE rc = program ? ShellExecuteW(nullptr, L"open", program, file.c_str(), nullptr, SW_SHOWNORMAL)
                           : ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(rc) > 32;
}

UINT box_style(MessageButtons buttons, MessageIcon icon) {
    UINT style = icon == MessageIcon::question ? MB_ICONQUESTION : MB_ICONWARNING;
    if (buttons == MessageButtons::ok_cancel) return style | MB_OKCANCEL;
    if (buttons == MessageButtons::yes_no_cancel) return style | MB_YESNOCANCEL;
    return style | MB_OK;
}

MessageAnswer answer_of(int id) {
    switch (id) {
        case IDOK: return MessageAnswer::ok;
        case IDYES: return MessageAnswer::yes;
        case IDNO: return MessageAnswer::no;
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
                          MessageButtons buttons, MessageIcon icon) {
    MessageAnswer answer;
    if (scripted_message_box({title, text, buttons, icon}, answer)) return answer;
    int id = MessageBoxW(owner ? platform_window_handle(owner) : nullptr, wide_of(text).c_str(),
                         wide_of(title).c_str(), box_style(buttons, icon));
    return answer_of(id);
}

std::vector<MessageBoxCall>& recorded_message_boxes() { return message_box_script().calls; }

void script_message_box_answers(const std::vector<MessageAnswer>& answers) {
    message_box_script().answers.assign(answers.begin(), answers.end());
}
