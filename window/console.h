// The Console's line store: the log ring's lines and the tailed worker logs.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct ConsoleLine {
    uint64_t seq = 0;  // from 1, never reused while the store lives
    std::string text;
    int32_t level = 0;  // 0 plain, 1 warning, 2 error
};

// Bytes of one worker log read so far; pending holds an unfinished last line
// (a first byte 0x01: the first line is to be dropped).
struct LogTail {
    uint64_t offset = 0;
    std::string pending;
};

struct ConsoleStore {
    size_t max_lines = 5000;
    std::deque<ConsoleLine> lines;  // oldest first
    uint64_t next_seq = 1;
    uint64_t log_cursor = 0;  // the log ring's mark handed to log_lines_since
    uint32_t last_file_poll = 0;
    bool first_file_poll_done = false;
    std::string base_override;  // the folder whose logs are tailed; "" = the default
    std::map<std::string, LogTail> tails;
};

void console_append(ConsoleStore& store, const std::string& text);
int32_t console_line_level(const std::string& text);
uint64_t console_error_count(const ConsoleStore& store, uint64_t mark);
uint64_t console_newest_seq(const ConsoleStore& store);

// Called by the timer every 100 ms; answers whether new lines arrived.
bool console_poll(ConsoleStore& store, bool tail_files);
void tail_log_file(ConsoleStore& store, const std::string& path, const std::string& label, bool first_poll);
// "PlivetFL" in the local application data; "" when there is none.
std::string console_base_folder(const ConsoleStore& store);

// The view of the window's state: what is shown, and what Copy takes (each
// line followed by CR LF).
std::vector<const ConsoleLine*> console_visible_lines();
std::string console_copy_text();
