// The main thread's timers of a host program that runs the plug-in (the
// development host): C functions the host exports under HOST_TIMERS_SYMBOL,
// found by name in the program, as the host's module list is. The Windows
// back-end uses the system's own thread timers instead.
#pragma once

#include <cstdint>

#define HOST_TIMERS_SYMBOL "plivetfl_host_timers"

struct HostTimerApi {
    uintptr_t (*set)(uint32_t ms, void (*proc)(uintptr_t timer));  // 0 on failure
    void (*kill)(uintptr_t timer);
};

using HostTimersFn = const HostTimerApi* (*)();
