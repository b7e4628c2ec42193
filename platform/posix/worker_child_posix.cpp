// Worker processes on POSIX: the Windows command line the core builds is
// split back by Windows' own argument rules, so its quoting is exercised here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace {

constexpr int BELOW_NORMAL_NICE = 10;

// Windows' rules: the program name ends at the first blank outside quotes and
// knows no escapes; in the arguments 2n backslashes before a quote give n and
// toggle quoting, 2n+1 give n and a literal quote, other backslashes stay, and
// "" inside quotes is a literal quote.
std::vector<std::string> split_windows_command_line(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0, n = line.size();
    std::string program;
    bool quoted = false;
    for (; i < n && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else
            program += line[i];
    }
    out.push_back(program);
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t slashes = 0;
            while (i < n && line[i] == '\\') ++slashes, ++i;
            if (i < n && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        out.push_back(arg);
    }
    return out;
}

struct SpawnRequest {
    const std::string* program;
    std::vector<char*>* argv;
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    pid_t pid = 0;
    int rc = 0;
};

// Linux keeps the nice value per thread and a child takes its creator's:
// spawning from a short-lived thread of its own lowers only the child.
void spawn_below_normal(SpawnRequest& r) {
    std::thread([&r] {
        const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
        errno = 0;
        int nice_now = ::getpriority(PRIO_PROCESS, tid);
        if (errno == 0) ::setpriority(PRIO_PROCESS, tid, nice_now + BELOW_NORMAL_NICE);
        r.rc = ::posix_spawn(&r.pid, r.program->c_str(), r.actions, r.attr, r.argv->data(), environ);
    }).join();
}

}  // namespace

bool start_worker_child(const std::string& program, const std::string& command_line, const std::string& folder,
                        const std::string& log, WorkerChild& out, bool& log_failed, int& error_code) {
    log_failed = false;
    error_code = 0;
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) {
        if (log_fd >= 0) ::close(log_fd);
        if (null_fd >= 0) ::close(null_fd);
        log_failed = true;
        return false;
    }
    std::vector<std::string> args = split_windows_command_line(command_line);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&reset, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &reset);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    SpawnRequest request{&program, &argv, &actions, &attr};
    spawn_below_normal(request);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log_fd);
    ::close(null_fd);
    if (request.rc != 0) {
        error_code = request.rc;
        return false;
    }
    out = WorkerChild{};
    out.id = request.pid;
    out.job = request.pid;  // the group's id is the leader's
    return true;
}

bool worker_child_running(WorkerChild& child) {
    if (child.ended) return false;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(static_cast<pid_t>(child.id), &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return true;
    child.ended = true;
    if (got < 0)
        child.exit_code = 0;  // reaped elsewhere: its code cannot be read
    else if (child.killed)
        child.exit_code = 1;
    else if (WIFEXITED(status))
        child.exit_code = WEXITSTATUS(status);
    else
        child.exit_code = 128 + WTERMSIG(status);
    return false;
}

bool kill_worker_child(WorkerChild& child) {
    // Only while the leader is unreaped: its id, and with it the group's, cannot be reused.
    if (!worker_child_running(child)) return false;
    child.killed = true;
    ::kill(-static_cast<pid_t>(child.job), SIGKILL);
    return true;
}

std::string system_folder() {
    const char* folder = std::getenv("PLIVETFL_SYSTEM_FOLDER");
    std::string value = folder ? folder : "";
    return value.size() <= 260 ? value : std::string();
}
