/*
 * Serves one pipe client at a time on a background thread. The accept loop opens the listener,
 * takes a client, splits its bytes into lines and passes each to the handler, whose reply is
 * written back before the next line is handled. The open handles are kept in PipeServer so that a
 * stop from another thread can interrupt a blocked accept or read. The loops check their turn, so
 * a thread left over from an earlier start ends by itself.
 */
#include "core/named_pipe.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/job_queue.h"
#include "core/log.h"
#include "core/pipe_lines.h"
#include "core/server_thread.h"
#include "platform/local_pipe.h"

namespace {

struct PipeServer {
    ServerThread thread;
    std::atomic<PipeHandle> listener{INVALID_PIPE_HANDLE};
    std::atomic<PipeHandle> client{INVALID_PIPE_HANDLE};
};

PipeServer& pipe_server() {
    static PipeServer server;
    return server;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One server thread's life; a thread left answering a hung command when the
// server stopped ends with that command, even after a new start.
struct PipeRun {
    PipeLineHandler handler;
    ServerTurn turn;
};

bool still_current(const PipeServer& server, const PipeRun& run) { return server_thread_current(server.thread, run.turn); }

// Answers complete lines in order; a partial line waits for the rest.
bool answer_lines(const PipeRun& run, PipeHandle client, std::string& buffer) {
    for (const std::string& line : pipe_take_lines(buffer)) {
        std::string reply = run.handler(line) + "\n";
        long n = local_pipe_write(client, reply.data(), reply.size());
        // A short write ends the connection, because the client would be left with an incomplete
        // reply line.
        if (n < 0 || static_cast<size_t>(n) < reply.size()) return false;
    }
    return true;
}

void pipe_serve_client(PipeServer& server, const PipeRun& run, PipeHandle client) {
    std::string buffer;
    char chunk[65536];
    while (still_current(server, run)) {
        long n = local_pipe_read(client, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        if (!answer_lines(run, client, buffer)) return;
    }
}

void pipe_accept_loop(PipeServer& server, PipeRun run) {
    LocalPipe pipe;
    std::string error, last_error;
    while (still_current(server, run)) {
        if (pipe.listener == INVALID_PIPE_HANDLE) {
            if (!local_pipe_listen(PIPE_NAME, pipe, error)) {
                // The listen is retried every half second, and an error that repeats unchanged is
                // logged once instead of on each try.
                if (error != last_error) log_line("pipe: " + error);
                last_error = error;
                sleep_ms(500);
                continue;
            }
            server.listener.store(pipe.listener);
        }
        PipeHandle client = local_pipe_accept(pipe);
        if (client == INVALID_PIPE_HANDLE) {
            // The pause keeps a failing accept from spinning; when the turn is over it is left out
            // so the thread ends at once.
            if (still_current(server, run)) sleep_ms(50);
            continue;
        }
        server.client.store(client);
        pipe_serve_client(server, run, client);
        PipeHandle mine = client;
        // Cleared only if it is still this thread's handle, since a newer run may have stored its
        // own, and before the close, so that a later stop does not pick up a closed handle.
        server.client.compare_exchange_strong(mine, INVALID_PIPE_HANDLE);
        local_pipe_close_client(client);
    }
    PipeHandle mine = pipe.listener;
    server.listener.compare_exchange_strong(mine, INVALID_PIPE_HANDLE);
    local_pipe_close(pipe);
}

}  // namespace

std::string pipe_line_handler(const std::string& line) { return submit_job(line, JOB_KIND_COMMAND); }

bool pipe_server_start(PipeLineHandler handler, std::string&) {
    PipeServer& server = pipe_server();
    std::lock_guard<std::mutex> lock(server.thread.mutex);
    // A second start keeps the running thread and its handler. The mutex makes this check and the
    // start one step.
    if (server.thread.running.load()) return true;
    server_thread_start(server.thread, [&server, handler](const ServerTurn& turn) {
        pipe_accept_loop(server, PipeRun{handler, turn});
    });
    return true;
}

void pipe_server_stop() {
    PipeServer& server = pipe_server();
    // Wake the thread wherever it blocks: in accept or in a client's read.
    server_thread_stop(server.thread, [&server] {
        PipeHandle listener = server.listener.load(), client = server.client.load();
        if (listener != INVALID_PIPE_HANDLE) local_pipe_interrupt(listener);
        if (client != INVALID_PIPE_HANDLE) local_pipe_interrupt(client);
    });
}

bool pipe_server_running() { return pipe_server().thread.running.load(); }
