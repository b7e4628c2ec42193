// Worker processes for real: an argv-echo program stands in for an
// environment's Python and reports what it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/worker_home_fixture.h"
#include "workers/worker_processes.h"

namespace fs = std::filesystem;

namespace {

// Prints one line: its arguments, open descriptors, folder, nice value and
// whether it leads its own group, then does what its last argument says.
const char* const ECHO_PROGRAM = R"(#!/usr/bin/python3
import json, os, subprocess, sys, time
fds = []
for fd in range(1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
stdin = os.readlink('/proc/self/fd/0')
print(json.dumps({'argv': sys.argv[1:], 'fds': fds, 'cwd': os.getcwd(), 'nice': os.nice(0),
                  'leader': os.getpgid(0) == os.getpid(), 'stdin': stdin,
                  'marker': os.environ.get('PLIVETFL_TEST_MARKER')}), flush=True)
sys.stderr.write('to the log as well\n')
sys.stderr.flush()
last = sys.argv[-1]
if last == 'grandchild':
    child = subprocess.Popen(['/bin/sleep', '300'], start_new_session=False)
    print('grandchild %d' % child.pid, flush=True)
    time.sleep(300)
elif last.startswith('exit='):
    sys.exit(int(last[5:]))
)";

// Runs the echo program wherever spawn_worker_process looks for an interpreter, so the real
// spawning code is tested without a real environment. A test first calls install for the path its
// process kind uses, then spawns with log() as the output file, waits by polling the handle, and
// reads the log back to see what the process was given. The paths lie under the fixture's home, so
// tests share no files.
class WorkerProcesses : public WorkerHome {
protected:
    std::string sep() const { return home + "/separators"; }
    std::string log() const { return home + "/separators/logs/echo.log"; }

    // The owner's execute bit is what lets the system start the script through its #! line.
    // write_text alone leaves it off, which the last refusal test relies on.
    void install(const std::string& program) {
        write_text(program, ECHO_PROGRAM);
        fs::permissions(program, fs::perms::owner_all);
    }

