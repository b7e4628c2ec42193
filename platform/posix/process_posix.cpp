/*
 * Tells the path of the running program and starts others without staying tied to them.
 * start_program spawns the child with its standard streams on /dev/null and leaves the waiting to
 * a detached thread, so the caller learns whether the start worked but not how the child ended.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

extern char** environ;

std::string program_file_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool start_program(const std::string& program, const std::vector<std::string>& args, std::string& error) {
    // The pointers borrow the callers' strings, which outlive the spawn; the list must end with a
    // null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input, output and error on /dev/null; no other descriptor reaches the child.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The actions run in the order added, so 1 is already /dev/null when 2 becomes its copy.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // The error comes as the return value, not in errno. PATH is not searched.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::strerror(rc);
        return false;
    }
    // The child is reaped when it ends, so it never stays a zombie.
    std::thread([pid] {
        // Waits again after a signal; any other failure ends the thread.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}
