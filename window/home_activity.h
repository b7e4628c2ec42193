// What the Home and Activity pages say besides their panels.
#pragma once

#include <cstdint>
#include <string>

// "just now", "<m> min ago", "<h> h ago" or "<d> d ago" from Unix seconds.
std::string time_ago(int64_t when, int64_t now);
// The MCP endpoint as an assistant enters it.
std::string mcp_address();
