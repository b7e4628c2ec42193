// FL's main thread as the plug-in sees it: one turn of its loop, run with or
// without the plug-in's window: FL's idle, main-thread callbacks on request,
// the thread timers, handed-over projects and the windows Python asks for.
#include <atomic>
#include <chrono>
#include <functional>

#include "devhost/engine/host_timers.h"
#include "devhost/host.h"
#include "devhost/host_os.h"
#include "devhost/project_host.h"
#include "devhost/song_render.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TURN_WAIT_MS = 10;
constexpr auto PYTHON_IDLE_PERIOD = std::chrono::milliseconds(100);

std::atomic<long> idle_cycle_count{0};

void wait_for_wake(Host& host, int timeout_ms) {
    std::unique_lock<std::mutex> lock(host.wake_mutex);
    host.wake.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return host.wake_pending.load(); });
    host.wake_pending.store(false);
}

void main_loop_turn(Host& host, const LoopWindow* window, Clock::time_point& next_python_idle) {
    // One idle cycle of FL per turn: hosted plugins show what they took.
    count_idle_cycle();
    if (window && window->events) window->events();
    if (Clock::now() >= next_python_idle) {
        // Changes made while the song plays reach the audio thread too.
        fl_idle_from_python();
        next_python_idle = Clock::now() + PYTHON_IDLE_PERIOD;
    }
    // Python's other threads (renders, workers' readers) run while FL's main thread waits.
    fl_wait_without_python([&] {
        if (window && window->wait) window->wait(TURN_WAIT_MS);
        else wait_for_wake(host, TURN_WAIT_MS);
    });
    if (window && window->woken) window->woken();
    open_handed_over_project(host);
    show_requested_windows();
    run_main_thread_callbacks(host);
}

}  // namespace

void run_main_loop(Host& host) {
    run_main_loop_until(host, [] { return false; }, host.options.run_seconds);
}

bool run_main_loop_until(Host& host, const std::function<bool()>& done, double seconds, const LoopWindow* window) {
    Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(seconds));
    Clock::time_point next_python_idle = Clock::now();
    while (!host.quit.load()) {
        if (done()) return true;
        if (seconds > 0 && Clock::now() >= end) break;
        main_loop_turn(host, window, next_python_idle);
    }
    return false;
}

void count_idle_cycle() { idle_cycle_count.fetch_add(1); }

long idle_cycles() { return idle_cycle_count.load(); }

void run_main_thread_callbacks(Host& host) {
    pump_host_messages();
    run_due_host_timers();
    for (auto& inst : host.instances)
        if (inst->callback_requested.exchange(false)) inst->plugin->on_main_thread(inst->plugin);
}

const clap_plugin_t* live_plugin(const Host& host) {
    return host.instances.empty() ? nullptr : host.instances.front()->plugin;
}
