/*
 * Gives the millisecond tick count, from a replaceable source or else the monotonic clock, and
 * passes thread timers on to the table the host exports.
 */
#include <dlfcn.h>
#include <time.h>

#include <atomic>

#include "platform/host_timers.h"
#include "platform/timers.h"

namespace {
std::atomic<uint32_t (*)()> tick_source{nullptr};
}

void set_tick_count_source(uint32_t (*source)()) { tick_source = source; }

uint32_t tick_count_ms() {
    if (uint32_t (*source)() = tick_source.load()) return source();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the clock's count wraps to 0 after 4294967296 ms, about 49.7 days;
    // compare ticks by unsigned subtraction.
    return static_cast<uint32_t>(ms);
}

namespace {

const HostTimerApi* host_timers() {
    auto fn = reinterpret_cast<HostTimersFn>(::dlsym(RTLD_DEFAULT, HOST_TIMERS_SYMBOL));
    return fn ? fn() : nullptr;
}

}  // namespace

uintptr_t set_thread_timer(uint32_t ms, ThreadTimerProc proc) {
    const HostTimerApi* api = host_timers();
    return api && proc ? api->set(ms, proc) : 0;
}

void kill_thread_timer(uintptr_t timer) {
    const HostTimerApi* api = host_timers();
    if (api && timer) api->kill(timer);
}
