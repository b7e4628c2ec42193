// The host's main-thread timers that the plug-in's thread timers run on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs every timer that is due; the main loop calls it on every turn.
void run_due_host_timers();

// Runs every timer once whether it is due or not (tests that keep their own clock).
void run_all_host_timers();

// FL's handler of its own exceptions around every timer it runs: installed
// before the plug-in's, which hands on what none of its frames takes.
void take_fl_exceptions_in_host_frames();
// The messages of the exceptions FL's handler showed, in order.
std::vector<std::string> fl_errors_shown();

// Timers alive now.
int host_timers_alive();
