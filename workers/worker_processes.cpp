/*
 * Builds command lines for the worker kinds, starts them and tracks the running children by
 * number. A spawn writes the scripts to disk, picks program and fixed arguments, checks program
 * and log path, then starts the child and files it in one shared table. Polling and killing look
 * the handle up in that table, under the same mutex as the insert.
 */
#include "workers/worker_processes.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "workers/home_folder.h"
#include "workers/worker_texts.h"

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& a, const std::string& b) { return a + path_separator() + b; }

std::string join(const std::string& a, const std::string& b, const std::string& c) { return join(join(a, b), c); }

}  // namespace

WorkerProcessTable& worker_process_table() {
    // Built on the first call; C++ makes that initialisation thread-safe, so no lock is needed
    // before the table exists.
    static WorkerProcessTable table;
    return table;
}

std::string quote_argument(const std::string& arg) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only before a quote. There, n of them become 2n+1: one backslash
        // and a quote turn into three backslashes and a quote. Before other characters they stay
        // as they are.
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled because the closing quote follows: "C:\my dir\" ends in
    // two, and without that the last one would escape the quote.
    out.append(2 * slashes, '\\');
    return out + "\"";
}

bool worker_command(const std::string& kind, const std::string& bin, std::string& program, std::string& fixed) {
    const std::string root = separators_root();
    if (kind == "setup") {
        program = join(join(system_folder(), "WindowsPowerShell"), "v1.0", "powershell.exe");
        // Starts with a space because the caller appends it directly to the quoted program.
        fixed = " -NoProfile -NonInteractive -ExecutionPolicy Bypass -File " +
                quote_argument(join(bin, "separator_setup.ps1")) + " -Root " + quote_argument(root);
        return true;
    }
    struct Kind {
        const char* name;
        const char* venv;
        const char* script;
    };
    // The first two kinds run the same script and differ only in the environment whose Python runs
    // it.
    static const Kind KINDS[] = {
        {"worker", "venv", "separator_worker.py"},
        {"worker-transcriber", "venv-transcriber", "separator_worker.py"},
        {"worker-vocalgen", "venv-vocalgen", "vocalgen_worker.py"},
    };
    for (const Kind& k : KINDS) {
        if (kind != k.name) continue;
        program = join(join(root, k.venv), "Scripts", "python.exe");
        // -E makes Python ignore PYTHON* variables and -s leaves out the user's site-packages, so
        // only the environment's own packages count.
        fixed = " -E -s " + quote_argument(join(bin, k.script));
        return true;
    }
    return false;
}

int spawn_worker_process(const std::string& kind, const std::vector<std::string>& args, const std::string& log,
                         std::string& error) {
    std::string bin, program, fixed;
    // Runs before every start, so a script that can't be written stops the spawn before any
    // process exists.
    if (!write_worker_texts(bin, error)) return 0;
    if (!worker_command(kind, bin, program, fixed)) {
        error = "unknown process kind " + kind;
        return 0;
    }
    std::string line = quote_argument(program) + fixed;
    for (const std::string& a : args) line += " " + quote_argument(a);

    std::error_code ec;
    fs::file_status st = fs::status(fs::path(program), ec);
    // Tested before `ec`, because status may set `ec` for a missing file as well and the clearer
    // message would be lost.
    if (st.type() == fs::file_type::not_found) {
        error = "not installed: " + program;
        return 0;
    }
    if (ec) {
        error = ec.message();
        return 0;
    }
    if (!is_inside_home(log)) {
        error = "the log must be inside the PlivetFL folder";
        return 0;
    }
    fs::create_directories(fs::path(log).parent_path(), ec);  // a failure shows as the log's

    WorkerChild child;
    bool log_failed = false;
    int code = 0;
    if (!start_worker_child(program, line, separators_root(), log, child, log_failed, code)) {
        error = log_failed ? "cannot open the log " + log
                           : "could not start " + program + " (error " + std::to_string(code) + ")";
        return 0;
    }
    WorkerProcessTable& table = worker_process_table();
    // Taken only after the start, so a slow start doesn't hold up polls and kills of other
    // workers.
    std::lock_guard<std::mutex> lock(table.mutex);
    int handle = table.next_handle++;
    table.processes[handle] = child;
    log_line("separator: started " + kind + " (pid " + std::to_string(child.id) + ")");
    return handle;
}

int poll_worker_process(int handle, int& exit_code) {
    WorkerProcessTable& table = worker_process_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.processes.find(handle);
    if (it == table.processes.end()) return -1;
    // `exit_code` is written only once the child has ended; for a running child or an unknown
    // handle the caller's value stays.
    if (worker_child_running(it->second)) return 1;
    exit_code = it->second.exit_code;
    return 0;
}

bool kill_worker_process(int handle) {
    WorkerProcessTable& table = worker_process_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.processes.find(handle);
    // The entry is kept after a kill, so the handle can still be polled for its end.
    return it != table.processes.end() && kill_worker_child(it->second);
}
