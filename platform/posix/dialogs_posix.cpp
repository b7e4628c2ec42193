#include "platform/dialogs.h"
#include "platform/message_box_script.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace {

// Starts `program path` on its own and returns at once, as the Windows shell
// call it stands for does: FL's main thread never waits for the program. A
// thread of its own collects the program's exit, so none is left a zombie.
bool start_opener(const char* program, const std::string& path) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    int rc = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

}  // namespace

bool shell_open(const std::string& path) { return start_opener("xdg-open", path); }

bool shell_open_text_editor(const std::string& path) {
    const char* editor = std::getenv("VISUAL");
    if (!editor || !*editor) editor = std::getenv("EDITOR");
    return editor && *editor && start_opener(editor, path);
}

// No native message boxes here: each box is recorded, shown on stderr, and
// answered from the script or with the default.
MessageAnswer message_box(PlatformWindow*, const std::string& title, const std::string& text,
                          MessageButtons buttons, MessageIcon icon) {
    std::fprintf(stderr, "[%s] %s\n", title.c_str(), text.c_str());
    MessageAnswer answer;
    if (scripted_message_box({title, text, buttons, icon}, answer)) return answer;
    return buttons == MessageButtons::ok ? MessageAnswer::ok : MessageAnswer::cancel;
}

std::vector<MessageBoxCall>& recorded_message_boxes() { return message_box_script().calls; }

void script_message_box_answers(const std::vector<MessageAnswer>& answers) {
    message_box_script().answers.assign(answers.begin(), answers.end());
}
