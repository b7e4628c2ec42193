// No native message boxes here: each box is recorded, shown on stderr, and
// answered from the script or with the default.
#include <cstdio>
#include <deque>

#include "platform/dialogs.h"

namespace {

struct BoxScript {
    std::vector<MessageBoxCall> calls;
    std::deque<MessageAnswer> answers;
};

BoxScript& box_script() {
    static BoxScript script;
    return script;
}

}  // namespace

MessageAnswer message_box(PlatformWindow*, const std::string& title, const std::string& text,
                          MessageButtons buttons, MessageIcon icon) {
    BoxScript& s = box_script();
    s.calls.push_back({title, text, buttons, icon});
    std::fprintf(stderr, "[%s] %s\n", title.c_str(), text.c_str());
    if (!s.answers.empty()) {
        MessageAnswer a = s.answers.front();
        s.answers.pop_front();
        return a;
    }
    return buttons == MessageButtons::ok ? MessageAnswer::ok : MessageAnswer::cancel;
}

std::vector<MessageBoxCall>& recorded_message_boxes() { return box_script().calls; }

void script_message_box_answers(const std::vector<MessageAnswer>& answers) {
    box_script().answers.assign(answers.begin(), answers.end());
}
