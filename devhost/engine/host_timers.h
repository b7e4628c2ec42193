// The host's thread timers (what SetTimer without a window is on Windows):
// the message loop of the main thread fires the due ones.
#pragma once

#include <chrono>

// Runs every due timer's procedure on the calling thread (the main thread).
void fire_due_thread_timers();

// How long the message loop may sleep before the next timer is due (at most `longest`).
std::chrono::milliseconds until_next_thread_timer(std::chrono::milliseconds longest);
