// The record of one long-lived server thread (the HTTP server, the pipe, the
// background steps): started under its mutex, stopped by clearing `running`,
// waking the thread and waiting a moment for it, then joined or left to end
// on its own. Each start is a new generation, so a thread left behind in a
// hung request knows it is no longer the current one after a restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct ServerThread {
    std::mutex mutex;  // start and stop
    std::atomic<bool> running{false};
    std::atomic<uint64_t> generation{0};
    std::shared_ptr<std::atomic<bool>> exited;  // the current thread's
    std::thread thread;

    ~ServerThread() {
        if (thread.joinable()) thread.detach();
    }
};

// What one started thread keeps for itself: its generation and its exited flag.
struct ServerTurn {
    uint64_t generation = 0;
    std::shared_ptr<std::atomic<bool>> exited;
};

// Caller holds `server.mutex`. Starts `body` on a new thread as the current
// generation and marks `running`; the thread's exited flag is set when `body`
// returns. A predecessor that ended on its own is let go.
void server_thread_start(ServerThread& server, std::function<void(const ServerTurn&)> body);

// True while the server runs and `turn` is its current thread.
bool server_thread_current(const ServerThread& server, const ServerTurn& turn);

// Stops a running server: clears `running`, calls `wake` to unblock the
// thread, waits up to 2 s for it to exit and joins it, or detaches a thread
// still serving a hung request. Does nothing when the server is not running.
void server_thread_stop(ServerThread& server, const std::function<void()>& wake);
