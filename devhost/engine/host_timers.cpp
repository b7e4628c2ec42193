// Thread timers of the host's main thread, as FL's message loop runs them:
// each fires every interval until killed, one call at a time, and a timer
// may kill itself (or another) from inside its procedure.
#include "devhost/engine/host_timers.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/fl_exceptions.h"
#include "devhost/engine/sim_windows.h"
#include "devhost/host_os.h"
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

std::vector<std::string> errors_shown;

void show_fl_error(const FaultRecord& record) {
    auto* object = reinterpret_cast<const FlExceptionObject*>(record.parameters[1]);
    std::string message = object && object->message ? engine_text_utf8(object->message) : "An error occurred";
    errors_shown.push_back(message);
    sim_message_box("FL Studio", message, {{"OK", 1}});
}

// FL's outer frame around what its message loop dispatches: an exception of
// FL's that nobody inside takes ends there, and FL shows its message.
void run_in_outer_frame(void (*proc)(uintptr_t), uintptr_t id) {
    FaultRecord taken;
    if (!run_in_host_frame(proc, id, FL_RAISED_EXCEPTION, taken)) show_fl_error(taken);
}

}  // namespace

namespace {

void run_timers(bool all) {
    HostTimers& t = timers();
    std::vector<std::pair<uintptr_t, void (*)(uintptr_t)>> due;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        Clock::time_point now = Clock::now();
        for (auto& [id, timer] : t.timers) {
            if (!all && timer.due > now) continue;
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
        if (alive) run_in_outer_frame(proc, id);
    }
}

}  // namespace

void run_due_host_timers() { run_timers(false); }

void run_all_host_timers() { run_timers(true); }

int host_timers_alive() {
    HostTimers& t = timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<int>(t.timers.size());
}

extern "C" __attribute__((visibility("default"))) const HostTimerApi* plivetfl_host_timers() { return &API; }

void take_fl_exceptions_in_host_frames() { install_host_frame_handler(); }

std::vector<std::string> fl_errors_shown() { return errors_shown; }
