// Thread timers reached through the host program, fired by its message loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devhost/engine/host_timers.h"
#include "platform/timers.h"

namespace {

std::atomic<int> fired{0};
std::atomic<int> one_shot_fired{0};
std::thread::id fired_on;

void count(uintptr_t) {
    ++fired;
    fired_on = std::this_thread::get_id();
}

// Kills its timer from inside the timer's own callback, so the loop that fires it must allow the
// timer to vanish during the call.
void once(uintptr_t timer) {
    ++one_shot_fired;
    kill_thread_timer(timer);  // as a deferred save's timer does
}

// The host's message loop for a while, on this thread.
void run_loop(std::chrono::milliseconds length) {
    auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Timers fire only from this call, on the calling thread; the sleep before it merely keeps
        // the loop from spinning.
        run_due_host_timers();
    }
}

TEST(ThreadTimers, FireOnTheLoopsThreadUntilKilled) {
    fired = 0;
    uintptr_t repeating = set_thread_timer(10, count);
    uintptr_t single = set_thread_timer(5, once);
    ASSERT_NE(repeating, 0u);
    ASSERT_NE(single, 0u);
    EXPECT_NE(repeating, single);
    EXPECT_EQ(fired.load(), 0) << "nothing fires outside the message loop";
    // Lets 30 ms pass, longer than both intervals, so the timers are due but no loop has run them
    // yet.
    std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }).join();
    EXPECT_EQ(fired.load(), 0);
    run_loop(std::chrono::milliseconds(120));
    // 120 ms has room for about 12 firings of a 10 ms timer; asking for 5 leaves slack for a busy
    // machine.
    EXPECT_GE(fired.load(), 5);
    EXPECT_EQ(fired_on, std::this_thread::get_id());
    EXPECT_EQ(one_shot_fired.load(), 1);
    EXPECT_EQ(host_timers_alive(), 1) << "the single one killed itself from its procedure";
    kill_thread_timer(repeating);
    EXPECT_EQ(host_timers_alive(), 0);
    int after_kill = fired.load();
    run_loop(std::chrono::milliseconds(40));
    EXPECT_EQ(fired.load(), after_kill);
    // Without a callback no timer is made, and 0 reports that.
    EXPECT_EQ(set_thread_timer(10, nullptr), 0u);
}

}  // namespace
