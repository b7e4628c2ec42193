// GetTickCount, and thread timers made by SetTimer without a window: the
// calling thread's message loop (FL's main thread) runs them.
#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/timers.h"

namespace {

// The system's timer callback receives only an id, so this map leads from the id to the procedure
// to run. The mutex guards each access to it.
struct ThreadTimers {
    std::mutex mutex;
    std::map<UINT_PTR, ThreadTimerProc> procs;
};

ThreadTimers& thread_timers() {
    static ThreadTimers t;
    return t;
}

void CALLBACK on_thread_timer(HWND, UINT, UINT_PTR id, DWORD) {
    // The procedure is copied under the lock and called after it is released, because it may
    // itself set or kill a timer and std::mutex cannot be locked twice by one thread. An id no
    // longer in the map is ignored.
    ThreadTimerProc proc = nullptr;
    {
        ThreadTimers& t = thread_timers();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.procs.find(id);
        if (it != t.procs.end()) proc = it->second;
    }
    if (proc) proc(static_cast<uintptr_t>(id));
}

}  // namespace

namespace {
std::atomic<uint32_t (*)()> tick_source{nullptr};
}

void set_tick_count_source(uint32_t (*source)()) { tick_source = source; }

// GetTickCount64 cut to 32 bits wraps as GetTickCount does.
uint32_t tick_count_ms() {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
    // source in between.
    if (uint32_t (*source)() = tick_source.load()) return source();
    return static_cast<uint32_t>(GetTickCount64());
}

uintptr_t set_thread_timer(uint32_t ms, ThreadTimerProc proc) {
    if (!proc) return 0;
    ThreadTimers& t = thread_timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Without a window the system ignores the id passed and returns a new one, or 0 on failure,
    // when nothing is stored.
    UINT_PTR id = SetTimer(nullptr, 0, ms, on_thread_timer);
    if (id) t.procs[id] = proc;
    return static_cast<uintptr_t>(id);
}

void kill_thread_timer(uintptr_t timer) {
    if (!timer) return;
    ThreadTimers& t = thread_timers();
    std::lock_guard<std::mutex> lock(t.mutex);
    KillTimer(nullptr, static_cast<UINT_PTR>(timer));
    t.procs.erase(static_cast<UINT_PTR>(timer));
}
