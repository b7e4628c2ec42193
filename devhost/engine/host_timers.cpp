#include "devhost/engine/host_timers.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/posix/host_modules.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    uintptr_t id;
    std::chrono::milliseconds period;
    Clock::time_point due;
    void (*proc)(uintptr_t);
};

struct Timers {
    std::mutex mutex;
    std::vector<Timer> list;
    uintptr_t next_id = 1;
};

Timers& timers() {
    static Timers t;
    return t;
}

uintptr_t set_timer(uint32_t period_ms, void (*proc)(uintptr_t)) {
    Timers& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto period = std::chrono::milliseconds(period_ms > 0 ? period_ms : 1);  // Windows raises 0 as well
    t.list.push_back({t.next_id, period, Clock::now() + period, proc});
    return t.next_id++;
}

int kill_timer(uintptr_t id) {
    Timers& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    return std::erase_if(t.list, [&](const Timer& x) { return x.id == id; }) > 0 ? 1 : 0;
}

const HostThreadTimers HOST_TIMERS = {set_timer, kill_timer};

}  // namespace

extern "C" __attribute__((visibility("default"))) const HostThreadTimers* plivetfl_host_thread_timers() {
    return &HOST_TIMERS;
}

void fire_due_thread_timers() {
    Timers& t = timers();
    std::vector<std::pair<uintptr_t, void (*)(uintptr_t)>> due;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        Clock::time_point now = Clock::now();
        for (Timer& x : t.list) {
            if (x.due > now) continue;
            due.push_back({x.id, x.proc});
            x.due = now + x.period;
        }
    }
    // Outside the lock: a procedure may kill its timer or set another.
    for (auto& [id, proc] : due) {
        bool alive;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            alive = std::any_of(t.list.begin(), t.list.end(), [&](const Timer& x) { return x.id == id; });
        }
        if (alive) proc(id);
    }
}

std::chrono::milliseconds until_next_thread_timer(std::chrono::milliseconds longest) {
    Timers& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    Clock::time_point now = Clock::now();
    std::chrono::milliseconds wait = longest;
    for (const Timer& x : t.list) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(x.due - now);
        if (left < wait) wait = left < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : left;
    }
    return wait;
}
