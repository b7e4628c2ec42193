// The "native." diagnostic commands, answered without Python.
#pragma once

#include <string>

// True when the command is a native one; its reply is then in `reply`.
bool run_native_command(const std::string& request, std::string& reply);
