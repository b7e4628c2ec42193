// Calls into the bridge module running in FL's Python.
#pragma once

#include <string>

std::string call_mcp_handle(const std::string& message);
std::string call_dispatch(const std::string& line);
bool reload_bridge(std::string& status, std::string& error);

// {"ok": false, "error": ...}: a bridge call's own failure.
std::string error_json(const std::string& text);

// The user's file that replaces the built-in bridge text when present.
std::string bridge_override_path();
