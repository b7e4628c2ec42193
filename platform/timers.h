// Time as the window counts it.
//
// The window's 100 ms timer runs on the host's user-interface thread. On
// Windows that is SetTimer on the window. Under X11 the plug-in asks the host
// for CLAP's "clap.timer-support" (the timer) and "clap.posix-fd-support" (the
// window's X connection), and the host's callbacks pump the window.
#pragma once

#include <cstdint>

// Milliseconds from a fixed point, wrapping at 2^32 like GetTickCount: compare
// two of them only through their difference.
uint32_t tick_count_ms();
// Tests: the clock tick_count_ms reads instead of the system's (null: the system's again).
void set_tick_count_source(uint32_t (*source)());

// A thread timer, as SetTimer without a window makes one: `proc` runs on the
// host's main thread from its message loop every `ms` milliseconds until the
// timer is killed. 0 when no timer can be made.
using ThreadTimerProc = void (*)(uintptr_t timer);
uintptr_t set_thread_timer(uint32_t ms, ThreadTimerProc proc);
void kill_thread_timer(uintptr_t timer);
