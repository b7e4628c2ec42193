// The host's main-thread timers that the plug-in's thread timers run on.
#pragma once

#include <cstdint>

// Runs every timer that is due; the main loop calls it on every turn.
void run_due_host_timers();

// Timers alive now.
int host_timers_alive();
