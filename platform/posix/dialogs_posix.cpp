/*
 * Starts outside programs on a path, and answers message boxes and file dialogs without showing a
 * window. An answer comes first from a queue in memory, then from the first line of the file named
 * by PLIVETFL_DIALOG_ANSWERS; with neither, the result is Cancel, or OK for a box that has only
 * OK. The queues and the recorded calls sit in one process-wide BoxScript without a lock, so calls
 * must not overlap between threads. A save dialog that meets an existing file goes on to ask
 * through message_box, so it can use up two answers.
 */
#include "platform/dialogs.h"

#include "core/json_text.h"
#include "core/log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

extern char** environ;

namespace {

// Starts `program path` on its own and returns at once, as the Windows shell
// call it stands for does: FL's main thread never waits for the program. A
// thread of its own collects the program's exit, so none is left a zombie.
bool start_opener(const char* program, const std::string& path) {
    pid_t pid = 0;
    // No shell is involved: the path is one argument, so spaces and quotes in it need no escaping.
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so the program cannot read what is meant for this process; output
    // and errors still go where ours go.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own keeps the program out of our terminal's signals, such as Ctrl+C.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    int rc = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, and pid counts only when that is 0. True means
    // started, not that the program succeeded.
    if (rc != 0) return false;
    // The pid is captured by value because this function may have returned before the thread runs.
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
    // An empty VISUAL counts as unset: with VISUAL="" and EDITOR="nano", nano is started.
    if (!editor || !*editor) editor = std::getenv("EDITOR");
    return editor && *editor && start_opener(editor, path);
}

// No native boxes or dialogs here: each is recorded, shown on stderr, and
// answered from the scripts or with the safe default.
namespace {

// The two vectors only grow as calls come in; the two deques are used up from the front.
struct BoxScript {
    std::vector<MessageBoxCall> calls;
    std::deque<MessageAnswer> answers;
    std::vector<FileDialogCall> dialogs;
    std::deque<std::string> paths;
};

BoxScript& box_script() {
    // Built on first use and kept until exit, so the references handed out by the recorded_
    // functions stay valid.
    static BoxScript script;
    return script;
}

// The first line of the answers file, removed from it; false when there is none.
bool take_file_answer(std::string& answer) {
    // Reads the whole file and writes it back without its first line: "yes\nno\n" gives "yes" and
    // leaves "no\n" for the next call.
    const char* path = std::getenv("PLIVETFL_DIALOG_ANSWERS");
    if (!path || !*path) return false;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    // An empty file has no answer, but an empty line is one: "\nyes\n" gives "" and returns true.
    if (text.empty()) return false;
    size_t end = text.find('\n');
    answer = text.substr(0, end);
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    // Without a newline the whole text was the answer, and adding 1 to npos would wrap round to 0
    // and keep it all.
    std::string rest = end == std::string::npos ? "" : text.substr(end + 1);
    // The rest goes to a file beside the original and is renamed over it, so a reader never meets
    // a half-written answers file.
    std::string tmp = std::string(path) + ".tmp";
    if (std::FILE* out = std::fopen(tmp.c_str(), "wb")) {
        std::fwrite(rest.data(), 1, rest.size(), out);
        std::fclose(out);
        std::rename(tmp.c_str(), path);
    }
    return true;
}

void record(const std::string& json) {
    const char* path = std::getenv("PLIVETFL_DIALOG_RECORD");
    if (!path || !*path) return;
    if (std::FILE* f = std::fopen(path, "ab")) {
        std::fputs((json + "\n").c_str(), f);
        std::fclose(f);
    }
}

const char* buttons_name(MessageButtons b) {
    return b == MessageButtons::ok ? "ok" : b == MessageButtons::ok_cancel ? "ok_cancel" : "yes_no_cancel";
}

const char* answer_name(MessageAnswer a) {
    switch (a) {
        case MessageAnswer::ok: return "ok";
        case MessageAnswer::yes: return "yes";
        case MessageAnswer::no: return "no";
        default: return "cancel";
    }
}

// An answer the box's buttons can give; anything else counts as Cancel.
MessageAnswer box_answer(const std::string& word, MessageButtons buttons) {
    if (word == "ok" && buttons != MessageButtons::yes_no_cancel) return MessageAnswer::ok;
    if (buttons == MessageButtons::yes_no_cancel && word == "yes") return MessageAnswer::yes;
    if (buttons == MessageButtons::yes_no_cancel && word == "no") return MessageAnswer::no;
    // An OK box has no Cancel, so any word, even "no", ends as OK.
    return buttons == MessageButtons::ok ? MessageAnswer::ok : MessageAnswer::cancel;
}

MessageAnswer scripted_box(const std::string& title, MessageButtons buttons) {
    BoxScript& s = box_script();
    // Queued answers are returned as they are; only words from the file are checked against the
    // buttons.
    if (!s.answers.empty()) {
        MessageAnswer a = s.answers.front();
        s.answers.pop_front();
        return a;
    }
    std::string word;
    if (take_file_answer(word)) return box_answer(word, buttons);
    MessageAnswer a = buttons == MessageButtons::ok ? MessageAnswer::ok : MessageAnswer::cancel;
    log_line("window: no scripted answer for the box \"" + title + "\": " + answer_name(a));
    return a;
}

// An empty path is still an answer and cancels the dialog. Boxes and dialogs draw on the same
// answers file, so its lines must follow the order in which they open.
bool scripted_path(std::string& path) {
    BoxScript& s = box_script();
    if (!s.paths.empty()) {
        path = s.paths.front();
        s.paths.pop_front();
        return true;
    }
    return take_file_answer(path);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the real dialog would hand back for a typed path, or "" when it would
// not accept it (the user then cancels).
std::string accepted_path(bool save, std::string path, const std::string& extension, bool& asks_overwrite) {
    // Set before the first return, so a refused path never asks about overwriting.
    asks_overwrite = false;
    if (path.empty() || path[0] != '/') return "";
    if (!save) return is_regular_file(path) ? path : "";
    size_t slash = path.find_last_of('/');
    std::string name = path.substr(slash + 1);
    // For "/a.txt" the slash is at 0 and the parent would come out as "", hence the special case.
    // An empty name means the path ended in a slash.
    if (name.empty() || !is_folder(slash == 0 ? "/" : path.substr(0, slash))) return "";
    // With extension "txt", "/tmp/song" becomes "/tmp/song.txt", while "/tmp/song.v2" has a dot
    // and stays. The extension is expected without its own dot.
    if (!extension.empty() && name.find('.') == std::string::npos) path += "." + extension;
    // Checked after the extension is added, since that can change which entry the path names.
    if (is_folder(path)) return "";
    asks_overwrite = is_regular_file(path);
    return path;
}

}  // namespace

// The call is stored before it is answered. The default button is only recorded; it has no say in
// the answer.
MessageAnswer message_box(PlatformWindow*, const std::string& title, const std::string& text,
                          MessageButtons buttons, MessageIcon icon, int default_button) {
    BoxScript& s = box_script();
    s.calls.push_back({title, text, buttons, icon, default_button});
    std::fprintf(stderr, "[%s] %s\n", title.c_str(), text.c_str());
    MessageAnswer a = scripted_box(title, buttons);
    record("{\"kind\": \"box\", \"title\": " + json_quote(title) + ", \"text\": " + json_quote(text) + ", \"buttons\": \"" +
           buttons_name(buttons) + "\", \"icon\": \"" + (icon == MessageIcon::warning ? "warning" : "question") +
           "\", \"default\": " + std::to_string(default_button) + ", \"answer\": \"" + answer_name(a) + "\"}");
    return a;
}

std::string file_dialog(PlatformWindow* owner, bool save, const std::string& title, const FileFilter& filter,
                        const std::string& default_extension) {
    box_script().dialogs.push_back({save, title, filter, default_extension});
    std::string typed;
    bool answered = scripted_path(typed);
    bool asks_overwrite = false;
    std::string path = answered ? accepted_path(save, typed, default_extension, asks_overwrite) : "";
    if (!answered) log_line("window: no scripted answer for the dialog \"" + title + "\": cancelled");
    else if (path.empty() && !typed.empty()) log_line("window: the dialog \"" + title + "\" does not take " + typed);
    // Written before the overwrite question, so the record holds the accepted path even when the
    // user then declines; the box adds its own record after it.
    record("{\"kind\": \"dialog\", \"save\": " + std::string(save ? "true" : "false") + ", \"title\": " + json_quote(title) +
           ", \"filter\": " + json_quote(filter.name) + ", \"pattern\": " + json_quote(filter.pattern) +
           ", \"extension\": " + json_quote(default_extension) + ", \"path\": " + json_quote(path) + "}");
    if (asks_overwrite) {
        std::string name = path.substr(path.find_last_of('/') + 1);
        MessageAnswer a = message_box(owner, title, name + " already exists.\nDo you want to replace it?",
                                      MessageButtons::yes_no_cancel, MessageIcon::warning, 2);
        // No, Cancel and a missing answer all leave the existing file alone and look to the caller
        // like a cancelled dialog.
        if (a != MessageAnswer::yes) return "";
    }
    return path;
}

// This is the live list, not a copy, so a caller can also clear it.
std::vector<MessageBoxCall>& recorded_message_boxes() { return box_script().calls; }

// Replaces whatever answers were left over; an empty list clears the queue.
void script_message_box_answers(const std::vector<MessageAnswer>& answers) {
    box_script().answers.assign(answers.begin(), answers.end());
}

std::vector<FileDialogCall>& recorded_file_dialogs() { return box_script().dialogs; }

void script_file_dialog_answers(const std::vector<std::string>& paths) {
    box_script().paths.assign(paths.begin(), paths.end());
}
