// The named pipe of the Windows back-end with a Windows client: one line in,
// one reply out, lines assembled across reads, a second client waiting for
// the one instance, the name held by one server only.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/local_pipe.h"

namespace {

// Each test its own name: ctest runs them side by side in one Wine.
std::string pipe_name() {
    return std::string("plivetfl-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Lines of one connection, read in large pieces.
struct LineReader {
    // Borrowed: the reader never closes it, so whoever accepted or connected the pipe must.
    PipeHandle pipe;
    // Bytes read beyond the last line handed out. They exist only here, so one reader has to serve
    // a connection for as long as further lines are expected.
    std::string pending;
    // Hands out the next line without its line feed, reading only when no whole line is pending.
    // The empty string stands for the end of the connection or a failed read, and an empty line
    // looks the same; an unfinished last line is not handed out.
    std::string next() {
        size_t end;
        char chunk[65536];
        while ((end = pending.find('\n')) == std::string::npos) {
            long n = local_pipe_read(pipe, chunk, sizeof chunk);
            if (n <= 0) return "";
            pending.append(chunk, static_cast<size_t>(n));
        }
        std::string line = pending.substr(0, end);
        // The line feed goes too: for "first\nxx" end is 5, six bytes are erased and "xx" stays
        // for the next call.
        pending.erase(0, end + 1);
        return line;
    }
};

// Fits a single expected reply only, since whatever was read after the first line is lost with the
// temporary reader.
std::string read_line(PipeHandle pipe) {
    LineReader r{pipe, {}};
    return r.next();
}

// Serves `clients` clients: each line comes back as "echo:" + line.
void serve(LocalPipe& pipe, int clients) {
    // One client at a time: the next accept comes only after the previous client has closed, which
    // is what the test with the waiting client relies on.
    for (int i = 0; i < clients; ++i) {
        PipeHandle c = local_pipe_accept(pipe);
        if (c == INVALID_PIPE_HANDLE) return;
        LineReader lines{c, {}};
        std::string line;
        // Ends when the client closes its end, as next() then returns the empty string. A test
        // must therefore close its client before it joins the server thread.
        while (!(line = lines.next()).empty()) {
            std::string reply = "echo:" + line + "\n";
            local_pipe_write(c, reply.data(), reply.size());
        }
        local_pipe_close_client(c);
    }
}

TEST(Win32Pipe, OneLineInOneLineOutAndTheNameIsHeldOnce) {
    const std::string name = pipe_name();
    LocalPipe pipe;
    std::string error;
    ASSERT_TRUE(local_pipe_listen(name, pipe, error)) << error;
    EXPECT_EQ(pipe.path, "\\\\.\\pipe\\" + name);
    LocalPipe second;
    EXPECT_FALSE(local_pipe_listen(name, second, error));
    EXPECT_EQ(error, "another program serves \\\\.\\pipe\\" + name);
    // std::ref is needed because std::thread copies its arguments, while serve takes the pipe by
    // reference.
    std::thread server(serve, std::ref(pipe), 1);
    PipeHandle client = local_pipe_connect(name);
    ASSERT_NE(client, INVALID_PIPE_HANDLE);
    // 100000 bytes exceed the reader's 65536-byte chunk, so the line takes at least two reads on
    // either side.
    std::string big(100000, 'x');
    std::string lines = "first\n" + big + "\n";
    ASSERT_EQ(local_pipe_write(client, lines.data(), lines.size()), static_cast<long>(lines.size()));
    LineReader replies{client, {}};
    EXPECT_EQ(replies.next(), "echo:first");
    EXPECT_EQ(replies.next(), "echo:" + big) << "a line longer than one read is assembled";
    local_pipe_close_client(client);
    server.join();
    local_pipe_close(pipe);
}

// The DACL of the pipe as the system reports it, in SDDL.
std::string pipe_dacl(const std::string& path) {
    // READ_CONTROL is enough to read the security descriptor and asks for no access to the data.
    // The open still counts as a client, so it ends the wait in serve, and closing the handle ends
    // that client's loop.
    HANDLE h = CreateFileA(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "cannot open: " + std::to_string(GetLastError());
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::string out;
    // The system allocates the descriptor, and below it the text, and both are released with
    // LocalFree. If either call fails the result stays empty, and the test's check for the "D:P"
    // prefix fails.
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd) ==
        ERROR_SUCCESS) {
        char* text = nullptr;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                 nullptr)) {
            out = text;
            LocalFree(text);
        }
        LocalFree(sd);
    }
    CloseHandle(h);
    return out;
}

TEST(Win32Pipe, OnlyTheOwnerAndTheSystemGetIn) {
    const std::string name = pipe_name();
    LocalPipe pipe;
    std::string error;
    ASSERT_TRUE(local_pipe_listen(name, pipe, error)) << error;
    std::thread server(serve, std::ref(pipe), 1);
    const std::string dacl = pipe_dacl(pipe.path);
    // Returns because pipe_dacl was the one client that serve was started for, and it has closed
    // its handle.
    server.join();
    local_pipe_close(pipe);
    // Protected, so nothing is inherited; owner rights and SYSTEM allowed, network logons denied.
    EXPECT_EQ(dacl.rfind("D:P", 0), 0u) << dacl;
    EXPECT_NE(dacl.find(";;;OW)"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find(";;;SY)"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find("(D;;"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find(";;;NU)"), std::string::npos) << dacl;
}

TEST(Win32Pipe, SecondClientWaitsForTheFirst) {
    const std::string name = pipe_name();
    LocalPipe pipe;
    std::string error;
    ASSERT_TRUE(local_pipe_listen(name, pipe, error)) << error;
    std::thread server(serve, std::ref(pipe), 2);
    PipeHandle first = local_pipe_connect(name);
    ASSERT_NE(first, INVALID_PIPE_HANDLE);
    std::atomic<bool> second_connected{false};
    // A plain variable that the waiter thread writes, so it is read only after the join; while the
    // thread runs, only the atomic flag is looked at.
    PipeHandle second = INVALID_PIPE_HANDLE;
    std::thread waiter([&] {
        second = local_pipe_connect(name);
        second_connected = true;
    });
    // Gives the waiter time to reach its connect, so that the flag being unset means waiting and
    // not a late start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(second_connected.load()) << "one instance: the second client waits";
    // Lets serve leave the first client's loop and accept again, which is what allows the waiter
    // to finish.
    local_pipe_close_client(first);
    waiter.join();
    ASSERT_NE(second, INVALID_PIPE_HANDLE);
    local_pipe_write(second, "again\n", 6);
    EXPECT_EQ(read_line(second), "echo:again");
    local_pipe_close_client(second);
    server.join();
    local_pipe_close(pipe);
}

TEST(Win32Pipe, InterruptEndsAWaitForAClient) {
    const std::string name = pipe_name();
    LocalPipe pipe;
    std::string error;
    ASSERT_TRUE(local_pipe_listen(name, pipe, error)) << error;
    PipeHandle accepted = 0;
    std::thread server([&] { accepted = local_pipe_accept(pipe); });
    // Gives the thread time to enter the accept, so the interrupt meets a wait in progress. No
    // client ever connects, so nothing else would end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    local_pipe_interrupt(pipe.listener);
    server.join();
    EXPECT_EQ(accepted, INVALID_PIPE_HANDLE);
    local_pipe_close(pipe);
}

}  // namespace
