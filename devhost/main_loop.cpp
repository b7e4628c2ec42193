// FL's main thread as the plug-in sees it: main-thread callbacks on request
// and the thread timers.
#include <atomic>
#include <chrono>
#include <functional>

#include "devhost/engine/host_timers.h"
#include "devhost/host.h"
#include "devhost/host_os.h"
#include "devhost/project_host.h"
#include "devhost/song_render.h"

void run_main_loop(Host& host) {
    run_main_loop_until(host, [] { return false; }, host.options.run_seconds);
}

bool run_main_loop_until(Host& host, const std::function<bool()>& done, double seconds) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(seconds));
    Clock::time_point next_sync = Clock::now();
    while (!host.quit.load()) {
        if (done()) return true;
        if (seconds > 0 && Clock::now() >= end) break;
        // One idle cycle of FL per turn: hosted plugins show what they took.
        count_idle_cycle();
        if (Clock::now() >= next_sync) {
            // Changes made while the song plays reach the audio thread too.
            fl_idle_from_python();
            next_sync = Clock::now() + std::chrono::milliseconds(100);
        }
        fl_wait_without_python([&] {
            std::unique_lock<std::mutex> lock(host.wake_mutex);
            host.wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return host.wake_pending.load(); });
            host.wake_pending.store(false);
        });
        open_handed_over_project(host);
        show_requested_windows();
        run_main_thread_callbacks(host);
    }
    return false;
}

namespace {
std::atomic<long> idle_cycle_count{0};
}

void count_idle_cycle() { idle_cycle_count.fetch_add(1); }

long idle_cycles() { return idle_cycle_count.load(); }

void run_main_thread_callbacks(Host& host) {
    pump_host_messages();
    run_due_host_timers();
    for (auto& inst : host.instances)
        if (inst->callback_requested.exchange(false)) inst->plugin->on_main_thread(inst->plugin);
}
