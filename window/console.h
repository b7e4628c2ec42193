// The Console page's line store, fed by the log ring.
#pragma once

#include <cstdint>

struct ConsoleStore {
    uint64_t log_cursor = 0;  // the log ring's mark handed to log_lines_since
};

// Called by the timer every 100 ms; answers whether new lines arrived.
bool console_poll(ConsoleStore& store, bool tail_files);
