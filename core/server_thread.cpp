/*
 * Runs a replaceable thread whose every start gets its own generation and exited flag, so a
 * detached predecessor can neither pass as current nor mark its successor as exited.
 */
#include "core/server_thread.h"

#include <chrono>
#include <utility>

namespace {

constexpr int STOP_WAIT_STEPS = 200;
constexpr auto STOP_WAIT_STEP = std::chrono::milliseconds(10);

void run_turn(const std::function<void(const ServerTurn&)>& body, const ServerTurn& turn) {
    struct MarkExited {
        std::atomic<bool>& flag;
        ~MarkExited() { flag.store(true); }
    } mark{*turn.exited};
    body(turn);
}

}  // namespace

void server_thread_start(ServerThread& server, std::function<void(const ServerTurn&)> body) {
    server.exited = std::make_shared<std::atomic<bool>>(false);
    ServerTurn turn{server.generation.fetch_add(1) + 1, server.exited};
    // Set before the thread exists, so the body already counts as current at its first check.
    server.running.store(true);
    if (server.thread.joinable()) server.thread.detach();
    server.thread = std::thread(run_turn, std::move(body), std::move(turn));
}

bool server_thread_current(const ServerThread& server, const ServerTurn& turn) {
    return server.running.load() && server.generation.load() == turn.generation;
}

void server_thread_stop(ServerThread& server, const std::function<void()>& wake) {
    std::lock_guard<std::mutex> lock(server.mutex);
    if (!server.running.load()) return;
    server.running.store(false);
    // `running` is false by now, so a thread that wakes here finds its turn over instead of
    // waiting again.
    wake();
    for (int i = 0; i < STOP_WAIT_STEPS && !server.exited->load(); ++i) std::this_thread::sleep_for(STOP_WAIT_STEP);
    if (server.exited->load()) server.thread.join();
    else server.thread.detach();
}
