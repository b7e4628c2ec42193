// The worker processes: PowerShell with the setup script, or a component
// environment's Python with a worker script, each under a small handle.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

// Handles from 1, given out in increasing order and never reused; entries
// stay for polling until the plug-in is unloaded.
struct WorkerProcessTable {
    std::mutex mutex;
    std::map<int, WorkerChild> processes;
    int next_handle = 1;
};

WorkerProcessTable& worker_process_table();

// The form Windows' command-line parser turns back into `arg`.
std::string quote_argument(const std::string& arg);

// The program and the fixed command line after it for a kind ("setup",
// "worker", "worker-transcriber", "worker-vocalgen"); false for any other.
bool worker_command(const std::string& kind, const std::string& bin, std::string& program, std::string& fixed);

// A handle > 0, or 0 with `error` set.
int spawn_worker_process(const std::string& kind, const std::vector<std::string>& args, const std::string& log,
                         std::string& error);

// 1 running; 0 ended with `exit_code` set; -1 unknown handle.
int poll_worker_process(int handle, int& exit_code);

// True when a running process (and all it started) was told to end.
bool kill_worker_process(int handle);
