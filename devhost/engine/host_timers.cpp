// Thread timers of the host's main thread, as FL's message loop runs them:
// each fires every interval until killed, one call at a time, and a timer
// may kill itself (or another) from inside its procedure.
#include "devhost/engine/host_timers.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/host_timers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct HostTimer {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    void (*proc)(uintptr_t);
};

struct HostTimers {
    std::mutex mutex;
    std::map<uintptr_t, HostTimer> timers;
    uintptr_t next_id = 1;
};

HostTimers& timers() {
    static HostTimers t;
    return t;
}

uintptr_t set_timer(uint32_t ms, void (*proc)(uintptr_t)) {
    HostTimers& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t id = t.next_id++;
    auto interval = std::chrono::milliseconds(ms);
    t.timers[id] = HostTimer{interval, Clock::now() + interval, proc};
    return id;
}

void kill_timer(uintptr_t id) {
    HostTimers& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.timers.erase(id);
}

const HostTimerApi API = {set_timer, kill_timer};

}  // namespace

void run_due_host_timers() {
    HostTimers& t = timers();
    std::vector<std::pair<uintptr_t, void (*)(uintptr_t)>> due;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        Clock::time_point now = Clock::now();
        for (auto& [id, timer] : t.timers) {
            if (timer.due > now) continue;
            timer.due = now + timer.interval;
            due.emplace_back(id, timer.proc);
        }
    }
    for (auto& [id, proc] : due) {
        bool alive;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            alive = t.timers.count(id) != 0;  // an earlier procedure may have killed it
        }
        if (alive) proc(id);
    }
}

int host_timers_alive() {
    HostTimers& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<int>(t.timers.size());
}

extern "C" __attribute__((visibility("default"))) const HostTimerApi* plivetfl_host_timers() { return &API; }
