// A Windows client of the plug-in's pipe for the tests: sends each line of
// standard input and prints each reply line, or with --hold SECONDS connects,
// says "connected" and holds the pipe that long.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "platform/local_pipe.h"

namespace {

// Reads up to and with the next line feed.
bool read_line(PipeHandle pipe, std::string& line) {
    line.clear();
    char c;
    while (local_pipe_read(pipe, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    PipeHandle pipe = local_pipe_connect("plivetfl");
    if (pipe == INVALID_PIPE_HANDLE) {
        std::fprintf(stderr, "pipe_client: cannot connect\n");
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) {
        std::printf("connected\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
        local_pipe_close_client(pipe);
        return 0;
    }
    std::string line, reply;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;  // the server answers no empty line
        line += "\n";
        if (local_pipe_write(pipe, line.data(), line.size()) != static_cast<long>(line.size())) return 1;
        if (!read_line(pipe, reply)) return 1;
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
    }
    local_pipe_close_client(pipe);
    return 0;
}
