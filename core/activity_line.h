// The one log line each finished request leaves.
#pragma once

#include <cstdint>
#include <string>

std::string activity_line(const std::string& request, const std::string& reply, uint8_t kind,
                          long long elapsed_ms);
