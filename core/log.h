// The one logger: a ring of the last lines in memory and an append-only file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t LOG_RING_LINES = 2000;
constexpr long LOG_FILE_ROLL_BYTES = 5242880;

// Any thread but the audio thread; never fails towards the caller.
void log_line(const std::string& text);

// The local time as "%H:%M:%S", as every line starts.
std::string local_clock_text();

// "plivetfl-bridge.log" in the user's temporary folder.
std::string log_file_path();

// Lines numbered above `mark`, oldest first; `mark` becomes the current total.
std::vector<std::string> log_lines_since(uint64_t& mark);

// Logged before every call into FL's engine.
void log_fl_internal(const std::string& label);
