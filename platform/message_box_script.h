// The record of message boxes and their scripted answers, the same on every
// back-end: each box is kept, and a scripted answer (tests, automation)
// answers it in place of the user.
#pragma once

#include <deque>
#include <vector>

#include "platform/dialogs.h"

struct MessageBoxScript {
    std::vector<MessageBoxCall> calls;
    std::deque<MessageAnswer> answers;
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
