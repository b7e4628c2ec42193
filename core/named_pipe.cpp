#include "core/named_pipe.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/job_queue.h"
#include "core/log.h"
#include "platform/local_pipe.h"

namespace {

struct PipeServer {
    std::mutex mutex;  // start and stop
    PipeLineHandler handler = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> exited{true};
    std::atomic<PipeHandle> listener{INVALID_PIPE_HANDLE};
    std::atomic<PipeHandle> client{INVALID_PIPE_HANDLE};
    std::thread thread;

    ~PipeServer() {
        if (thread.joinable()) thread.detach();
    }
};

PipeServer& pipe_server() {
    static PipeServer server;
    return server;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Answers complete lines in order; a partial line waits for the rest.
bool answer_lines(PipeServer& server, PipeHandle client, std::string& buffer) {
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string reply = server.handler(line) + "\n";
        long n = local_pipe_write(client, reply.data(), reply.size());
        if (n < 0 || static_cast<size_t>(n) < reply.size()) return false;
    }
    return true;
}

void pipe_serve_client(PipeServer& server, PipeHandle client) {
    std::string buffer;
    char chunk[65536];
    while (server.running.load()) {
        long n = local_pipe_read(client, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        if (!answer_lines(server, client, buffer)) return;
    }
}

void pipe_accept_loop(PipeServer& server) {
    LocalPipe pipe;
    std::string error, last_error;
    while (server.running.load()) {
        if (pipe.listener == INVALID_PIPE_HANDLE) {
            if (!local_pipe_listen(PIPE_NAME, pipe, error)) {
                if (error != last_error) log_line("pipe: " + error);
                last_error = error;
                sleep_ms(500);
                continue;
            }
            server.listener.store(pipe.listener);
        }
        PipeHandle client = local_pipe_accept(pipe);
        if (client == INVALID_PIPE_HANDLE) {
            if (server.running.load()) sleep_ms(50);
            continue;
        }
        server.client.store(client);
        pipe_serve_client(server, client);
        server.client.store(INVALID_PIPE_HANDLE);
        local_pipe_close_client(client);
    }
    server.listener.store(INVALID_PIPE_HANDLE);
    local_pipe_close(pipe);
    server.exited.store(true);
}

}  // namespace

std::string pipe_line_handler(const std::string& line) { return submit_job(line, JOB_KIND_COMMAND); }

bool pipe_server_start(PipeLineHandler handler, std::string&) {
    PipeServer& server = pipe_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    if (server.running.load()) return true;
    server.handler = handler;
    server.exited.store(false);
    server.running.store(true);
    server.thread = std::thread(pipe_accept_loop, std::ref(server));
    return true;
}

void pipe_server_stop() {
    PipeServer& server = pipe_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    if (!server.running.load()) return;
    server.running.store(false);
    // Wake the thread wherever it blocks: in accept or in a client's read.
    PipeHandle listener = server.listener.load(), client = server.client.load();
    if (listener != INVALID_PIPE_HANDLE) local_pipe_interrupt(listener);
    if (client != INVALID_PIPE_HANDLE) local_pipe_interrupt(client);
    for (int i = 0; i < 200 && !server.exited.load(); ++i) sleep_ms(10);
    if (server.exited.load()) server.thread.join();
    else server.thread.detach();
}

bool pipe_server_running() { return pipe_server().running.load(); }
