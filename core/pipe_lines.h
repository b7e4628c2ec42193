// The pipe's line framing: a request line ends at a line feed, one carriage
// return before it is dropped, empty lines are skipped, and a partial line
// waits in the buffer for the rest.
#pragma once

#include <string>
#include <vector>

// Takes every complete line out of `buffer`, oldest first; what is left is the
// start of a line not finished yet.
std::vector<std::string> pipe_take_lines(std::string& buffer);
