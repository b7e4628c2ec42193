// The process's environment variables.
#pragma once

#include <string>

// The value, or "" when the variable is not set.
std::string environment_value(const std::string& name);

bool set_environment_value(const std::string& name, const std::string& value);
