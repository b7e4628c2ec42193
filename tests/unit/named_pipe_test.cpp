/*
 * Drives the command pipe from both ends within one process: a server started with a handler, and
 * clients that connect to its socket. Each non-empty line a client sends goes to the handler, and
 * the reply comes back ended by a line feed. The tests cover how lines are split, one client at a
 * time, access rights, and stopping and restarting. Each test has its own folder in
 * XDG_RUNTIME_DIR before anything listens, as the socket is placed by that variable. The last test
 * leaves the server out and uses the listener functions directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/named_pipe.h"
#include "platform/local_pipe.h"
#include "tests/support/test_folder.h"

namespace {

// Answers with the length alone, which shows exactly where the server cut a line and what it
// stripped.
std::string shout(const std::string& line) { return "{\"got\": " + std::to_string(line.size()) + "}"; }

class NamedPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.made());
        runtime = folder.path;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        std::string error;
        ASSERT_TRUE(pipe_server_start(shout, error));
        // The socket may appear only after the start call has returned, so a client that connected
        // at once could be refused.
        wait_for_listener();
    }
    // Also runs after tests that have stopped the server themselves, so a second stop has to do no
    // harm.
    void TearDown() override { pipe_server_stop(); }

    void wait_for_listener() {
        // 500 tries of 10 ms: at most about five seconds.
        for (int i = 0; i < 500; ++i) {
            struct stat st {};
            if (stat(local_pipe_path(PIPE_NAME).c_str(), &st) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the pipe never appeared";
    }

    static void send_all(PipeHandle c, const std::string& data) {
        // Expects a single write call to take all the data, however long it is.
        ASSERT_EQ(local_pipe_write(c, data.data(), data.size()), static_cast<long>(data.size()));
    }

    // Reads until `lines` line feeds arrived (or the server closed).
    static std::string read_lines(PipeHandle c, int lines) {
        std::string got;
        char buf[4096];
        // Counts over everything received so far, since one read may bring part of a line or
        // several lines. Text after the last wanted line feed is returned too.
        while (std::count(got.begin(), got.end(), '\n') < lines) {
            long n = local_pipe_read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // In /tmp itself: a socket's path must stay short.
    TestFolder folder{"plivetfl-pipe-test", TestFolder::plain, "/tmp"};
    std::string runtime;
};

TEST_F(NamedPipe, LinesAreAnsweredInOrder) {
    PipeHandle c = local_pipe_connect(PIPE_NAME);
    ASSERT_NE(c, INVALID_PIPE_HANDLE);
    // "ab" counts 2 and "cde" counts 3, as the carriage return is stripped. The two empty lines
    // get no answer, and "f" joins the next write to make "fgh", which is 3 again.
    send_all(c, "ab\ncde\r\n\r\n\nf");
    EXPECT_EQ(read_lines(c, 2), "{\"got\": 2}\n{\"got\": 3}\n");
    send_all(c, "gh\n");  // the partial line waited for its rest
    EXPECT_EQ(read_lines(c, 1), "{\"got\": 3}\n");
    local_pipe_close_client(c);
}

TEST_F(NamedPipe, ALongLineIsAssembledFromSeveralReads) {
    PipeHandle c = local_pipe_connect(PIPE_NAME);
    ASSERT_NE(c, INVALID_PIPE_HANDLE);
    std::string line(200000, 'x');
    // Written from a thread of its own, because a write this long can block until the server has
    // read part of it.
    std::thread writer([&] { send_all(c, line + "\n"); });
    EXPECT_EQ(read_lines(c, 1), "{\"got\": 200000}\n");
    writer.join();
    local_pipe_close_client(c);
}

TEST_F(NamedPipe, ASecondClientWaitsForTheFirst) {
    PipeHandle first = local_pipe_connect(PIPE_NAME);
    send_all(first, "1\n");
    ASSERT_EQ(read_lines(first, 1), "{\"got\": 1}\n");
    // Connecting and writing succeed before the server takes the client on, since the system
    // queues the connection and its data.
    PipeHandle second = local_pipe_connect(PIPE_NAME);
    ASSERT_NE(second, INVALID_PIPE_HANDLE);
    send_all(second, "22\n");
    std::string second_reply;
    std::thread reader([&] { second_reply = read_lines(second, 1); });
    // Time in which a server that handled both clients at once would have answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(second_reply, "") << "served only after the first client leaves";
    local_pipe_close_client(first);
    // The reader ends once its reply has come, so the text is complete after the join.
    reader.join();
    EXPECT_EQ(second_reply, "{\"got\": 2}\n");
    local_pipe_close_client(second);
}

TEST_F(NamedPipe, OnlyThisUserCanReachIt) {
    struct stat dir {}, sock {};
    std::string path = local_pipe_path(PIPE_NAME);
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &dir), 0);
    ASSERT_EQ(stat(path.c_str(), &sock), 0);
    // The folder is closed to other users and the socket can be used by its owner alone.
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(sock.st_mode & 0777, 0600u);
    if (getuid() != 0) GTEST_SKIP() << "another user can be tried only when running as root";
    pid_t pid = fork();
    // The child reports through its exit code: 0 for no answer, 1 for an answer, 3 if it could not
    // change user. The group goes first, because the right to change it is lost with the user.
    // _exit keeps the child from running the rest of the test and its cleanup.
    if (pid == 0) {
        // As "nobody": the connection must not get through.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        PipeHandle c = local_pipe_connect(PIPE_NAME);
        if (c == INVALID_PIPE_HANDLE) _exit(0);
        local_pipe_write(c, "x\n", 2);
        char buf[16];
        _exit(local_pipe_read(c, buf, sizeof buf) > 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user got an answer";
}

TEST_F(NamedPipe, ALiveServerKeepsItsNameAndAStaleSocketIsReplaced) {
    LocalPipe second;
    std::string error;
    // The fixture's server is still listening, so the name is taken and the message has to say so.
    EXPECT_FALSE(local_pipe_listen(PIPE_NAME, second, error));
    EXPECT_NE(error.find("another program serves"), std::string::npos) << error;
    pipe_server_stop();
    // Left behind by a process that ended: a socket file nobody listens on.
    LocalPipe stale;
    ASSERT_TRUE(local_pipe_listen(PIPE_NAME, stale, error)) << error;
    local_pipe_interrupt(stale.listener);
    stale.path.clear();  // close the socket but leave its file
    local_pipe_close(stale);
    ASSERT_TRUE(pipe_server_start(shout, error));
    PipeHandle c = INVALID_PIPE_HANDLE;
    // Tries to connect instead of waiting for the file: the stale file is already there, so its
    // presence would prove nothing.
    for (int i = 0; i < 200 && c == INVALID_PIPE_HANDLE; ++i) {
        c = local_pipe_connect(PIPE_NAME);
        if (c == INVALID_PIPE_HANDLE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(c, INVALID_PIPE_HANDLE);
    send_all(c, "z\n");
    EXPECT_EQ(read_lines(c, 1), "{\"got\": 1}\n");
    local_pipe_close_client(c);
}

TEST_F(NamedPipe, StopWakesAServerBlockedInAClientsRead) {
    PipeHandle c = local_pipe_connect(PIPE_NAME);
    send_all(c, "a\n");
    // The answer shows that the server has taken this client; with nothing more sent, it goes back
    // to waiting in a read.
    ASSERT_EQ(read_lines(c, 1), "{\"got\": 1}\n");
    auto t0 = std::chrono::steady_clock::now();
    pipe_server_stop();
    EXPECT_FALSE(pipe_server_running());
    // The client stays connected, so a stop that waited for it to leave would not return.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    char buf[8];
    EXPECT_LE(local_pipe_read(c, buf, sizeof buf), 0) << "the client sees the end";
    local_pipe_close_client(c);
}

}  // namespace

namespace {

// Set by the test and polled by the handler on the server's thread, hence atomic.
std::atomic<bool> release_hung{false};

std::string hang_until_released(const std::string&) {
    while (!release_hung.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return "old";
}

std::string answer_new(const std::string&) { return "new"; }

// The thread left answering a hung command when the server stopped ends with
// it, and neither serves beside the next server nor removes its socket.
TEST(NamedPipeRestart, AHungCommandDoesNotOutliveItsServer) {
    TestFolder folder("plivetfl-pipe-restart", TestFolder::plain, "/tmp");
    ASSERT_TRUE(folder.made());
    setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
    std::string error;
    ASSERT_TRUE(pipe_server_start(hang_until_released, error));
    PipeHandle first = INVALID_PIPE_HANDLE;
    for (int i = 0; i < 500 && first == INVALID_PIPE_HANDLE; ++i) {
        first = local_pipe_connect(PIPE_NAME);
        if (first == INVALID_PIPE_HANDLE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(first, INVALID_PIPE_HANDLE);
    ASSERT_EQ(local_pipe_write(first, "a\n", 2), 2);
    // Gives the server time to pass the line to the handler, so that the stop meets a command
    // already running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pipe_server_stop();  // gives up waiting for the hung command

    ASSERT_TRUE(pipe_server_start(answer_new, error));
    // Released only once the new server has started, so the old thread wakes up beside its
    // successor.
    release_hung.store(true);
    char buf[64];
    // Drops whatever the old connection still delivers and ends when that connection is closed.
    while (local_pipe_read(first, buf, sizeof buf) > 0) {
    }
    local_pipe_close_client(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the old thread has ended by now

    std::string got;
    // Retries while the connection is refused or closed without a reply. An answer from the old
    // handler would end the loop as well and fail the comparison below.
    for (int i = 0; i < 300 && got.empty(); ++i) {
        PipeHandle c = local_pipe_connect(PIPE_NAME);
        if (c == INVALID_PIPE_HANDLE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        local_pipe_write(c, "b\n", 2);
        long n = local_pipe_read(c, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
        local_pipe_close_client(c);
    }
    EXPECT_EQ(got, "new\n");
    pipe_server_stop();
}

}  // namespace

namespace {

TEST(LocalPipe, ClosingAnOldListenerKeepsItsSuccessorsSocket) {
    TestFolder folder("plivetfl-pipe-successor", TestFolder::plain, "/tmp");
    ASSERT_TRUE(folder.made());
    setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
    LocalPipe old_pipe, successor;
    std::string error;
    ASSERT_TRUE(local_pipe_listen("succession", old_pipe, error)) << error;
    local_pipe_interrupt(old_pipe.listener);  // stopped, its thread still holding it
    // Interrupting the old listener is enough to free the name, although it has not been closed.
    // The successor now has its own socket at the same path.
    ASSERT_TRUE(local_pipe_listen("succession", successor, error)) << error;
    // Closing must leave the path alone now that it belongs to the successor; otherwise new
    // clients would find nothing to connect to.
    local_pipe_close(old_pipe);
    PipeHandle c = local_pipe_connect("succession");
    EXPECT_NE(c, INVALID_PIPE_HANDLE) << "the successor's socket file was removed";
    if (c != INVALID_PIPE_HANDLE) local_pipe_close_client(c);
    local_pipe_close(successor);
    // Once the successor is closed too, nobody listens under the name.
    EXPECT_EQ(local_pipe_connect("succession"), INVALID_PIPE_HANDLE);
}

}  // namespace
