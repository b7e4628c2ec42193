// The Channel Rack's group filter: read FL's value and set it back to All
// through FL's own filter routine, so FL's Python sees every channel.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t CHANNEL_FILTER_ALL = -1;
constexpr int32_t CHANNEL_FILTER_UNKNOWN = -2;

bool resolve_channel_filter_routines(std::string& error);
// FL's filter value (-1 All, else a group), or -2 with the error.
int32_t channel_filter_value(std::string& error);
bool set_channel_filter_all(std::string& error);

void forget_channel_filter_lookups();
