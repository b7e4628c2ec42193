// Starting other programs.
#pragma once

#include <string>
#include <vector>

// The full path of this process's own program file.
std::string program_file_path();

// Starts `program` with `args` after its own name, in the default
// environment and folder, with none of this process's descriptors or handles;
// nothing waits for it, and it never lingers once it ends.
bool start_program(const std::string& program, const std::vector<std::string>& args, std::string& error);

// A worker process started by start_worker_process. The record is kept by
// its owner for as long as the process may be polled; the back-end keeps
// what it needs to judge it (POSIX: the group leader's id, reaped once).
struct WorkerChild {
    long long id = 0;       // the process id
    long long process = 0;  // a back-end's handle of the process (0: none)
    long long job = 0;      // a back-end's handle of its process group (0: none)
    bool ended = false;
    bool killed = false;  // ended by kill_worker_child
    int exit_code = 0;
};

// Starts `program` with the Windows command line `command_line` (its first
// token names the program): hidden, below-normal priority, in a process group
// of its own, in `folder`, with the inherited environment, standard input
// from the null device and standard output and error appended to the open
// log; no other descriptor or handle reaches it. `log` is created or
// truncated. On failure `log_failed` tells that the log (or the null device)
// could not be opened; otherwise `error_code` is the system's code.
bool start_worker_child(const std::string& program, const std::string& command_line, const std::string& folder,
                        const std::string& log, WorkerChild& out, bool& log_failed, int& error_code);

// True while it runs; once it has ended, `exit_code` holds its code (1 when
// it was ended by kill_worker_child) and stays as read.
bool worker_child_running(WorkerChild& child);

// Ends a running child and everything in its group; false when it had ended.
bool kill_worker_child(WorkerChild& child);

// The folder of the system's own programs (empty when unknown).
std::string system_folder();
