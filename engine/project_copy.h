// Copies of FL project files, rewritten on the way when asked: the bytes of
// the file alone, no FL routine involved, and never over an existing file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One event of an FL project's event stream: [start, end) in the file.
struct FlpEvent {
    uint32_t start;
    uint32_t end;
    uint8_t id;
};

// Where the event stream of a project file lies, or false when the bytes are
// not "FLhd" + header + "FLdt" + events.
struct FlpLayout {
    size_t events_start = 0;  // first event byte, just after the data length
    size_t events_end = 0;    // one past the last event byte
};
bool flp_layout(const std::string& data, FlpLayout& out);

// Splits [start, end) of `data` into events; false when an event runs past
// the end or its length does not end within six bytes.
bool split_flp_events(const std::string& data, size_t start, size_t end, std::vector<FlpEvent>& out);

// The file rewritten without its arrangement markers (and, when clean, the
// further groups a clean copy leaves out); `count` is the number of marker
// groups removed. Empty when the input is not a project file that parses.
std::string rewrite_flp_events(const std::string& data, int& count, bool clean);

// Absolute, with the extension ".flp" in any case.
bool is_absolute_flp_path(const std::string& path);

// Strip 0: a plain copy, 1; strip 1 (or below 0): no markers; 2 (or above):
// a clean copy; both answer the number of marker groups removed, 0 when the
// file did not parse and was copied as it is. -1 with `error` on failure.
int copy_project_file(const std::string& source, const std::string& target, int strip, std::string& error);