    // Waits until the log holds `needle`; the log's text.
    std::string wait_for(const std::string& path, const std::string& needle) {
        std::string text;
        // At most 400 turns of 25 ms, about ten seconds. The last text read is returned even when
        // the needle never came, so the caller has to check for it.
        for (int i = 0; i < 400; ++i) {
            text = read_text(path);
            if (text.find(needle) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return text;
    }

    // A poll gives 1 while the process runs, 0 once it has ended with its code filled in, and -1
    // for an unknown handle. A process still running after about ten seconds comes back as 1, so
    // comparing with 0 catches both a hang and a lost handle.
    int wait_ended(int handle, int& code) {
        for (int i = 0; i < 400; ++i) {
            int state = poll_worker_process(handle, code);
            if (state != 1) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return 1;
    }

    // The echoed argument list, read back as a JSON text of strings.
    static std::string argv_json(const std::vector<std::string>& args) {
        // The comma and space between items match what Python's json.dumps prints, because the
        // result is searched for as plain text in the log.
        std::string out = "[";
        for (size_t i = 0; i < args.size(); ++i) {
            out += i ? ", \"" : "\"";
            for (char c : args[i]) {
                if (c == '"' || c == '\\') out += '\\', out += c;
                else if (c == '\n') out += "\\n";
                else if (c == '\t') out += "\\t";
                else out += c;
            }
            out += "\"";
        }
        return out + "]";
    }
};

TEST(QuoteArgument, TheConventionWindowsReverses) {
    struct Case {
        const char* arg;
        const char* quoted;
    };
    // A backslash is literal unless a run of them meets a quote, and then the run is doubled. The
    // folder with a space gets quotes, so its last backslash is doubled to keep it from escaping
    // the closing one; the folder without a space stays bare. Two backslashes before a quote
    // become four, plus one for the quote itself, five in all. A tab calls for quotes, a newline
    // does not.
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"C:\\My Songs\\", "\"C:\\My Songs\\\\\""},
        {"C:\\no\\space\\", "C:\\no\\space\\"},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"line\nbreak", "line\nbreak"},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_argument(c.arg), c.quoted) << c.arg;
}

TEST_F(WorkerProcesses, ArgumentsArriveUnchangedWithOnlyTheStandardDescriptors) {
    install(sep() + "/venv/Scripts/python.exe");
    setenv("PLIVETFL_TEST_MARKER", "inherited", 1);
    // The last argument is neither "grandchild" nor "exit=", so the echo program prints its report
    // and ends with code 0.
    const std::vector<std::string> args = {
        "plain", "", "two words", "C:\\My Songs\\", "say \"hi\"", "a\\\\\"b", "back\\\\", "line\nbreak",
        "tab\there", "\\\\server\\share", "end"};
    // Descriptors the host left inheritable must not reach the worker.
    int pipe_fds[2] = {-1, -1};
    // pipe and open are called without a close-on-exec flag, so a plain fork and exec would pass
    // all three descriptors on.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int file_fd = ::open((root + "/held.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file_fd, 0);
    std::string error;
    int handle = spawn_worker_process("worker", args, log(), error);
    // Closed after the spawn, since they must be open at the moment the worker starts for the
    // check to mean anything.
    for (int fd : {pipe_fds[0], pipe_fds[1], file_fd}) ::close(fd);
    ASSERT_GT(handle, 0) << error;
    int code = -1;
    ASSERT_EQ(wait_ended(handle, code), 0);
    EXPECT_EQ(code, 0);
    std::string text = read_text(log());
    // The interpreter options and the script path come before the caller's arguments. The echo
    // program sees them as ordinary arguments because it stands in the interpreter's place.
    std::vector<std::string> expected = {"-E", "-s", sep() + "/bin/separator_worker.py"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_NE(text.find("\"argv\": " + argv_json(expected)), std::string::npos) << text;
    // The closing bracket matters: a further descriptor would put a comma after the 2.
    EXPECT_NE(text.find("\"fds\": [0, 1, 2]"), std::string::npos) << text;
    // getcwd reports a path with its links resolved, so the expected folder is resolved too.
    EXPECT_NE(text.find("\"cwd\": \"" + fs::canonical(sep()).string() + "\""), std::string::npos) << text;
    // Measured from the test's own nice value, as the test may itself run at a lower priority:
    // from 0 the worker must report 10.
    EXPECT_NE(text.find("\"nice\": " + std::to_string(getpriority(PRIO_PROCESS, 0) + 10)), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"leader\": true"), std::string::npos) << text;
    EXPECT_NE(text.find("\"stdin\": \"/dev/null\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"marker\": \"inherited\""), std::string::npos) << text;
    EXPECT_NE(text.find("to the log as well"), std::string::npos) << text;
    unsetenv("PLIVETFL_TEST_MARKER");
}

TEST_F(WorkerProcesses, KillEndsTheGroupAndReadsAsExitCodeOne) {
    install(sep() + "/venv-transcriber/Scripts/python.exe");
    std::string error;
    int handle = spawn_worker_process("worker-transcriber", {"grandchild"}, log(), error);
    ASSERT_GT(handle, 0) << error;
    // Killing before this line appears could end the worker before it has a child, and the group
    // would go untested.
    std::string text = wait_for(log(), "grandchild ");
    size_t at = text.find("grandchild ");
    ASSERT_NE(at, std::string::npos) << text;
    // "grandchild " is 11 characters long, and stol stops at the newline after the number. The
    // trailing space also keeps the search off the argument list, where a quote follows the word.
    const std::string grandchild = "/proc/" + std::to_string(std::stol(text.substr(at + 11)));
    int code = -1;
    EXPECT_EQ(poll_worker_process(handle, code), 1);
    EXPECT_TRUE(kill_worker_process(handle));
    EXPECT_EQ(wait_ended(handle, code), 0);
    EXPECT_EQ(code, 1);
    // The grandchild is gone, or at most a zombie waiting for its new parent.
    std::string state;
    for (int i = 0; i < 200; ++i) {
        std::string stat = read_text(grandchild + "/stat");
        // The stat line reads like "4242 (sleep) S 1". The name may hold spaces or brackets, so
        // the state is taken two characters past the last closing bracket. A vanished process has
        // no file, and read_text then gives an empty text.
        state = stat.empty() ? "gone" : stat.substr(stat.rfind(')') + 2, 1);
        if (state == "gone" || state == "Z") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
    EXPECT_FALSE(kill_worker_process(handle));
    EXPECT_FALSE(kill_worker_process(handle));
    // Reset so that the next poll has to fill in the code again: an ended handle can still be
    // asked for its result.
    code = -1;
    EXPECT_EQ(poll_worker_process(handle, code), 0);
    EXPECT_EQ(code, 1);
}

TEST_F(WorkerProcesses, ExitCodesHandlesAndTheLogTruncated) {
    install(sep() + "/venv-vocalgen/Scripts/python.exe");
    // Far longer than the echo program's report, so writing over the start without truncating
    // would leave a long run of x behind.
    write_text(log(), std::string(5000, 'x'));
    std::string error;
    int first = spawn_worker_process("worker-vocalgen", {"exit=3"}, log(), error);
    ASSERT_GT(first, 0) << error;
    int code = -1;
    ASSERT_EQ(wait_ended(first, code), 0);
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(kill_worker_process(first)) << "it had ended";
    EXPECT_EQ(read_text(log()).find(std::string(100, 'x')), std::string::npos) << "the log is truncated";
    EXPECT_NE(read_text(log()).find(sep() + "/bin/vocalgen_worker.py"), std::string::npos);
    int second = spawn_worker_process("worker-vocalgen", {"exit=0"}, log(), error);
    EXPECT_GT(second, first) << "handles grow and are never reused";
    ASSERT_EQ(wait_ended(second, code), 0);
    EXPECT_EQ(code, 0);
    // 0 is also what a failed spawn returns. The 7 shows that an unknown handle leaves the
    // caller's code untouched.
    for (int unknown : {0, -1, second + 1000}) {
        code = 7;
        EXPECT_EQ(poll_worker_process(unknown, code), -1) << unknown;
        EXPECT_EQ(code, 7) << unknown;
        EXPECT_FALSE(kill_worker_process(unknown)) << unknown;
    }
}

TEST_F(WorkerProcesses, SetupRunsTheSystemPowerShellOnTheScript) {
    const std::string system = root + "/system32";
    install(system + "/WindowsPowerShell/v1.0/powershell.exe");
    setenv("PLIVETFL_SYSTEM_FOLDER", system.c_str(), 1);
    std::string error;
    int handle = spawn_worker_process("setup", {"-Component", "transcriber"}, log(), error);
    // The variable belongs to the whole test process, so it is removed before an assertion can
    // leave the test early.
    unsetenv("PLIVETFL_SYSTEM_FOLDER");
    ASSERT_GT(handle, 0) << error;
    int code = -1;
    ASSERT_EQ(wait_ended(handle, code), 0);
    // PowerShell hands whatever follows -File to the script, so its own options come first and
    // -Root and the caller's arguments last.
    std::string expected = argv_json({"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                      sep() + "/bin/separator_setup.ps1", "-Root", sep(), "-Component",
                                      "transcriber"});
    EXPECT_NE(read_text(log()).find("\"argv\": " + expected), std::string::npos) << read_text(log());
}

TEST_F(WorkerProcesses, RefusalsBeforeAnythingStarts) {
    install(sep() + "/venv/Scripts/python.exe");
    struct Case {
        const char* kind;
        std::string log;
        std::string expected;
    };
    // Kinds are matched with their case. Only the plain worker's interpreter is installed, so the
    // transcriber is refused by its missing path. The last log path passes the check for being
    // inside the folder but is itself a folder, so opening it fails.
    const Case cases[] = {
        {"Worker", log(), "unknown process kind Worker"},
        {"worker-transcriber", log(), "not installed: " + sep() + "/venv-transcriber/Scripts/python.exe"},
        {"worker", root + "/outside.log", "the log must be inside the PlivetFL folder"},
        {"worker", home + "/separators", "cannot open the log " + home + "/separators"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(spawn_worker_process(c.kind, {}, c.log, error), 0) << c.kind;
        EXPECT_EQ(error, c.expected) << c.kind;
        EXPECT_FALSE(fs::exists(log())) << c.kind << ": no log is created";
        EXPECT_FALSE(fs::exists(root + "/outside.log")) << c.kind;
    }
    // A program that cannot be run: the system's code in the message.
    write_text(sep() + "/venv-vocalgen/Scripts/python.exe", "not a program");
    std::string error;
    EXPECT_EQ(spawn_worker_process("worker-vocalgen", {}, log(), error), 0);
    EXPECT_EQ(error, "could not start " + sep() + "/venv-vocalgen/Scripts/python.exe (error 13)");
}

}  // namespace
