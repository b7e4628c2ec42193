/*
 * Sets and kills thread timers through the function table the running program exports under a
 * fixed symbol; without that table, setting gives 0 and killing gives false.
 */
#include <dlfcn.h>

#include "platform/posix/host_modules.h"
#include "platform/thread_timers.h"

namespace {

const HostThreadTimers* host_timers() {
    auto fn = reinterpret_cast<HostThreadTimersFn>(::dlsym(RTLD_DEFAULT, HOST_TIMERS_SYMBOL));
    return fn ? fn() : nullptr;
}

}  // namespace

uintptr_t set_thread_timer(uint32_t period_ms, ThreadTimerProc proc) {
    const HostThreadTimers* t = host_timers();
    return t && proc ? t->set(period_ms, proc) : 0;
}

bool kill_thread_timer(uintptr_t timer) {
    const HostThreadTimers* t = host_timers();
    return t && t->kill(timer) != 0;
}
