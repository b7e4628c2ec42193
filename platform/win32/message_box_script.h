// The Windows back-end's record of message boxes and file dialogs and their
// scripted answers: each is kept, and a scripted answer (tests, automation)
// answers it in place of the user.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/dialogs.h"

struct MessageBoxScript {
    std::vector<MessageBoxCall> calls;
    std::deque<MessageAnswer> answers;
    std::vector<FileDialogCall> dialogs;
    std::deque<std::string> paths;
};

inline MessageBoxScript& message_box_script() {
    static MessageBoxScript script;
    return script;
}

// Records the box; true with the next scripted answer when one is left.
inline bool scripted_message_box(const MessageBoxCall& call, MessageAnswer& answer) {
    MessageBoxScript& s = message_box_script();
    s.calls.push_back(call);
    if (s.answers.empty()) return false;
    answer = s.answers.front();
    s.answers.pop_front();
    return true;
}

// Records the dialog; true with the next scripted path ("" for Cancel) when one is left.
inline bool scripted_file_dialog(const FileDialogCall& call, std::string& path) {
    MessageBoxScript& s = message_box_script();
    s.dialogs.push_back(call);
    if (s.paths.empty()) return false;
    path = s.paths.front();
    s.paths.pop_front();
    return true;
}
