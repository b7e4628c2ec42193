// FL's thread timers: SetTimer without a window. The procedure runs on the
// host's main thread from its message loop, again every period, until the
// timer is killed. On POSIX the host program offers them (HOST_TIMERS_SYMBOL),
// as it offers its module list.
#pragma once

#include <cstdint>

using ThreadTimerProc = void (*)(uintptr_t timer);

// The timer's id, 0 when the host has no timers.
uintptr_t set_thread_timer(uint32_t period_ms, ThreadTimerProc proc);
bool kill_thread_timer(uintptr_t timer);
