// libFuzzer harness for the pipe's line framing. The input arrives in reads
// whose sizes the first byte chooses; the lines taken must be exactly those of
// the whole text split at line feeds (one carriage return before each dropped,
// empty ones skipped), in order, and the buffer keeps only the unfinished rest.
// fuzz-sources: core/pipe_lines.cpp
// fuzz-options: -max_len=4096
#include <cstdint>
#include <string>
#include <vector>

#include "core/pipe_lines.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The framing written the plainest way, line by line.
std::vector<std::string> expected_lines(const std::string& text, std::string& rest) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c != '\n') {
            current += c;
            continue;
        }
        if (!current.empty() && current.back() == '\r') current.pop_back();
        if (!current.empty()) lines.push_back(current);
        current.clear();
    }
    rest = current;
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = 1 + data[0] % 32;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string buffer;
    std::vector<std::string> taken;
    for (size_t at = 0; at < text.size(); at += step) {
        buffer.append(text, at, step);
        for (std::string& line : pipe_take_lines(buffer)) {
            FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
            taken.push_back(std::move(line));
        }
        FUZZ_CHECK(buffer.find('\n') == std::string::npos);
    }
    std::string rest;
    FUZZ_CHECK(taken == expected_lines(text, rest));
    FUZZ_CHECK(buffer == rest);
    return 0;
}
