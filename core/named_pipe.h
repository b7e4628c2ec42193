// The local pipe: one command line in, one reply line out, one client at a time.
#pragma once

#include <string>

constexpr const char* PIPE_NAME = "plivetfl";

using PipeLineHandler = std::string (*)(const std::string& line);

std::string pipe_line_handler(const std::string& line);
bool pipe_server_start(PipeLineHandler handler, std::string& error);
void pipe_server_stop();
bool pipe_server_running();
