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

MessageAnswer message_box(PlatformWindow* owner, const std::string& title, const std::string& text,
                          MessageButtons buttons, MessageIcon icon);

// A back-end without native boxes (the development host) records each box and
// answers from a script, then with the safe default (OK alone, else Cancel).
struct MessageBoxCall {
    std::string title;
    std::string text;
    MessageButtons buttons = MessageButtons::ok;
    MessageIcon icon = MessageIcon::warning;
};
std::vector<MessageBoxCall>& recorded_message_boxes();
void script_message_box_answers(const std::vector<MessageAnswer>& answers);
