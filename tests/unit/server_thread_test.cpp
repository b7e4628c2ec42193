/*
 * Runs small bodies on a server thread to check how it starts, stops and restarts. A body receives
 * a ServerTurn and asks server_thread_current whether that turn still holds. server_thread_stop
 * wakes the body through a callback and joins it, or detaches it when it does not react. A restart
 * gives a new generation, by which a detached old thread learns that its turn is over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/server_thread.h"

namespace {

// Polls for up to 500 * 10 ms = 5 s and returns without a word on a timeout, so callers check the
// flag themselves afterwards.
void wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 500 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void start(ServerThread& server, std::function<void(const ServerTurn&)> body) {
    std::lock_guard<std::mutex> lock(server.mutex);
    server_thread_start(server, std::move(body));
}

TEST(ServerThread, StopWakesTheThreadAndJoinsIt) {
    ServerThread server;
    std::atomic<bool> woken{false}, left{false};
    start(server, [&](const ServerTurn& turn) {
        while (server_thread_current(server, turn) && !woken.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left.store(true);
    });
    EXPECT_TRUE(server.running.load());
    // A copy of the shared pointer, so the flag of this very thread stays readable after the stop.
    std::shared_ptr<std::atomic<bool>> exited = server.exited;
    server_thread_stop(server, [&] { woken.store(true); });
    EXPECT_TRUE(left.load());
    EXPECT_TRUE(exited->load());
    EXPECT_FALSE(server.running.load());
    EXPECT_FALSE(server.thread.joinable());
    bool woken_again = false;
    server_thread_stop(server, [&] { woken_again = true; });
    EXPECT_FALSE(woken_again) << "a stopped server is not woken twice";
}

TEST(ServerThread, AHungThreadIsLeftBehindAndIsNotCurrentAfterARestart) {
    ServerThread server;
    std::atomic<bool> release{false}, old_still_current{true};
    start(server, [&](const ServerTurn& turn) {
        wait_for(release);  // a request that ignores the wake
        old_still_current.store(server_thread_current(server, turn));
    });
    std::shared_ptr<std::atomic<bool>> old_exited = server.exited;
    // Has to give up before the body's own 5 s wait runs out, or the exited flag would already be
    // set below.
    server_thread_stop(server, [] {});
    EXPECT_FALSE(old_exited->load());
    EXPECT_FALSE(server.thread.joinable()) << "the hung thread is detached";

    std::atomic<bool> new_current{false};
    start(server, [&](const ServerTurn& turn) {
        while (server_thread_current(server, turn)) {
            new_current.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    wait_for(new_current);
    release.store(true);
    // The old body refers to locals of this test, so it must have ended before they go out of
    // scope.
    wait_for(*old_exited);
    EXPECT_TRUE(old_exited->load());
    EXPECT_FALSE(old_still_current.load()) << "the old thread took the new start for its own";
    EXPECT_TRUE(new_current.load());
    server_thread_stop(server, [] {});
    EXPECT_FALSE(server.thread.joinable());
}

TEST(ServerThread, AStartAfterAThreadEndedOnItsOwnRunsANewGeneration) {
    ServerThread server;
    uint64_t generations[2] = {0, 0};
    // No stop comes between the two rounds: the second start must cope with a thread that has
    // ended by itself without being joined by the test.
    for (uint64_t& generation : generations) {
        std::atomic<bool> done{false};
        start(server, [&](const ServerTurn& turn) {
            generation = turn.generation;
            server.running.store(false);
            done.store(true);
        });
        wait_for(done);
        wait_for(*server.exited);
        EXPECT_TRUE(server.exited->load());
    }
    EXPECT_EQ(generations[1], generations[0] + 1);
    EXPECT_FALSE(server.running.load());
}

}  // namespace
