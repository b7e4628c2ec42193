// The desktop around the plug-in: opening files in their default program, and
// modal message boxes owned by the plug-in's window.
#pragma once

#include <string>
#include <vector>

struct PlatformWindow;

// Opens the file with the desktop's default program ("open"): starts it and
// returns at once, true when it could be started.
bool shell_open(const std::string& path);

// Opens the file in a plain text editor, the fallback of shell_open; started
// the same way.
bool shell_open_text_editor(const std::string& path);

enum class MessageButtons { ok, ok_cancel, yes_no_cancel };
enum class MessageIcon { warning, question };
enum class MessageAnswer { ok, cancel, yes, no };

// default_button: 1 for the first button, 2 for the second.
MessageAnswer message_box(PlatformWindow* owner, const std::string& title, const std::string& text,
                          MessageButtons buttons, MessageIcon icon, int default_button = 1);

// One entry of a file dialog's type list.
struct FileFilter {
    std::string name;     // as shown
    std::string pattern;  // "*.mp3;*.wav"
};

// The open or save dialog over the owner's top window: the chosen path
// (UTF-8), or "" when cancelled. Open answers only an existing file; save a
// path in an existing folder, and asks before it replaces a file.
std::string file_dialog(PlatformWindow* owner, bool save, const std::string& title, const FileFilter& filter,
                        const std::string& default_extension);

// A back-end without native boxes (the development host) records each box and
// dialog and answers from a script, then with the safe default (OK alone,
// else Cancel; a dialog cancels). The script is the in-process one below, then
// the file named by PLIVETFL_DIALOG_ANSWERS (one answer a line, taken from its
// top: ok, cancel, yes, no or a path); every box and dialog is appended as a
// JSON line to the file named by PLIVETFL_DIALOG_RECORD.
struct MessageBoxCall {
    std::string title;
    std::string text;
    MessageButtons buttons = MessageButtons::ok;
    MessageIcon icon = MessageIcon::warning;
    int default_button = 1;
};
std::vector<MessageBoxCall>& recorded_message_boxes();
void script_message_box_answers(const std::vector<MessageAnswer>& answers);

struct FileDialogCall {
    bool save = false;
    std::string title;
    FileFilter filter;
    std::string default_extension;
};
std::vector<FileDialogCall>& recorded_file_dialogs();
// Each a typed path, or "" for Cancel; a save onto an existing file also takes
// the next box answer (Yes replaces).
void script_file_dialog_answers(const std::vector<std::string>& paths);
