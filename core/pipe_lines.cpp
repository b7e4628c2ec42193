/*
 * Cuts complete lines off the front of a byte buffer: "a\r\n\nb" gives the line "a" and leaves "b"
 * waiting.
 */
#include "core/pipe_lines.h"

std::vector<std::string> pipe_take_lines(std::string& buffer) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = buffer.find('\n', start)) != std::string::npos) {
        size_t stop = end;
        if (stop > start && buffer[stop - 1] == '\r') --stop;
        if (stop > start) lines.push_back(buffer.substr(start, stop - start));
        start = end + 1;
    }
    buffer.erase(0, start);
    return lines;
}
