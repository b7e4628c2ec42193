// Calls into the bridge module running in FL's Python.
#pragma once

#include <string>

std::string call_mcp_handle(const std::string& message);
std::string call_dispatch(const std::string& line);
bool reload_bridge(std::string& status, std::string& error);
